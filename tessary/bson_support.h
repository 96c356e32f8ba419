// Building blocks of the generated storage forms, on libbson. Included by generated sources only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <bson/bson.h>

#include "base/error.h"
#include "base/timetext.h"
#include "tessary/storage.h"
#include "tessary/zero.h"

namespace corvane::tessary::bsonx {

// An owned bson_t that frees itself.
class Doc {
 public:
  // Doc owns its bson_t and cannot be copied, so bson_destroy runs exactly once for each
  // bson_init.
  Doc() { bson_init(&doc_); }
  ~Doc() { bson_destroy(&doc_); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  bson_t* get() { return &doc_; }
  // Take copies the current bytes out and leaves the document intact; the Doc still frees its own
  // buffer.
  Bytes Take() const { return Bytes(bson_get_data(&doc_), bson_get_data(&doc_) + doc_.len); }

 private:
  bson_t doc_;
};

base::Status AppendObjectId(bson_t* doc, const char* key, const std::string& hex);
// The lower-case hexadecimal text of an object identifier element, or "" for another type.
std::string ReadObjectId(const bson_iter_t* it);

void Append(bson_t* doc, const char* key, const std::string& v);
void Append(bson_t* doc, const char* key, int64_t v);
void Append(bson_t* doc, const char* key, bool v);
void Append(bson_t* doc, const char* key, base::Time v);
base::Status AppendBytes(bson_t* doc, const char* key, const Bytes& document);

// Declared before the container overloads so that their per-element Put calls reach the generic
// form for scalars, optionals and records.
template <class T>
base::Status Put(bson_t* doc, const char* key, const T& v);

template <class T>
base::Status Put(bson_t* doc, const char* key, const std::vector<T>& v) {
  // Each element is appended under its decimal index as key ("0", "1", ...), the form BSON uses
  // for arrays.
  bson_t child;
  bson_append_array_begin(doc, key, -1, &child);
  for (size_t i = 0; i < v.size(); ++i) {
    std::string idx = std::to_string(i);
    if (auto s = Put(&child, idx.c_str(), v[i]); !s) return s;
  }
  bson_append_array_end(doc, &child);
  return {};
}

template <class T>
base::Status Put(bson_t* doc, const char* key, const std::map<std::string, T>& v) {
  bson_t child;
  bson_append_document_begin(doc, key, -1, &child);
  // std::map iterates in key order, so entries are written sorted by key.
  for (const auto& [k, e] : v) {
    if (auto s = Put(&child, k.c_str(), e); !s) return s;
  }
  bson_append_document_end(doc, &child);
  return {};
}

template <class T>
base::Status Put(bson_t* doc, const char* key, const T& v) {
  // Dispatch is by compile-time type: an empty optional is written as an explicit null, a present
  // one as its value.
  if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      bson_append_null(doc, key, -1);
      return {};
    }
    return Put(doc, key, *v);
  } else if constexpr (std::is_convertible_v<const T&, const std::string&>) {
    Append(doc, key, static_cast<const std::string&>(v));
    return {};
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool> || std::is_same_v<T, base::Time>) {
    Append(doc, key, v);
    return {};
  } else {
    // Any other type must supply GetBSON returning document bytes; its failure stops the append
    // and is passed up.
    auto bytes = v.GetBSON();  // a nested record in its own storage form
    if (!bytes) return std::unexpected(bytes.error());
    return AppendBytes(doc, key, *bytes);
  }
}

base::Status Read(const bson_iter_t* it, std::string& out);
base::Status Read(const bson_iter_t* it, int64_t& out);
base::Status Read(const bson_iter_t* it, bool& out);
base::Status Read(const bson_iter_t* it, base::Time& out);
// The raw document or array bytes of a document/array element.
base::Result<Bytes> ReadDocument(const bson_iter_t* it);

template <class T>
base::Status Get(const bson_iter_t* it, T& out);

template <class T>
base::Status Get(const bson_iter_t* it, T& out) {
  // Null empties the optional; otherwise a fresh value is read and assigned only on success, so a
  // failed read leaves out as it was.
  if constexpr (detail::IsOptional<T>::value) {
    if (BSON_ITER_HOLDS_NULL(it)) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto s = Get(it, v); !s) return s;
    out = std::move(v);
    return {};
  } else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) {
    if (BSON_ITER_HOLDS_NULL(it)) {
      out.clear();
      return {};
    }
    if (!BSON_ITER_HOLDS_ARRAY(it) && !BSON_ITER_HOLDS_DOCUMENT(it)) {
      return base::Fail(std::string("storage field ") + bson_iter_key(it) + " is not a list or map");
    }
    bson_iter_t child;
    bson_iter_recurse(it, &child);
    // Elements are built in a separate container and moved into out only after all of them
    // decoded, so an error midway leaves out unchanged.
    T result;
    while (bson_iter_next(&child)) {
      if constexpr (detail::IsVector<T>::value) {
        // Lists hold only present records: a stored null element is dropped.
        if constexpr (std::is_base_of_v<Encodable, typename T::value_type>) {
          if (BSON_ITER_HOLDS_NULL(&child)) continue;
        }
        typename T::value_type e{};
        if (auto s = Get(&child, e); !s) return s;
        result.push_back(std::move(e));
      } else {
        typename T::mapped_type e{};
        if (auto s = Get(&child, e); !s) return s;
        // A repeated key keeps the value of its last element.
        result[bson_iter_key(&child)] = std::move(e);
      }
    }
    out = std::move(result);
    return {};
  } else if constexpr (std::is_base_of_v<std::string, T>) {
    return Read(it, static_cast<std::string&>(out));
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool> || std::is_same_v<T, base::Time>) {
    return Read(it, out);
  } else {
    // Any other type is read as a record: the nested document or array bytes are handed to its
    // SetBSON as a document.
    auto bytes = ReadDocument(it);
    if (!bytes) return std::unexpected(bytes.error());
    return out.SetBSON(BSONRaw{BSONRaw::kDocument, std::move(*bytes)});
  }
}

// Opens a storage document for reading.
base::Status Init(bson_iter_t* it, bson_t* doc, const BSONRaw& raw);

}  // namespace corvane::tessary::bsonx
