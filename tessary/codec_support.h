// Building blocks of the generated record codecs: how each field type is written into and read
// from a tree, in JSON or MessagePack form. Included by generated sources only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timetext.h"
#include "tessary/codec.h"
#include "tessary/zero.h"

namespace corvane::tessary::codec {

// MessagePack timestamp extension type (-1).
inline constexpr uint8_t kTimestampExt = 0xFF;

// Times: RFC 3339 text in JSON, the timestamp extension in MessagePack; the zero time is null.
void PutTime(Value& out, base::TimePoint t, Format f);
base::Status GetTime(const Value& in, base::TimePoint& t, std::string_view where);

base::Error KindError(const Value& in, std::string_view where, std::string_view want);

inline void Put(Value& out, const std::string& v, Format) { out = v; }
inline void Put(Value& out, int64_t v, Format) { out = v; }
inline void Put(Value& out, bool v, Format) { out = v; }
inline void Put(Value& out, base::TimePoint v, Format f) { PutTime(out, v, f); }
inline void Put(Value& out, const Encodable& v, Format f) { v.EncodeValue(out, f); }
template <class T>
void Put(Value& out, const std::optional<T>& v, Format f);
template <class T>
void Put(Value& out, const std::vector<T>& v, Format f) {
  out = Value::array();
  for (const T& e : v) Put(out.emplace_back(), e, f);
}
template <class T>
void Put(Value& out, const std::map<std::string, T>& v, Format f) {
  out = Value::object();  // std::map iterates in sorted key order
  for (const auto& [k, e] : v) Put(out[k], e, f);
}
template <class T>
void Put(Value& out, const std::optional<T>& v, Format f) {
  if (v) {
    Put(out, *v, f);
  } else {
    out = nullptr;
  }
}

// Readers. A null input keeps a scalar as it is and makes an optional absent; a value of the
// wrong kind fails with the field named in `where`.
base::Status Get(const Value& in, std::string& out, std::string_view where);
base::Status Get(const Value& in, int64_t& out, std::string_view where);
base::Status Get(const Value& in, bool& out, std::string_view where);
inline base::Status Get(const Value& in, base::TimePoint& out, std::string_view where) {
  return GetTime(in, out, where);
}

template <class T>
base::Status Get(const Value& in, T& out, std::string_view where, Format f);

template <class T>
constexpr bool kIsRecord = std::is_base_of_v<Encodable, T>;

template <class T>
base::Status GetOne(const Value& in, T& out, std::string_view where, Format f) {
  if constexpr (kIsRecord<T>) {
    return out.DecodeValue(in, f);
  } else if constexpr (std::is_base_of_v<std::string, T> && !std::is_same_v<std::string, T>) {
    return Get(in, static_cast<std::string&>(out), where);  // enumeration texts
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool> ||
                       std::is_same_v<T, base::TimePoint>) {
    return Get(in, out, where);
  } else {
    return Get(in, out, where, f);
  }
}

template <class T>
base::Status GetList(const Value& in, std::vector<T>& out, std::string_view where, Format f) {
  if (!in.is_array()) return std::unexpected(KindError(in, where, "list"));
  std::vector<T> result;
  result.reserve(in.size());
  for (const Value& e : in) {
    if (e.is_null()) {
      // A received list holds only present records; a null text or number is its zero value.
      if constexpr (kIsRecord<T>) continue;
      result.emplace_back();
      continue;
    }
    T item{};
    if (auto s = GetOne(e, item, where, f); !s) return s;
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return {};
}

template <class T>
base::Status GetMap(const Value& in, std::map<std::string, T>& out, std::string_view where, Format f) {
  if (!in.is_object()) return std::unexpected(KindError(in, where, "map"));
  std::map<std::string, T> result;
  for (const auto& [k, e] : in.items()) {
    T item{};
    if (!e.is_null()) {
      if (auto s = GetOne(e, item, where, f); !s) return s;
    }
    result[k] = std::move(item);
  }
  out = std::move(result);
  return {};
}

template <class T>
base::Status Get(const Value& in, T& out, std::string_view where, Format f) {
  if constexpr (detail::IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto s = Get(in, v, where, f); !s) return s;
    out = std::move(v);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    if (in.is_null()) {
      out.clear();
      return {};
    }
    return GetList(in, out, where, f);
  } else if constexpr (detail::IsMap<T>::value) {
    if (in.is_null()) {
      out.clear();
      return {};
    }
    return GetMap(in, out, where, f);
  } else {
    if (in.is_null()) return {};
    return GetOne(in, out, where, f);
  }
}

// The field index for a received key: the exact key first, else one equal without regard to
// case; -1 when none matches.
int MatchKey(std::string_view key, const std::string_view* keys, size_t count);

// The decode failure for a document that is not an object.
base::Error NotAnObject(const Value& in, std::string_view kind);

// Replaces invalid UTF-8 in every text and key by U+FFFD.
void SanitizeUtf8(Value& v);
std::string SanitizeUtf8(std::string_view s);

}  // namespace corvane::tessary::codec
