// Building blocks of the generated record codecs: how each field type is written into and read
// from a tree, in JSON or MessagePack form.
//
// Everything that touches the JSON library is out of line in the framework: generated sources
// only see the tree type declared, so they neither parse nor instantiate the library's
// templates, which keeps a package of many records quick to compile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timetext.h"
#include "tessary/codec.h"
#include "tessary/zero.h"

namespace corvane::tessary::codec {

using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;
using TextTable = std::vector<std::vector<std::string>>;

// MessagePack timestamp extension type (-1).
inline constexpr uint8_t kTimestampExt = 0xFF;

// Tree primitives.
void SetObject(Value& v);
void SetArray(Value& v);
void SetNull(Value& v);
// The member of an object under key, created when missing.
Value& Slot(Value& object, std::string_view key);
// A new last element of an array.
Value& AppendSlot(Value& array);
bool IsNull(const Value& v);
bool IsArray(const Value& v);
bool IsObject(const Value& v);
size_t Size(const Value& array);
const Value& At(const Value& array, size_t i);

base::Error KindError(const Value& in, std::string_view where, std::string_view want);
// The decode failure for a document that is not an object.
base::Error NotAnObject(const Value& in, std::string_view kind);

// The field index for a received key: the exact key first, else one equal without regard to
// case; -1 when none matches.
int MatchKey(std::string_view key, const std::string_view* keys, size_t count);

using MemberFn = base::Status (*)(void* ctx, int index, const Value& v);
base::Status DecodeMembersImpl(const Value& in, std::string_view kind, const std::string_view* keys, size_t count,
                               MemberFn fn, void* ctx);
using EntryFn = base::Status (*)(void* ctx, const std::string& key, const Value& v);
base::Status ForEachEntry(const Value& object, EntryFn fn, void* ctx);

// Calls f(index, value) for every member of the object whose key matches one of keys (see
// MatchKey); unknown keys are skipped. Fails when the input is not an object.
template <class F, size_t N>
base::Status DecodeMembers(const Value& in, std::string_view kind, const std::string_view (&keys)[N], F&& f) {
  return DecodeMembersImpl(
      in, kind, keys, N, [](void* c, int i, const Value& v) { return (*static_cast<std::remove_reference_t<F>*>(c))(i, v); },
      &f);
}

// Times: RFC 3339 text in JSON, the timestamp extension in MessagePack; the zero time is null.
// Clock time points convert to Time, so writers take either.
void PutTime(Value& out, base::Time t, Format f);
base::Status GetTime(const Value& in, base::Time& t, std::string_view where);

// Writers.
void Put(Value& out, const std::string& v, Format);
void Put(Value& out, int64_t v, Format);
void Put(Value& out, bool v, Format);
inline void Put(Value& out, base::Time v, Format f) { PutTime(out, v, f); }
inline void Put(Value& out, const Encodable& v, Format f) { v.EncodeValue(out, f); }
template <class T>
void Put(Value& out, const std::optional<T>& v, Format f);
template <class T>
void Put(Value& out, const std::vector<T>& v, Format f) {
  SetArray(out);
  for (const T& e : v) Put(AppendSlot(out), e, f);
}
template <class T>
void Put(Value& out, const std::map<std::string, T>& v, Format f) {
  SetObject(out);  // std::map iterates in sorted key order
  for (const auto& [k, e] : v) Put(Slot(out, k), e, f);
}
template <class T>
void Put(Value& out, const std::optional<T>& v, Format f) {
  if (v) {
    Put(out, *v, f);
  } else {
    SetNull(out);
  }
}

// Readers. A null input keeps a scalar as it is and makes an optional absent; a value of the
// wrong kind fails with the field named in `where`.
base::Status Get(const Value& in, std::string& out, std::string_view where);
base::Status Get(const Value& in, int64_t& out, std::string_view where);
base::Status Get(const Value& in, bool& out, std::string_view where);
inline base::Status Get(const Value& in, base::Time& out, std::string_view where) {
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
                       std::is_same_v<T, base::Time>) {
    return Get(in, out, where);
  } else {
    return Get(in, out, where, f);
  }
}

template <class T>
base::Status GetList(const Value& in, std::vector<T>& out, std::string_view where, Format f) {
  if (!IsArray(in)) return std::unexpected(KindError(in, where, "list"));
  std::vector<T> result;
  size_t n = Size(in);
  result.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Value& e = At(in, i);
    if (IsNull(e)) {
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
  if (!IsObject(in)) return std::unexpected(KindError(in, where, "map"));
  std::map<std::string, T> result;
  auto each = [&](const std::string& k, const Value& e) -> base::Status {
    T item{};
    if (!IsNull(e)) {
      if (auto s = GetOne(e, item, where, f); !s) return s;
    }
    result[k] = std::move(item);
    return {};
  };
  auto s = ForEachEntry(
      in, [](void* c, const std::string& k, const Value& e) { return (*static_cast<decltype(each)*>(c))(k, e); }, &each);
  if (!s) return s;
  out = std::move(result);
  return {};
}

template <class T>
base::Status Get(const Value& in, T& out, std::string_view where, Format f) {
  if constexpr (detail::IsOptional<T>::value) {
    if (IsNull(in)) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto s = Get(in, v, where, f); !s) return s;
    out = std::move(v);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    if (IsNull(in)) {
      out.clear();
      return {};
    }
    return GetList(in, out, where, f);
  } else if constexpr (detail::IsMap<T>::value) {
    if (IsNull(in)) {
      out.clear();
      return {};
    }
    return GetMap(in, out, where, f);
  } else {
    if (IsNull(in)) return {};
    return GetOne(in, out, where, f);
  }
}

// Field types every records package uses, compiled once in the framework.
extern template void Put<std::string>(Value&, const std::optional<std::string>&, Format);
extern template void Put<TextList>(Value&, const std::optional<TextList>&, Format);
extern template void Put<TextMap>(Value&, const std::optional<TextMap>&, Format);
extern template void Put<TextTable>(Value&, const std::optional<TextTable>&, Format);
extern template base::Status Get<std::string>(const Value&, std::string&, std::string_view, Format);
extern template base::Status Get<int64_t>(const Value&, int64_t&, std::string_view, Format);
extern template base::Status Get<bool>(const Value&, bool&, std::string_view, Format);
extern template base::Status Get<base::Time>(const Value&, base::Time&, std::string_view, Format);
extern template base::Status Get<std::optional<std::string>>(const Value&, std::optional<std::string>&,
                                                             std::string_view, Format);
extern template base::Status Get<std::optional<int64_t>>(const Value&, std::optional<int64_t>&, std::string_view,
                                                         Format);
extern template base::Status Get<std::optional<bool>>(const Value&, std::optional<bool>&, std::string_view, Format);
extern template base::Status Get<std::optional<base::Time>>(const Value&, std::optional<base::Time>&,
                                                                 std::string_view, Format);
extern template base::Status Get<std::optional<TextList>>(const Value&, std::optional<TextList>&, std::string_view,
                                                          Format);
extern template base::Status Get<std::optional<TextMap>>(const Value&, std::optional<TextMap>&, std::string_view,
                                                         Format);
extern template base::Status Get<std::optional<TextTable>>(const Value&, std::optional<TextTable>&, std::string_view,
                                                           Format);

// Replaces invalid UTF-8 in every text and key by U+FFFD.
void SanitizeUtf8(Value& v);
std::string SanitizeUtf8(std::string_view s);

}  // namespace corvane::tessary::codec
