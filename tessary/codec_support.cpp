/*
 * Supplies the shared pieces that the generated record codecs call: typed reads and writes of tree
 * values, time as RFC 3339 text for JSON and as the MessagePack timestamp extension otherwise,
 * member lookup by key with a case-insensitive fallback, and UTF-8 repair before serialization.
 * Reads treat null as absent and leave the destination untouched. A mismatched kind produces an
 * error naming the field and the expected type. Generated code walks an object with
 * DecodeMembersImpl, which maps each key to an index through MatchKey and hands the value to a
 * per-record callback.
 */
#include "tessary/codec_support.h"

#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

namespace corvane::tessary::codec {
namespace {

// Names used in error messages; signed, unsigned and floating numbers all appear as "number".
std::string_view KindName(const Value& in) {
  switch (in.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "number";
    case Value::value_t::number_float: return "number";
    case Value::value_t::binary: return "binary";
    default: return "value";
  }
}

// Writes the low `bytes` bytes of v, most significant first; for example v=1 with bytes=4 appends
// 00 00 00 01.
void PutBigEndian(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The caller must keep at + bytes within in.size(); no bounds check is made here.
uint64_t ReadBigEndian(const std::vector<uint8_t>& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[at + static_cast<size_t>(i)];
  return v;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t ValidSequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 upward never start a valid sequence (C0 and C1 only give overlong
  // forms), and neither do continuation bytes 80–BF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After E0 the second byte must be A0–BF, which rejects overlong three-byte forms.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After F0 the second byte must be 90–BF to reject overlong forms; after F4 it must be 80–8F,
    // keeping the code point at or below U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. Example: C3 A9 gives 2, but a lone C3 at
  // the end gives 0.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

base::Error KindError(const Value& in, std::string_view where, std::string_view want) {
  return base::MakeError("cannot decode " + std::string(KindName(in)) + " into field " + std::string(where) +
                         " of type " + std::string(want));
}

base::Error NotAnObject(const Value& in, std::string_view kind) {
  return base::MakeError("cannot decode " + std::string(KindName(in)) + " into " + std::string(kind) +
                         ": an object is required");
}

// A zero time is written as null, which GetTime reads back by leaving the time unchanged.
void PutTime(Value& out, base::Time t, Format f) {
  if (t.IsZero()) {
    out = nullptr;
    return;
  }
  if (f == Format::kJSON) {
    out = base::FormatRFC3339(t);
    return;
  }
  int64_t secs = t.Unix();
  int64_t nsec = t.Nanosecond();
  std::vector<uint8_t> data;
  // Seconds that fit in 34 unsigned bits, so never negative, use the packed 64-bit form:
  // nanoseconds in the top 30 bits, seconds in the low 34.
  if ((static_cast<uint64_t>(secs) >> 34) == 0) {
    uint64_t packed = (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(secs);
    // With zero nanoseconds and seconds below 2^32 the upper half is empty and 4 bytes suffice.
    // Example: secs 1, nsec 0 packs to 1 and writes 00 00 00 01; secs 1, nsec 1 sets bit 34 and
    // needs 8 bytes.
    if ((packed & 0xFFFFFFFF00000000ULL) == 0) {
      PutBigEndian(data, packed, 4);
    } else {
      PutBigEndian(data, packed, 8);
    }
  } else {
    // Negative or larger seconds take the 12-byte form: 4 bytes of nanoseconds, then 8 bytes of
    // seconds in two's complement.
    PutBigEndian(data, static_cast<uint64_t>(nsec), 4);
    PutBigEndian(data, static_cast<uint64_t>(secs), 8);
  }
  out = Value::binary(std::move(data), kTimestampExt);
}

base::Status GetTime(const Value& in, base::Time& t, std::string_view where) {
  if (in.is_null()) return {};
  if (in.is_string()) {
    auto parsed = base::ParseRFC3339(in.get_ref<const std::string&>());
    if (!parsed) return base::Fail(base::Wrap(parsed.error(), "field " + std::string(where)));
    t = *parsed;
    return {};
  }
  if (in.is_binary()) {
    const auto& bin = in.get_binary();
    // Binary data without the timestamp subtype is reported as a kind mismatch, like any other
    // wrong type.
    if (!bin.has_subtype() || bin.subtype() != kTimestampExt) return std::unexpected(KindError(in, where, "time"));
    int64_t secs = 0;
    int64_t nsec = 0;
    if (bin.size() == 4) {
      // The 4-byte form carries only seconds, so nanoseconds stay 0.
      secs = static_cast<int64_t>(ReadBigEndian(bin, 0, 4));
    } else if (bin.size() == 8) {
      uint64_t packed = ReadBigEndian(bin, 0, 8);
      nsec = static_cast<int64_t>(packed >> 34);
      secs = static_cast<int64_t>(packed & ((uint64_t{1} << 34) - 1));
    } else if (bin.size() == 12) {
      nsec = static_cast<int64_t>(ReadBigEndian(bin, 0, 4));
      // Casting back from uint64_t restores negative seconds written in two's complement.
      secs = static_cast<int64_t>(ReadBigEndian(bin, 4, 8));
    } else {
      return std::unexpected(KindError(in, where, "time"));
    }
    // The 8- and 12-byte forms can carry up to 2^30-1 and 2^32-1 nanoseconds; any value of one
    // second or more is rejected, not normalized.
    if (nsec >= 1000000000) return base::Fail("time out of range in field " + std::string(where));
    t = base::Time::FromUnix(secs, nsec);
    return {};
  }
  return std::unexpected(KindError(in, where, "time"));
}

void SetObject(Value& v) { v = Value::object(); }
void SetArray(Value& v) { v = Value::array(); }
void SetNull(Value& v) { v = nullptr; }
// operator[] inserts a null member when the key is absent, so this both creates and returns the
// slot.
Value& Slot(Value& object, std::string_view key) { return object[std::string(key)]; }
Value& AppendSlot(Value& array) { return array.emplace_back(); }
bool IsNull(const Value& v) { return v.is_null(); }
bool IsArray(const Value& v) { return v.is_array(); }
bool IsObject(const Value& v) { return v.is_object(); }
size_t Size(const Value& array) { return array.size(); }
// i must be below Size(array).
const Value& At(const Value& array, size_t i) { return array[i]; }

base::Status DecodeMembersImpl(const Value& in, std::string_view kind, const std::string_view* keys, size_t count,
                               MemberFn fn, void* ctx) {
  // Keys not found in `keys` are skipped, so unknown members pass silently; the first failing
  // callback stops the walk and its error is returned. Two input keys that differ only in case can
  // both match one index, and the callback then runs for each.
  if (!in.is_object()) return base::Fail(NotAnObject(in, kind));
  for (const auto& [key, v] : in.items()) {
    int index = MatchKey(key, keys, count);
    if (index < 0) continue;
    if (auto s = fn(ctx, index, v); !s) return s;
  }
  return {};
}

base::Status ForEachEntry(const Value& object, EntryFn fn, void* ctx) {
  for (const auto& [key, v] : object.items()) {
    if (auto s = fn(ctx, key, v); !s) return s;
  }
  return {};
}

void Put(Value& out, const std::string& v, Format) { out = v; }
void Put(Value& out, int64_t v, Format) { out = v; }
void Put(Value& out, bool v, Format) { out = v; }

// Explicit instantiations of the header's templates for the field types listed here, so their
// bodies are compiled once in this file.
template void Put<std::string>(Value&, const std::optional<std::string>&, Format);
template void Put<TextList>(Value&, const std::optional<TextList>&, Format);
template void Put<TextMap>(Value&, const std::optional<TextMap>&, Format);
template void Put<TextTable>(Value&, const std::optional<TextTable>&, Format);
template base::Status Get<std::string>(const Value&, std::string&, std::string_view, Format);
template base::Status Get<int64_t>(const Value&, int64_t&, std::string_view, Format);
template base::Status Get<bool>(const Value&, bool&, std::string_view, Format);
template base::Status Get<base::Time>(const Value&, base::Time&, std::string_view, Format);
template base::Status Get<std::optional<std::string>>(const Value&, std::optional<std::string>&, std::string_view,
                                                      Format);
template base::Status Get<std::optional<int64_t>>(const Value&, std::optional<int64_t>&, std::string_view, Format);
template base::Status Get<std::optional<bool>>(const Value&, std::optional<bool>&, std::string_view, Format);
template base::Status Get<std::optional<base::Time>>(const Value&, std::optional<base::Time>&,
                                                          std::string_view, Format);
template base::Status Get<std::optional<TextList>>(const Value&, std::optional<TextList>&, std::string_view, Format);
template base::Status Get<std::optional<TextMap>>(const Value&, std::optional<TextMap>&, std::string_view, Format);
template base::Status Get<std::optional<TextTable>>(const Value&, std::optional<TextTable>&, std::string_view,
                                                    Format);

// On null each of these Get overloads leaves out unchanged; otherwise only the exact kind is
// accepted.
base::Status Get(const Value& in, std::string& out, std::string_view where) {
  if (in.is_null()) return {};
  if (!in.is_string()) return std::unexpected(KindError(in, where, "string"));
  out = in.get_ref<const std::string&>();
  return {};
}

base::Status Get(const Value& in, int64_t& out, std::string_view where) {
  if (in.is_null()) return {};
  // Unsigned first: the JSON library counts unsigned numbers as integers too, and one above
  // the signed range would come out negative.
  if (in.is_number_unsigned()) {
    uint64_t u = in.get<uint64_t>();
    // Example: 9223372036854775808 (2^63) is stored as unsigned and is above INT64_MAX, so it
    // fails instead of wrapping to a negative value.
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(KindError(in, where, "integer"));
    out = static_cast<int64_t>(u);
    return {};
  }
  if (in.is_number_integer()) {
    out = in.get<int64_t>();
    return {};
  }
  // Floating-point numbers are rejected even when whole, such as 3.0.
  return std::unexpected(KindError(in, where, "integer"));
}

base::Status Get(const Value& in, bool& out, std::string_view where) {
  if (in.is_null()) return {};
  if (!in.is_boolean()) return std::unexpected(KindError(in, where, "bool"));
  out = in.get<bool>();
  return {};
}

// Exact matches are tried first so that they beat an earlier case-insensitive one: with keys
// {"ID", "id"}, the key "id" gives 1, not 0. The fallback ignores ASCII case only, requires equal
// length, and -1 means no key matched.
int MatchKey(std::string_view key, const std::string_view* keys, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < count; ++i) {
    std::string_view k = keys[i];
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < k.size() && same; ++j) {
      same = std::tolower(static_cast<unsigned char>(k[j])) == std::tolower(static_cast<unsigned char>(key[j]));
    }
    if (same) return static_cast<int>(i);
  }
  return -1;
}

// Each invalid byte becomes one U+FFFD (EF BF BD) and the scan resumes at the next byte, so the
// bytes 61 80 62 become "a", U+FFFD, "b". Valid sequences are copied unchanged.
std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void SanitizeUtf8(Value& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    // A string that is already valid is left in place, avoiding a copy.
    if (!IsValidUtf8(s)) s = SanitizeUtf8(s);
  } else if (v.is_array()) {
    for (Value& e : v) SanitizeUtf8(e);
  } else if (v.is_object()) {
    // Values are repaired in place during the first pass. Keys cannot be renamed in place, so the
    // object is rebuilt only when some key was invalid.
    bool keys_ok = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      keys_ok = keys_ok && IsValidUtf8(it.key());
      SanitizeUtf8(it.value());
    }
    if (!keys_ok) {
      Value fixed = Value::object();
      // Two keys that repair to the same text collide: the later value replaces the earlier one,
      // at the earlier key's position.
      for (auto it = v.begin(); it != v.end(); ++it) fixed[SanitizeUtf8(it.key())] = std::move(it.value());
      v = std::move(fixed);
    }
  }
}

}  // namespace corvane::tessary::codec
