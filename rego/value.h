// Rego values: null, booleans, numbers, strings, arrays, sets and objects.
//
// A Value is immutable and cheap to copy: strings and composites share one reference-counted
// payload, so values may be handed between threads freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::rego {

struct BigInt;

// A number: a 64-bit integer while it fits, an integer of any size beyond that, or a double for
// numbers with a fraction. Integers stay exact however large (JSON from other systems carries
// 128-bit identifiers); a double that holds a whole number is that integer. A literal with a
// fraction that no double stands for (more digits than a double keeps, or beyond its range) keeps
// its exact value for comparisons and its text, and computes as the nearest double.
class Number {
 public:
  Number() : i_(0) {}
  static Number Int(int64_t v) {
    Number n;
    n.i_ = v;
    return n;
  }
  // Must be finite.
  static Number Float(double v);
  // Parses a JSON number literal; integers of any size (also in exponent form, "1e40") are exact.
  static base::Result<Number> Parse(std::string_view text);

  // Integral and within 64 bits.
  bool IsInt() const { return tag_ == Tag::kInt; }
  // Integral, of any size.
  bool IsIntegral() const { return tag_ == Tag::kInt || tag_ == Tag::kBig; }
  int64_t AsInt() const { return tag_ == Tag::kInt ? i_ : 0; }
  double AsDouble() const;
  // The integer value when the number is integral and fits in 64 bits.
  bool ToInt(int64_t* out) const;
  int Sign() const;
  int Compare(const Number& o) const;
  std::string ToString() const;
  // Digits in the given base (2..36), with "-" for negative numbers; integral numbers only.
  std::string IntegerText(int base) const;

 private:
  friend struct NumberOps;
  enum class Tag : uint8_t { kInt, kFloat, kBig, kDecimal };
  Tag tag_ = Tag::kInt;
  union {
    int64_t i_;
    double d_;  // also the nearest double of a decimal
  };
  std::shared_ptr<const BigInt> big_;  // an integer beyond 64 bits, or a decimal's exact value
};

// Exact for integers of any size; a division that leaves a remainder gives a double. Results
// that are not finite, or integers beyond kMaxNumberBits, are errors.
base::Result<Number> Add(const Number& a, const Number& b);
base::Result<Number> Sub(const Number& a, const Number& b);
base::Result<Number> Mul(const Number& a, const Number& b);
base::Result<Number> Div(const Number& a, const Number& b);
base::Result<Number> Rem(const Number& a, const Number& b);
base::Result<Number> Neg(const Number& a);
// The decimal number text (as JSON writes numbers, a leading "+" allowed) times mult times
// 10^exp10, computed exactly: a whole result is an integer, truncated toward zero when asked,
// anything else the nearest double.
base::Result<Number> ScaledDecimal(std::string_view text, uint64_t mult, int exp10, bool truncate);
// A double result as a number: an error when it is not finite.
base::Result<Number> FloatNumber(double v);

// Integers beyond this many bits are refused rather than computed (a policy never needs them,
// and a product of a long range would otherwise take minutes and gigabytes).
inline constexpr size_t kMaxNumberBits = 1 << 16;

// Values an evaluation builds nest at most this deep, as deep as JSON input may: freeing,
// comparing and writing a value recurse once per level.
inline constexpr uint32_t kMaxValueDepth = 512;

enum class Kind : uint8_t { kUndefined, kNull, kBool, kNumber, kString, kArray, kSet, kObject };

class Value;
using Item = std::pair<Value, Value>;

class Value {
 public:
  // The undefined value: the absence of a value, never part of a document.
  Value() = default;
  static Value Null();
  static Value Bool(bool b);
  static Value Num(Number n);
  static Value Int(int64_t v) { return Num(Number::Int(v)); }
  static Value String(std::string s);
  static Value Array(std::vector<Value> elems);
  // Sorts and removes repeats.
  static Value Set(std::vector<Value> elems);
  // Sorts by key; for a repeated key the last item wins.
  static Value Object(std::vector<Item> items);

  Kind kind() const { return kind_; }
  bool IsDefined() const { return kind_ != Kind::kUndefined; }
  bool IsCollection() const { return kind_ == Kind::kArray || kind_ == Kind::kSet || kind_ == Kind::kObject; }

  bool AsBool() const { return b_; }
  const Number& AsNumber() const { return n_; }
  const std::string& AsString() const;
  // Elements of an array (in order) or a set (sorted).
  const std::vector<Value>& Elements() const;
  // Items of an object, sorted by key.
  const std::vector<Item>& Items() const;
  // Number of elements, items or (for strings) code points.
  size_t Size() const;
  // Levels of arrays, sets and objects: 0 for any other value, 1 for a collection of them.
  uint32_t Depth() const;

  // Object member, array element (integral number index) or set member; nullptr when absent.
  const Value* Find(const Value& key) const;
  // Object member by string key, without making a key value.
  const Value* FindKey(std::string_view key) const;

  int Compare(const Value& o) const;
  bool operator==(const Value& o) const { return Compare(o) == 0; }
  bool operator!=(const Value& o) const { return Compare(o) != 0; }
  bool operator<(const Value& o) const { return Compare(o) < 0; }
  // Whether both share one payload (or are equal scalars): a cheap test before a comparison.
  bool SameRep(const Value& o) const { return rep_ && rep_ == o.rep_; }

  // The Rego text of the value: strings quoted, sets in braces, set() for the empty set.
  std::string ToString() const;
  // The JSON text; sets are written as arrays.
  std::string ToJson() const;

 private:
  struct Rep;
  static Value WithRep(Kind kind, Rep rep);
  Kind kind_ = Kind::kUndefined;
  bool b_ = false;
  Number n_;
  std::shared_ptr<const Rep> rep_;
};

// The text ToString (json false) or ToJson (json true) gives, or an error once it would pass
// max_bytes: values share their parts, so a small value can stand for a text of any length.
base::Result<std::string> BoundedText(const Value& v, bool json, size_t max_bytes);

// Comparisons are the one part of an evaluation whose work one step cannot bound: two equal
// values built apart are compared member by member, and texts byte by byte. While a meter is
// set on a thread, comparisons made there draw on it (a unit per member, one per 64 bytes of
// text) and throw CompareWorkExceeded once it is spent.
struct CompareWorkExceeded {};
// Sets the meter of the calling thread (nullptr for none) and returns the one it replaces.
uint64_t* SetCompareMeter(uint64_t* units_left);

// The name of a kind as type_name reports it ("null", "boolean", "number", ...).
std::string_view KindName(Kind k);

// Parses JSON text into a value (objects keep their keys; no sets arise). As other JSON readers
// of policy data do, an ill-formed UTF-8 byte or a lone UTF-16 surrogate escape in a string
// becomes U+FFFD, and integers keep every digit.
base::Result<Value> ValueFromJson(std::string_view text);

inline constexpr uint32_t kReplacementChar = 0xFFFD;

// Code points of a UTF-8 string; each ill-formed byte counts as one U+FFFD.
std::vector<uint32_t> DecodeUtf8(std::string_view s);
// The number of code points DecodeUtf8 would return.
size_t CountUtf8(std::string_view s);
// The code point at s[i] and its length in bytes (U+FFFD and 1 for an ill-formed byte).
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i);
// Surrogates and values beyond U+10FFFF are written as U+FFFD.
void AppendUtf8(std::string& out, uint32_t cp);
// Decodes the escape after a backslash at s[pos], as JSON and Rego string literals write them,
// and advances pos past it. False for an unknown escape or a malformed \u.
bool DecodeEscape(std::string_view s, size_t& pos, std::string& out);
// A string as a quoted literal: printable text kept, the rest escaped.
std::string QuoteString(std::string_view s);

}  // namespace corvane::rego
