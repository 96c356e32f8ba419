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

// A number: a 64-bit integer while it fits, a double otherwise. Integers that do not fit in 64
// bits (large JSON integers) become doubles; that is precise enough for policy data.
class Number {
 public:
  Number() = default;
  static Number Int(int64_t v) { Number n; n.is_int_ = true; n.i_ = v; return n; }
  static Number Float(double v);
  // Parses a JSON number literal.
  static base::Result<Number> Parse(std::string_view text);

  bool IsInt() const { return is_int_; }
  int64_t AsInt() const { return i_; }
  double AsDouble() const { return is_int_ ? static_cast<double>(i_) : d_; }
  // The integer value when the number is integral and fits in 64 bits.
  bool ToInt(int64_t* out) const;
  int Compare(const Number& o) const;
  std::string ToString() const;

 private:
  bool is_int_ = true;
  int64_t i_ = 0;
  double d_ = 0;
};

base::Result<Number> Add(const Number& a, const Number& b);
base::Result<Number> Sub(const Number& a, const Number& b);
base::Result<Number> Mul(const Number& a, const Number& b);
base::Result<Number> Div(const Number& a, const Number& b);
base::Result<Number> Rem(const Number& a, const Number& b);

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

  // Object member, array element (integral number index) or set member; nullptr when absent.
  const Value* Find(const Value& key) const;

  int Compare(const Value& o) const;
  bool operator==(const Value& o) const { return Compare(o) == 0; }
  bool operator!=(const Value& o) const { return Compare(o) != 0; }
  bool operator<(const Value& o) const { return Compare(o) < 0; }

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

// The name of a kind as type_name reports it ("null", "boolean", "number", ...).
std::string_view KindName(Kind k);

// Parses JSON text into a value (objects keep their keys; no sets arise).
base::Result<Value> ValueFromJson(std::string_view text);

// Code points of a UTF-8 string (invalid bytes count as one each).
std::vector<uint32_t> DecodeUtf8(std::string_view s);
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace corvane::rego
