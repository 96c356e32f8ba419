/*
 * Implements Rego's built-in functions over Value and registers them by name. Each built-in takes
 * its argument array and a BuiltinContext, checks argument kinds with Num, Int, Str and Coll or
 * with explicit kind tests, and returns a Value or a failure; TRY returns early on any failed
 * step. Built-ins whose result or work can grow with their input check the context through Fits or
 * Spend before they build or loop, so a bounded evaluation fails instead of growing. LookupBuiltin
 * merges this table with the time and further tables into one name map, built on first use.
 */
#include "rego/builtins.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <cwctype>
#include <locale.h>
#include <unordered_map>

#include <re2/re2.h>

#include "base/urltext.h"
#include "rego/builtins_internal.h"

namespace corvane::rego {
namespace builtins {
namespace {

// Encodes cps[from, to) back to UTF-8; an end past the vector is cut to its size, so callers may
// pass any end.
std::string CodePointsToString(const std::vector<uint32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < cps.size(); ++i) AppendUtf8(out, cps[i]);
  return out;
}

// ---- comparison ----

R Equal(Args a, const BuiltinContext&) { return B(a[0] == a[1]); }
R Neq(Args a, const BuiltinContext&) { return B(a[0] != a[1]); }
R Lt(Args a, const BuiltinContext&) { return B(a[0] < a[1]); }
R Lte(Args a, const BuiltinContext&) { return B(a[0].Compare(a[1]) <= 0); }
R Gt(Args a, const BuiltinContext&) { return B(a[0].Compare(a[1]) > 0); }
R Gte(Args a, const BuiltinContext&) { return B(a[0].Compare(a[1]) >= 0); }

// ---- numbers ----

template <base::Result<Number> (*Op)(const Number&, const Number&)>
R Arith(Args a, const BuiltinContext&) {
  TRY(x, Num(a, 0));
  TRY(y, Num(a, 1));
  TRY(r, Op(x, y));
  return N(r);
}

// When both operands are sets, minus means set difference: the members of the first that Find does
// not see in the second. Any other pair goes to numeric subtraction, whose operand checks give the
// error for mixed kinds.
R Minus(Args a, const BuiltinContext& c) {
  if (a[0].kind() == Kind::kSet && a[1].kind() == Kind::kSet) {
    std::vector<Value> out;
    for (const auto& e : a[0].Elements()) {
      if (!a[1].Find(e)) out.push_back(e);
    }
    return Value::Set(std::move(out));
  }
  return Arith<Sub>(a, c);
}

// Integers stay exact: a negative one is negated through Neg, which may fail. Other numbers take
// the absolute value through double.
R Abs(Args a, const BuiltinContext&) {
  TRY(x, Num(a, 0));
  if (x.IsIntegral()) {
    if (x.Sign() >= 0) return N(x);
    TRY(r, Neg(x));
    return N(r);
  }
  TRY(r, FloatNumber(std::fabs(x.AsDouble())));
  return N(r);
}

// Integers are already whole, so they come back unchanged without a trip through double. For 2.5,
// round gives 3, ceil gives 3 and floor gives 2.
template <double (*Fn)(double)>
R Rounding(Args a, const BuiltinContext&) {
  TRY(x, Num(a, 0));
  if (x.IsIntegral()) return N(x);
  TRY(r, FloatNumber(Fn(x.AsDouble())));
  return N(r);
}

// A range longer than this is refused: its array alone would take tens of megabytes.
constexpr Int128 kMaxRange = 1000000;

// from, from±step, ... up to and including to; counted, so bounds at the int64 limits cannot
// overflow the loop.
R Stepped(int64_t from, int64_t to, int64_t step) {
  // Counts the values instead of stepping to them. Going from 10 to 1 with step 4 gives span 9 and
  // count 9 / 4 + 1 = 3, so the values are 10, 6 and 2. A descending range uses the same positive
  // step, subtracted.
  Int128 span = from <= to ? static_cast<Int128>(to) - from : static_cast<Int128>(from) - to;
  Int128 count = span / step + 1;
  if (count > kMaxRange) return base::Fail("numbers.range: range too large");
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(count));
  for (Int128 k = 0; k < count; ++k) {
    // Int128 keeps k * step from overflowing. Each v lies between from and to, so the cast back to
    // int64 is exact.
    Int128 v = from <= to ? from + k * step : from - k * step;
    out.push_back(Value::Int(static_cast<int64_t>(v)));
  }
  return Value::Array(std::move(out));
}

R Range(Args a, const BuiltinContext&) {
  TRY(from, Int(a, 0));
  TRY(to, Int(a, 1));
  return Stepped(from, to, 1);
}

R RangeStep(Args a, const BuiltinContext&) {
  TRY(from, Int(a, 0));
  TRY(to, Int(a, 1));
  TRY(step, Int(a, 2));
  // A step of zero would make Stepped divide by zero.
  if (step <= 0) return base::Fail("numbers.range_step: step must be a positive integer");
  return Stepped(from, to, step);
}

// ---- sets ----

R And(Args a, const BuiltinContext&) {
  // and is the intersection of two sets: each member of the first is kept when Find sees it in the
  // second.
  if (a[0].kind() != Kind::kSet) return base::Fail(TypeError(0, "set", a[0]));
  if (a[1].kind() != Kind::kSet) return base::Fail(TypeError(1, "set", a[1]));
  std::vector<Value> out;
  for (const auto& e : a[0].Elements()) {
    if (a[1].Find(e)) out.push_back(e);
  }
  return Value::Set(std::move(out));
}

R Or(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kSet) return base::Fail(TypeError(0, "set", a[0]));
  if (a[1].kind() != Kind::kSet) return base::Fail(TypeError(1, "set", a[1]));
  std::vector<Value> out = a[0].Elements();
  out.insert(out.end(), a[1].Elements().begin(), a[1].Elements().end());
  return Value::Set(std::move(out));
}

R Intersection(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kSet) return base::Fail(TypeError(0, "set", a[0]));
  const auto& sets = a[0].Elements();
  // The intersection of no sets is the empty set.
  if (sets.empty()) return Value::Set({});
  for (const auto& s : sets) {
    if (s.kind() != Kind::kSet) return base::Fail("operand 1 must be set of sets");
  }
  std::vector<Value> out;
  // A member of the first set is kept when every other set has it. With a single set, all_of over
  // nothing keeps all its members.
  for (const auto& e : sets[0].Elements()) {
    if (std::all_of(sets.begin() + 1, sets.end(), [&](const Value& s) { return s.Find(e) != nullptr; })) out.push_back(e);
  }
  return Value::Set(std::move(out));
}

R Union(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kSet) return base::Fail(TypeError(0, "set", a[0]));
  std::vector<Value> out;
  for (const auto& s : a[0].Elements()) {
    if (s.kind() != Kind::kSet) return base::Fail("operand 1 must be set of sets");
    out.insert(out.end(), s.Elements().begin(), s.Elements().end());
  }
  return Value::Set(std::move(out));
}

// ---- aggregates ----

R Count(Args a, const BuiltinContext&) {
  switch (a[0].kind()) {
    case Kind::kString:
    case Kind::kArray:
    case Kind::kSet:
    case Kind::kObject: return Value::Int(static_cast<int64_t>(a[0].Size()));
    default: return base::Fail(TypeError(0, "one of array, object, set, string", a[0]));
  }
}

template <bool kProduct>
R SumProduct(Args a, const BuiltinContext&) {
  TRY(elems, Coll(a, 0));
  // Starts from 1 for product and 0 for sum, so an empty collection gives 1 or 0. A failure from
  // Add or Mul at any step is returned at once.
  Number acc = Number::Int(kProduct ? 1 : 0);
  for (const auto& e : *elems) {
    if (e.kind() != Kind::kNumber) return base::Fail("operand 1 must be array or set of numbers");
    TRY(next, kProduct ? Mul(acc, e.AsNumber()) : Add(acc, e.AsNumber()));
    acc = next;
  }
  return N(acc);
}

template <bool kMax>
R MaxMin(Args a, const BuiltinContext&) {
  TRY(elems, Coll(a, 0));
  // Max and min of nothing have no answer, so an empty collection fails. Otherwise the order is
  // Value's operator<, which std::sort also uses below.
  if (elems->empty()) return base::Fail("empty collection");
  auto it = kMax ? std::max_element(elems->begin(), elems->end()) : std::min_element(elems->begin(), elems->end());
  return *it;
}

R Sort(Args a, const BuiltinContext&) {
  TRY(elems, Coll(a, 0));
  std::vector<Value> out = *elems;
  std::sort(out.begin(), out.end());
  return Value::Array(std::move(out));
}

// ---- arrays ----

R ArrayConcat(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kArray) return base::Fail(TypeError(0, "array", a[0]));
  if (a[1].kind() != Kind::kArray) return base::Fail(TypeError(1, "array", a[1]));
  std::vector<Value> out = a[0].Elements();
  out.insert(out.end(), a[1].Elements().begin(), a[1].Elements().end());
  return Value::Array(std::move(out));
}

R ArraySlice(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kArray) return base::Fail(TypeError(0, "array", a[0]));
  TRY(start, Int(a, 1));
  TRY(stop, Int(a, 2));
  auto n = static_cast<int64_t>(a[0].Elements().size());
  // Both indices are clamped into [0, n] and stop is raised to start, so bounds out of range or
  // crossed give a shorter or empty slice instead of failing. With 4 elements, slice(-2, 10) gives
  // all 4 and slice(3, 1) gives none.
  start = std::clamp<int64_t>(start, 0, n);
  stop = std::clamp<int64_t>(stop, 0, n);
  if (stop < start) stop = start;
  return Value::Array(std::vector<Value>(a[0].Elements().begin() + start, a[0].Elements().begin() + stop));
}

R ArrayReverse(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kArray) return base::Fail(TypeError(0, "array", a[0]));
  std::vector<Value> out(a[0].Elements().rbegin(), a[0].Elements().rend());
  return Value::Array(std::move(out));
}

// ---- objects ----

R ObjectGet(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kObject) return base::Fail(TypeError(0, "object", a[0]));
  // An array key is a path, walked step by step through objects, arrays and sets. The default a[2]
  // comes back as soon as a step reaches a scalar or a missing key. Any other key is looked up in
  // the top object only.
  if (a[1].kind() == Kind::kArray) {
    const Value* cur = &a[0];
    for (const auto& k : a[1].Elements()) {
      if (cur->kind() != Kind::kObject && cur->kind() != Kind::kArray && cur->kind() != Kind::kSet) return a[2];
      cur = cur->Find(k);
      if (!cur) return a[2];
    }
    return *cur;
  }
  const Value* v = a[0].Find(a[1]);
  return v ? *v : a[2];
}

R ObjectKeys(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kObject) return base::Fail(TypeError(0, "object", a[0]));
  std::vector<Value> keys;
  for (const auto& [k, _] : a[0].Items()) keys.push_back(k);
  return Value::Set(std::move(keys));
}

// Gives the keys for object.remove and object.filter: the members of an array or set, or the keys
// of an object.
base::Result<std::vector<Value>> KeyList(Args a, size_t i) {
  std::vector<Value> keys;
  switch (a[i].kind()) {
    case Kind::kArray:
    case Kind::kSet: return a[i].Elements();
    case Kind::kObject:
      for (const auto& [k, _] : a[i].Items()) keys.push_back(k);
      return keys;
    default: return base::Fail(TypeError(i, "one of array, object, set", a[i]));
  }
}

template <bool kKeep>
R ObjectSelect(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kObject) return base::Fail(TypeError(0, "object", a[0]));
  TRY(keys, KeyList(a, 1));
  // The keys go into a set so that each item is looked up with Find instead of scanning a list.
  Value ks = Value::Set(std::move(keys));
  std::vector<Item> out;
  for (const auto& it : a[0].Items()) {
    if ((ks.Find(it.first) != nullptr) == kKeep) out.push_back(it);
  }
  return Value::Object(std::move(out));
}

// When a and b are not both objects, the result is b. Otherwise a's items come first, followed by
// each of b's items; for a key that a already holds, the value is the merge of both values,
// recursively.
Value MergeObjects(const Value& a, const Value& b) {
  if (a.kind() != Kind::kObject || b.kind() != Kind::kObject) return b;
  std::vector<Item> out = a.Items();
  for (const auto& [k, v] : b.Items()) {
    const Value* cur = a.Find(k);
    out.emplace_back(k, cur ? MergeObjects(*cur, v) : v);
  }
  return Value::Object(std::move(out));
}

R ObjectUnion(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kObject) return base::Fail(TypeError(0, "object", a[0]));
  if (a[1].kind() != Kind::kObject) return base::Fail(TypeError(1, "object", a[1]));
  return MergeObjects(a[0], a[1]);
}

R ObjectUnionN(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kArray) return base::Fail(TypeError(0, "array", a[0]));
  // Merges left to right, starting from the empty object, so an empty array gives {}.
  Value acc = Value::Object({});
  for (const auto& o : a[0].Elements()) {
    if (o.kind() != Kind::kObject) return base::Fail("operand 1 must be array of objects");
    acc = MergeObjects(acc, o);
  }
  return acc;
}

// ---- strings ----

R Concat(Args a, const BuiltinContext& c) {
  TRY(delim, Str(a, 0));
  TRY(elems, Coll(a, 1));
  std::string out;
  bool first = true;
  for (const auto& e : *elems) {
    if (e.kind() != Kind::kString) return base::Fail("operand 2 must be array or set of strings");
    // The elements may all be one shared string: the text can be far larger than they are.
    if (auto st = Fits(out.size() + delim.size() + e.AsString().size(), c); !st) return base::Fail(st.error());
    if (!first) out += delim;
    first = false;
    out += e.AsString();
  }
  return S(std::move(out));
}

// The two string operands, checked, without copying them (these run in hot policy loops).
base::Status TwoStrings(Args a) {
  if (a[0].kind() != Kind::kString) return base::Fail(TypeError(0, "string", a[0]));
  if (a[1].kind() != Kind::kString) return base::Fail(TypeError(1, "string", a[1]));
  return base::Ok();
}

R Contains(Args a, const BuiltinContext&) {
  if (auto st = TwoStrings(a); !st) return base::Fail(st.error());
  return B(a[0].AsString().find(a[1].AsString()) != std::string::npos);
}

R StartsWith(Args a, const BuiltinContext&) {
  if (auto st = TwoStrings(a); !st) return base::Fail(st.error());
  return B(a[0].AsString().starts_with(a[1].AsString()));
}

R EndsWith(Args a, const BuiltinContext&) {
  if (auto st = TwoStrings(a); !st) return base::Fail(st.error());
  return B(a[0].AsString().ends_with(a[1].AsString()));
}

// Case mapping of every code point, one to one, from the C library's Unicode tables (the
// C.UTF-8 locale), whatever locale the process runs in.
template <bool kUpper>
R ChangeCase(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  // The locale is made once per process. If it cannot be made, utf8 is null and non-ASCII code
  // points pass through unmapped.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are mapped one at a time without decoding.
    if (c < 0x80) {
      out.push_back(static_cast<char>(kUpper ? std::toupper(c) : std::tolower(c)));
      ++i;
      continue;
    }
    auto [cp, len] = DecodeRune(s, i);
    // An ill-formed byte decodes as the replacement character with length 1. It is not
    // case-mapped, and AppendUtf8 writes that replacement character in its place.
    if (utf8 && !(cp == kReplacementChar && len == 1)) {
      auto w = static_cast<wint_t>(cp);
      cp = static_cast<uint32_t>(kUpper ? towupper_l(w, utf8) : towlower_l(w, utf8));
    }
    AppendUtf8(out, cp);
    i += len;
  }
  return S(std::move(out));
}

// A replacement may be longer than what it replaces, so the result is checked as it grows.
base::Result<std::string> ReplaceAll(const std::string& s, const std::string& from, const std::string& to,
                                     const BuiltinContext& c) {
  if (from.empty()) {
    // As Go does: the replacement goes around every code point.
    std::string out = to;
    // For s = "ab" and to = "-", out starts as "-", then gains "a-" and "b-", giving "-a-b-".
    for (size_t i = 0; i < s.size();) {
      auto [cp, w] = DecodeRune(s, i);
      // An ill-formed byte is written as U+FFFD, three bytes.
      if (auto st = Fits(out.size() + 3 + to.size(), c); !st) return base::Fail(st.error());
      AppendUtf8(out, cp);
      out += to;
      i += w;
    }
    return out;
  }
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    // The check runs before each append, and the growth counted is the untouched text up to the
    // hit plus the replacement.
    if (auto st = Fits(out.size() + (hit - pos) + to.size(), c); !st) return base::Fail(st.error());
    out.append(s, pos, hit - pos);
    out += to;
    // The search resumes after the replaced text, so hits never overlap and replacements are never
    // searched. Replacing "aa" in "aaa" with "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

R Replace(Args a, const BuiltinContext& c) {
  TRY(s, Str(a, 0));
  TRY(from, Str(a, 1));
  TRY(to, Str(a, 2));
  TRY(out, ReplaceAll(s, from, to, c));
  return S(std::move(out));
}

// All patterns in one pass, as Go's strings.Replacer: at each place the first pattern (in key
// order) that matches there wins, and replaced text is not searched again.
R ReplaceN(Args a, const BuiltinContext& c) {
  if (a[0].kind() != Kind::kObject) return base::Fail(TypeError(0, "object", a[0]));
  TRY(s, Str(a, 1));
  for (const auto& [k, v] : a[0].Items()) {
    if (k.kind() != Kind::kString || v.kind() != Kind::kString) return base::Fail("operand 1 must be object of strings");
  }
  const auto& pairs = a[0].Items();
  // Each pattern may be tried at each place of the text.
  if (auto st = Spend(static_cast<uint64_t>(std::min<Int128>(static_cast<Int128>(s.size() + 1) * pairs.size(), UINT64_MAX)), c); !st) {
    return base::Fail(st.error());
  }
  std::string out;
  // i runs up to and including s.size(), so an empty pattern can also match at the very end.
  for (size_t i = 0; i <= s.size();) {
    bool replaced = false;
    for (const auto& [k, v] : pairs) {
      const std::string& from = k.AsString();
      // compare only takes what is left of s, so a pattern longer than the rest cannot match
      // there.
      if (s.compare(i, from.size(), from) != 0) continue;
      if (auto st = Fits(out.size() + v.AsString().size(), c); !st) return base::Fail(st.error());
      out += v.AsString();
      // An empty pattern's replacement is written but i does not move, so the next code point is
      // copied and the empty pattern applies again at the next place. With "" mapped to "-", "ab"
      // gives "-a-b-".
      if (!from.empty()) {
        i += from.size();
        replaced = true;
      }
      break;
    }
    if (replaced) continue;
    // At the end of s with nothing replaced there, the loop stops. Otherwise one whole code point
    // is copied, so a multi-byte character is never split.
    if (i == s.size()) break;
    size_t w = DecodeRune(s, i).second;
    out.append(s, i, w);
    i += w;
  }
  return S(std::move(out));
}

R Split(Args a, const BuiltinContext& c) {
  TRY(s, Str(a, 0));
  TRY(d, Str(a, 1));
  // A value for every piece: counted before any is made.
  size_t pieces = 1;
  if (d.empty()) {
    pieces = CountUtf8(s);
  } else {
    for (size_t pos = s.find(d); pos != std::string::npos; pos = s.find(d, pos + d.size())) ++pieces;
  }
  // Each piece costs a Value plus its text, and all the texts together are at most the size of s.
  if (auto st = Fits(pieces * sizeof(Value) + s.size(), c); !st) return base::Fail(st.error());
  std::vector<Value> out;
  if (d.empty()) {
    for (uint32_t cp : DecodeUtf8(s)) {
      std::string one;
      AppendUtf8(one, cp);
      out.push_back(S(one));
    }
    return Value::Array(std::move(out));
  }
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(d, pos);
    if (hit == std::string::npos) break;
    out.push_back(S(s.substr(pos, hit - pos)));
    pos = hit + d.size();
  }
  out.push_back(S(s.substr(pos)));
  return Value::Array(std::move(out));
}

R IndexOf(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  TRY(sub, Str(a, 1));
  if (sub.empty()) return base::Fail("empty search character");
  size_t hit = s.find(sub);
  if (hit == std::string::npos) return Value::Int(-1);
  // The result counts code points, not bytes: in "héllo", "l" is at byte 3 but at index 2.
  return Value::Int(static_cast<int64_t>(DecodeUtf8(s.substr(0, hit)).size()));
}

R IndexOfN(Args a, const BuiltinContext& c) {
  TRY(s, Str(a, 0));
  TRY(sub, Str(a, 1));
  if (sub.empty()) return base::Fail("empty search character");
  std::vector<Value> out;
  // Code points are counted once along the string, not again from its start for every hit.
  size_t counted = 0, code_points = 0;
  // Each search starts one byte after the last hit, so overlapping hits count: "aa" in "aaa" gives
  // [0, 1].
  for (size_t pos = s.find(sub); pos != std::string::npos; pos = s.find(sub, pos + 1)) {
    code_points += CountUtf8(std::string_view(s).substr(counted, pos - counted));
    counted = pos;
    if (auto st = Fits((out.size() + 1) * sizeof(Value), c); !st) return base::Fail(st.error());
    out.push_back(Value::Int(static_cast<int64_t>(code_points)));
  }
  return Value::Array(std::move(out));
}

R Substring(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  TRY(off, Int(a, 1));
  TRY(len, Int(a, 2));
  if (off < 0) return base::Fail("negative offset");
  auto cps = DecodeUtf8(s);
  auto n = static_cast<int64_t>(cps.size());
  // An offset at or past the end gives the empty string, and a negative length means to the end.
  if (off >= n) return S("");
  // len may be as large as int64 allows: compare against what is left instead of adding.
  int64_t end = len < 0 || len > n - off ? n : off + len;
  return S(CodePointsToString(cps, static_cast<size_t>(off), static_cast<size_t>(end)));
}

// Trimming works on decoded code points, so a multi-byte character in the cutset is removed whole.
// The left side is trimmed first, and the right side stops at b, so a string made only of cutset
// characters becomes "".
template <int kSides>  // 1 left, 2 right, 3 both
R TrimCutset(Args a, const BuiltinContext& c) {
  TRY(s, Str(a, 0));
  TRY(cut, Str(a, 1));
  auto cps = DecodeUtf8(s);
  auto set = DecodeUtf8(cut);
  // Each character looked up goes through the cutset: a step per member.
  auto in = [&](uint32_t ch) -> base::Result<bool> {
    if (auto st = Spend(set.size(), c); !st) return base::Fail(st.error());
    return std::find(set.begin(), set.end(), ch) != set.end();
  };
  size_t b = 0, e = cps.size();
  if (kSides & 1) {
    while (b < e) {
      TRY(hit, in(cps[b]));
      if (!hit) break;
      ++b;
    }
  }
  if (kSides & 2) {
    while (e > b) {
      TRY(hit, in(cps[e - 1]));
      if (!hit) break;
      --e;
    }
  }
  return S(CodePointsToString(cps, b, e));
}

R TrimPrefix(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  TRY(p, Str(a, 1));
  return S(s.starts_with(p) ? s.substr(p.size()) : s);
}

R TrimSuffix(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  TRY(p, Str(a, 1));
  return S(s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s);
}

// White space as Unicode defines it, as Go's strings.TrimSpace trims it.
bool IsSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

R TrimSpace(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  auto cps = DecodeUtf8(s);
  size_t b = 0, e = cps.size();
  while (b < e && IsSpace(cps[b])) ++b;
  while (e > b && IsSpace(cps[e - 1])) --e;
  // When there is nothing to trim, the string is returned as it is, without re-encoding it from
  // code points.
  if (b == 0 && e == cps.size()) return S(std::move(s));
  return S(CodePointsToString(cps, b, e));
}

R Reverse(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  auto cps = DecodeUtf8(s);
  std::reverse(cps.begin(), cps.end());
  return S(CodePointsToString(cps, 0, cps.size()));
}

R StringsCount(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  TRY(sub, Str(a, 1));
  // An empty substring matches between every pair of code points and at both ends, so "ab" gives
  // 3.
  if (sub.empty()) return Value::Int(static_cast<int64_t>(DecodeUtf8(s).size() + 1));
  int64_t n = 0;
  // Counts hits that do not overlap: "aa" in "aaaa" gives 2.
  for (size_t pos = s.find(sub); pos != std::string::npos; pos = s.find(sub, pos + sub.size())) ++n;
  return Value::Int(n);
}

template <bool kPrefix>
R AnyMatch(Args a, const BuiltinContext& c) {
  // A single string is treated as a collection of one, and an array or set gives its members. The
  // type errors below fire only when neither form applied, since an empty array or set leaves its
  // list empty without being wrong.
  std::vector<Value> subjects = a[0].kind() == Kind::kString ? std::vector<Value>{a[0]} : std::vector<Value>{};
  std::vector<Value> patterns = a[1].kind() == Kind::kString ? std::vector<Value>{a[1]} : std::vector<Value>{};
  if (a[0].kind() == Kind::kArray || a[0].kind() == Kind::kSet) subjects = a[0].Elements();
  if (a[1].kind() == Kind::kArray || a[1].kind() == Kind::kSet) patterns = a[1].Elements();
  if (subjects.empty() && a[0].kind() != Kind::kArray && a[0].kind() != Kind::kSet) return base::Fail(TypeError(0, "string, array or set", a[0]));
  if (patterns.empty() && a[1].kind() != Kind::kArray && a[1].kind() != Kind::kSet) return base::Fail(TypeError(1, "string, array or set", a[1]));
  // Every subject against every pattern.
  if (auto st = Spend(static_cast<uint64_t>(std::min<Int128>(static_cast<Int128>(subjects.size()) * patterns.size(), UINT64_MAX)), c); !st) {
    return base::Fail(st.error());
  }
  for (const auto& s : subjects) {
    for (const auto& p : patterns) {
      // Member kinds are checked as each pair is reached, and the first pair that matches returns
      // true.
      if (s.kind() != Kind::kString || p.kind() != Kind::kString) return base::Fail("operands must hold strings");
      if (kPrefix ? s.AsString().starts_with(p.AsString()) : s.AsString().ends_with(p.AsString())) return B(true);
    }
  }
  return B(false);
}

R FormatInt(Args a, const BuiltinContext&) {
  TRY(x, Num(a, 0));
  TRY(base, Int(a, 1));
  if (base != 2 && base != 8 && base != 10 && base != 16) return base::Fail("operand 2 must be one of {2, 8, 10, 16}");
  // A number with a fraction keeps only its integer part, truncated toward zero, so -3.7 becomes
  // -3. It is parsed back from text, so a value beyond int64 still stays whole.
  if (!x.IsIntegral()) {
    // The integer part, as a number of any size.
    TRY(whole, Number::Parse(fmt::format("{:.0f}", std::trunc(x.AsDouble()))));
    x = whole;
  }
  return S(x.IntegerText(static_cast<int>(base)));
}

R SprintfFn(Args a, const BuiltinContext& c) {
  TRY(f, Str(a, 0));
  if (a[1].kind() != Kind::kArray) return base::Fail(TypeError(1, "array", a[1]));
  TRY(out, Sprintf(f, a[1], c.bytes_left));
  return S(std::move(out));
}

// ---- regular expressions (RE2: linear time, no back-references) ----

// Compiled patterns are kept per thread: a shared cache would make every match of every
// request task take one lock.
base::Result<std::shared_ptr<const RE2>> CompileRegex(const std::string& pattern) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
  if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  // A pattern that fails to compile is not cached, so it is compiled again on each call.
  if (!re->ok()) return base::Fail(fmt::format("error parsing regexp: {}", re->error()));
  // Clearing the whole cache at 1000 entries bounds its memory per thread. Patterns already handed
  // out stay alive through their shared_ptr.
  if (cache.size() >= 1000) cache.clear();
  cache.emplace(pattern, re);
  return std::shared_ptr<const RE2>(re);
}

R RegexMatch(Args a, const BuiltinContext&) {
  TRY(p, Str(a, 0));
  TRY(s, Str(a, 1));
  TRY(re, CompileRegex(p));
  return B(RE2::PartialMatch(s, *re));
}

R RegexIsValid(Args a, const BuiltinContext&) {
  // A non-string is reported as not a valid pattern instead of raising a type error.
  if (a[0].kind() != Kind::kString) return B(false);
  return B(CompileRegex(a[0].AsString()).has_value());
}

// A match: the byte ranges of the whole match and of each group; unmatched groups are npos.
using Match = std::vector<std::pair<size_t, size_t>>;

constexpr size_t kNoGroup = std::string::npos;

// Searches s from pos to its end without anchoring and records byte offsets into the whole of s. A
// group that took no part in the match has a null data pointer and becomes (npos, npos).
bool MatchAt(const RE2& re, const std::string& s, size_t pos, Match& out) {
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
  if (!re.Match(s, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) return false;
  out.clear();
  for (const auto& g : m) {
    if (!g.data()) {
      out.emplace_back(kNoGroup, kNoGroup);
    } else {
      auto start = static_cast<size_t>(g.data() - s.data());
      out.emplace_back(start, start + g.size());
    }
  }
  return true;
}

// Gives the width of the code point at pos, or 1 at the end of s, so a search at the end still
// moves forward.
size_t RuneWidth(const std::string& s, size_t pos) { return pos < s.size() ? DecodeRune(s, pos).second : 1; }

// Every match of re in s, at most n (all when n < 0), as Go's regexp finds them: after an empty
// match the search moves on one character, and an empty match right after a match is skipped.
// Each match becomes a value for it and one for each group: ErrBudgetExceeded() when those
// would not fit what is left.
base::Result<std::vector<Match>> FindAll(const RE2& re, const std::string& s, int64_t n, const BuiltinContext& c) {
  std::vector<Match> out;
  uint64_t cost = 0;
  Match m;
  size_t prev_end = kNoGroup;
  // pos may reach s.size(), so an empty match at the very end is found.
  for (size_t pos = 0; pos <= s.size() && (n < 0 || static_cast<int64_t>(out.size()) < n);) {
    if (!MatchAt(re, s, pos, m)) break;
    bool accept = true;
    // Trace for "a*" on "baaac": at 0 the empty match (0,0) is kept and pos moves to 1; at 1,
    // (1,4) is kept and pos becomes 4. At 4 an empty match starts where the last one ended, so it
    // is skipped; at 5, (5,5) is kept.
    if (m[0].second == pos) {
      if (m[0].first == prev_end) accept = false;
      pos += RuneWidth(s, pos);
    } else {
      pos = m[0].second;
    }
    prev_end = m[0].second;
    if (!accept) continue;
    // Each match kept costs one Value per entry of m plus one for the array that holds them, and
    // the cost adds up over all matches.
    cost += (m.size() + 1) * sizeof(Value);
    if (auto st = Fits(cost, c); !st) return base::Fail(st.error());
    out.push_back(m);
  }
  return out;
}

std::string Group(const std::string& s, const std::pair<size_t, size_t>& g) {
  return g.first == kNoGroup ? std::string() : s.substr(g.first, g.second - g.first);
}

R RegexFindN(Args a, const BuiltinContext& c) {
  TRY(p, Str(a, 0));
  TRY(s, Str(a, 1));
  TRY(n, Int(a, 2));
  TRY(re, CompileRegex(p));
  TRY(matches, FindAll(*re, s, n, c));
  std::vector<Value> out;
  for (auto& m : matches) out.push_back(S(Group(s, m[0])));
  return Value::Array(std::move(out));
}

R RegexSubmatch(Args a, const BuiltinContext& c) {
  TRY(p, Str(a, 0));
  TRY(s, Str(a, 1));
  TRY(n, Int(a, 2));
  TRY(re, CompileRegex(p));
  TRY(matches, FindAll(*re, s, n, c));
  std::vector<Value> out;
  for (auto& m : matches) {
    std::vector<Value> groups;
    for (auto& g : m) groups.push_back(S(Group(s, g)));
    out.push_back(Value::Array(std::move(groups)));
  }
  return Value::Array(std::move(out));
}

R RegexSplit(Args a, const BuiltinContext& c) {
  TRY(p, Str(a, 0));
  TRY(s, Str(a, 1));
  TRY(re, CompileRegex(p));
  // A non-empty pattern applied to an empty string gives a single empty piece.
  if (!p.empty() && s.empty()) return Value::Array({S("")});
  TRY(matches, FindAll(*re, s, -1, c));
  std::vector<Value> out;
  size_t beg = 0, end = 0;
  for (const auto& m : matches) {
    end = m[0].first;
    // A match that ends at 0 adds no piece, so an empty match at the start does not produce a
    // leading empty string.
    if (m[0].second != 0) out.push_back(S(s.substr(beg, end - beg)));
    beg = m[0].second;
  }
  // The text after the last match is added unless that match began at the end of s. Splitting
  // "a,b" on "," gives "a" and then "b".
  if (end != s.size()) out.push_back(S(s.substr(beg)));
  return Value::Array(std::move(out));
}

// The replacement for one match, with $1, ${1}, $name and ${name} expanded as Go does: a name
// is as long as it can be, and one that matches nothing gives nothing; $$ is a dollar.
// False once out holds more than max bytes: a template that names a group many times repeats
// it as often.
bool Expand(std::string& out, const std::string& tmpl, const RE2& re, const std::string& s, const Match& m,
            uint64_t max) {
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // The size is checked at every step, so a template that repeats a long group stops early
    // instead of building all of it.
    if (out.size() > max) return false;
    // A lone $ at the end of the template is kept as text.
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out.push_back(tmpl[i]);
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string name;
    size_t next;
    if (tmpl[i + 1] == '{') {
      size_t close = tmpl.find('}', i + 2);
      name = close == std::string::npos ? "" : tmpl.substr(i + 2, close - i - 2);
      // A missing closing brace, an empty name, or a character other than a letter, digit or _
      // keeps the $ as text, and expansion goes on from the next character.
      if (name.empty() || !std::all_of(name.begin(), name.end(), is_name)) {
        out.push_back('$');
        continue;
      }
      next = close;
    } else {
      size_t j = i + 1;
      while (j < tmpl.size() && is_name(tmpl[j])) ++j;
      // A $ followed by no name character is kept as text.
      if (j == i + 1) {
        out.push_back('$');
        continue;
      }
      name = tmpl.substr(i + 1, j - i - 1);
      // next is the last character of the name, so the loop's ++i moves past it.
      next = j - 1;
    }
    i = next;
    size_t index = kNoGroup;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // A name made only of digits is a group number. Fewer than nine digits keeps stoul in range;
      // a longer number names no group.
      if (name.size() < 9) index = static_cast<size_t>(std::stoul(name));
    } else if (auto it = re.NamedCapturingGroups().find(name); it != re.NamedCapturingGroups().end()) {
      index = static_cast<size_t>(it->second);
    }
    // A number or name the pattern lacks adds nothing. So "$1x" names a group "1x" and gives
    // nothing, while "${1}x" gives group 1 followed by x.
    if (index < m.size()) out += Group(s, m[index]);
  }
  return out.size() <= max;
}

// As Go's ReplaceAllString: an empty match right after a match is not replaced.
R RegexReplace(Args a, const BuiltinContext& c) {
  TRY(s, Str(a, 0));
  TRY(p, Str(a, 1));
  TRY(with, Str(a, 2));
  TRY(re, CompileRegex(p));
  std::string out;
  size_t last_end = 0;
  Match m;
  for (size_t pos = 0; pos <= s.size();) {
    if (!MatchAt(*re, s, pos, m)) break;
    // The text between the previous match and this one is copied as it is.
    out.append(s, last_end, m[0].first - last_end);
    // The replacement is written when the match ends past the previous one or starts at 0, so an
    // empty match right where the last one ended is dropped. Replacing "a*" with "-" in "baaac"
    // gives "-b-c-".
    if ((m[0].second > last_end || m[0].first == 0) && !Expand(out, with, *re, s, m, c.bytes_left)) {
      return base::Fail(ErrBudgetExceeded());
    }
    last_end = m[0].second;
    size_t width = RuneWidth(s, pos);
    // Moves to whichever is later, the match's end or one code point past pos, so an empty match
    // still advances.
    pos = pos + width > m[0].second ? pos + width : m[0].second;
  }
  out.append(s, last_end, std::string::npos);
  return S(std::move(out));
}

// ---- glob ----

// Alternatives nest one call deeper each; a pattern nested deeper than this is refused.
constexpr int kMaxGlobNesting = 64;

// Converts glob syntax to RE2 syntax and moves i through glob. Inside braces (depth above 0) it
// stops at the , or } that ends the current alternative, leaving i on that character for the
// caller.
base::Result<std::string> GlobToRegex(std::string_view glob, const std::string& delims, size_t& i, int depth) {
  if (depth > kMaxGlobNesting) return base::Fail("glob: alternatives nested too deeply");
  bool in_alt = depth > 0;
  // A single * or ? must not cross a delimiter; with no delimiters they match any character.
  std::string not_delim = delims.empty() ? "." : "[^" + RE2::QuoteMeta(delims) + "]";
  std::string out;
  while (i < glob.size()) {
    char c = glob[i];
    if (in_alt && (c == ',' || c == '}')) return out;
    ++i;
    switch (c) {
      case '*':
        // A double * crosses delimiters.
        if (i < glob.size() && glob[i] == '*') {
          ++i;
          out += ".*";
        } else {
          out += not_delim + "*";
        }
        break;
      case '?': out += not_delim; break;
      case '\\':
        if (i >= glob.size()) return base::Fail("unexpected end of input");
        out += RE2::QuoteMeta(std::string(1, glob[i++]));
        break;
      case '[': {
        // The search starts at i + 1, so a ] right after [ belongs to the class instead of closing
        // it. The class text goes to RE2 as it is, with a leading ! turned into ^.
        size_t end = glob.find(']', i + 1);
        if (end == std::string_view::npos) return base::Fail("unexpected end of input");
        std::string cls(glob.substr(i, end - i));
        if (!cls.empty() && cls[0] == '!') cls[0] = '^';
        out += "[" + cls + "]";
        i = end + 1;
        break;
      }
      case '{': {
        out += "(?:";
        while (true) {
          // Each alternative is converted one level deeper. A , starts the next alternative and }
          // ends the group, so {a,b*} with delimiter . becomes (?:a|b[^\.]*).
          TRY(alt, GlobToRegex(glob, delims, i, depth + 1));
          out += alt;
          if (i >= glob.size()) return base::Fail("unexpected end of input");
          if (glob[i++] == '}') break;
          out += "|";
        }
        out += ")";
        break;
      }
      default: out += RE2::QuoteMeta(std::string(1, c));
    }
  }
  // Reaching the end while inside braces means a } is missing.
  if (in_alt) return base::Fail("unexpected end of input");
  return out;
}

R GlobMatch(Args a, const BuiltinContext&) {
  TRY(pattern, Str(a, 0));
  std::string delims;
  // A null means the single delimiter ".", and an array gives its strings joined. An empty array
  // gives no delimiters, so * then crosses everything.
  if (a[1].kind() == Kind::kNull) {
    delims = ".";
  } else if (a[1].kind() == Kind::kArray) {
    for (const auto& d : a[1].Elements()) {
      if (d.kind() != Kind::kString) return base::Fail("operand 2 must be array of strings");
      delims += d.AsString();
    }
  } else {
    return base::Fail(TypeError(1, "array or null", a[1]));
  }
  TRY(s, Str(a, 2));
  size_t i = 0;
  TRY(rx, GlobToRegex(pattern, delims, i, 0));
  // (?s) lets . match newlines, and the anchors require the whole string to match.
  TRY(re, CompileRegex("(?s)^" + rx + "$"));
  return B(RE2::FullMatch(s, *re));
}

R GlobQuoteMeta(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  std::string out;
  for (char c : s) {
    // Escapes exactly the characters that GlobToRegex treats as special, so the result matches
    // itself literally.
    if (std::string_view("*?\\[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return S(out);
}

// ---- types ----

template <Kind K>
R IsKind(Args a, const BuiltinContext&) {
  return B(a[0].kind() == K);
}

R TypeName(Args a, const BuiltinContext&) { return S(std::string(KindName(a[0].kind()))); }

R ToNumber(Args a, const BuiltinContext&) {
  switch (a[0].kind()) {
    case Kind::kNull: return Value::Int(0);
    case Kind::kBool: return Value::Int(a[0].AsBool() ? 1 : 0);
    case Kind::kNumber: return a[0];
    case Kind::kString: {
      const auto& s = a[0].AsString();
      // Empty text, a leading + and leading white space are refused before Number::Parse sees
      // them.
      if (s.empty() || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0]))) return base::Fail("invalid number");
      auto n = Number::Parse(s);
      if (!n) return base::Fail(n.error());
      return N(*n);
    }
    default: return base::Fail(TypeError(0, "one of null, boolean, number, string", a[0]));
  }
}

// ---- encodings ----

bool AllFinite(const Value& v) {
  switch (v.kind()) {
    // Integral numbers pass without a double check; only the others are tested for infinity or
    // NaN.
    case Kind::kNumber: return v.AsNumber().IsIntegral() || std::isfinite(v.AsNumber().AsDouble());
    case Kind::kArray:
    case Kind::kSet: return std::all_of(v.Elements().begin(), v.Elements().end(), AllFinite);
    case Kind::kObject:
      return std::all_of(v.Items().begin(), v.Items().end(), [](const Item& it) { return AllFinite(it.first) && AllFinite(it.second); });
    default: return true;
  }
}

R JsonMarshal(Args a, const BuiltinContext& c) {
  // JSON has no text for infinities or NaN.
  if (!AllFinite(a[0])) return base::Fail("json: unsupported value");
  // BoundedText gives nothing when the text would pass bytes_left, and that case is reported as
  // the budget error.
  auto text = BoundedText(a[0], true, c.bytes_left);
  if (!text) return base::Fail(ErrBudgetExceeded());
  return S(std::move(*text));
}

R JsonUnmarshal(Args a, const BuiltinContext& c) {
  TRY(s, Str(a, 0));
  // Every value after the first follows a comma, a colon or an opening bracket, so these bound
  // how many values (keys included) the text can make, each far larger than its text.
  uint64_t values = 1;
  // ["a",1] counts 1, plus 1 for [ and 1 for the comma, giving 3 values.
  for (char ch : s) values += ch == ',' || ch == ':' || ch == '[' || ch == '{';
  if (auto st = Fits(values * sizeof(Value), c); !st) return base::Fail(st.error());
  return ValueFromJson(s);
}

R JsonIsValid(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kString) return B(false);
  return B(ValueFromJson(a[0].AsString()).has_value());
}

// The base64 alphabet and its URL variant, which differs only in its last two characters.
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string B64Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, which are read out from the top as four 6-bit indices into the
  // alphabet.
  while (i + 2 < in.size()) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    i += 3;
  }
  // One leftover byte gives two characters and "==", and two leftover bytes give three characters
  // and "="; without pad these marks are left off.
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i]) << 16);
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

base::Result<std::string> B64Decode(std::string_view text, std::string_view alphabet, bool pad_required) {
  // Line breaks are skipped, as Go's decoder skips them.
  std::string kept;
  for (char c : text) {
    if (c != '\r' && c != '\n') kept.push_back(c);
  }
  std::string_view in = kept;
  // When padding is required, the text without its line breaks must come in whole groups of four.
  if (pad_required && in.size() % 4 != 0) return base::Fail("illegal base64 data");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t n = in.size();
  while (n > 0 && in[n - 1] == '=') --n;
  if (in.size() - n > 2) return base::Fail("illegal base64 data");
  for (size_t i = 0; i < n; ++i) {
    size_t v = alphabet.find(in[i]);
    if (v == std::string_view::npos) return base::Fail("illegal base64 data");
    // acc collects 6 bits per character, and a byte is written whenever 8 bits are held. Leftover
    // bits under 8 at the end are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A last group of a single character holds only 6 bits, less than a byte, so it is refused.
  if (n % 4 == 1) return base::Fail("illegal base64 data");
  return out;
}

R B64Enc(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  return S(B64Encode(s, kB64, true));
}
R B64Dec(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  TRY(d, B64Decode(s, kB64, true));
  return S(d);
}
R B64IsValid(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  return B(B64Decode(s, kB64, true).has_value());
}
R B64UrlEnc(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  return S(B64Encode(s, kB64Url, true));
}
R B64UrlEncNoPad(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  return S(B64Encode(s, kB64Url, false));
}
R B64UrlDec(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  // pad_required is false, so base64url.decode accepts text with or without padding.
  TRY(d, B64Decode(s, kB64Url, false));
  return S(d);
}

R HexEncode(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return S(out);
}

R HexDecode(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  // Each byte takes two hex digits of either case, so an odd length cannot form whole bytes.
  if (s.size() % 2) return base::Fail("odd length hex string");
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return base::Fail("invalid byte in hex string");
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return S(out);
}

R UrlQueryEncode(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  return S(base::QueryEscape(s));
}

R UrlQueryDecode(Args a, const BuiltinContext&) {
  TRY(s, Str(a, 0));
  auto out = base::QueryUnescape(s);
  if (!out) return base::Fail("invalid URL escape");
  return S(*out);
}

// ---- membership ----

R Member2(Args a, const BuiltinContext&) {
  // Tests x in coll: a set is checked by lookup, an array by an equality scan, and an object by
  // its values, not its keys. Any other kind holds nothing, so the answer is false.
  switch (a[1].kind()) {
    case Kind::kSet: return B(a[1].Find(a[0]) != nullptr);
    case Kind::kArray:
      return B(std::find(a[1].Elements().begin(), a[1].Elements().end(), a[0]) != a[1].Elements().end());
    case Kind::kObject:
      for (const auto& [_, v] : a[1].Items()) {
        if (v == a[0]) return B(true);
      }
      return B(false);
    default: return B(false);
  }
}

// Tests k, v in coll: the key must be found. In a set the key is the member itself, so v must also
// equal k.
R Member3(Args a, const BuiltinContext&) {
  if (!a[2].IsCollection()) return B(false);
  const Value* v = a[2].Find(a[0]);
  if (a[2].kind() == Kind::kSet) return B(v && a[0] == a[1]);
  return B(v && *v == a[1]);
}

// walk is a relation: the evaluator enumerates it and never calls this.
R Walk(Args, const BuiltinContext&) { return base::Fail("walk is evaluated as a relation"); }

// print writes nowhere here: policies keep it for debugging, and it never fails.
R Print(Args, const BuiltinContext&) { return B(true); }

// Lists the name, arity and function of each built-in; print is registered with kVariadic instead
// of a count.
const Builtin kBuiltins[] = {
    {"print", kVariadic, Print},
    {"walk", 1, Walk},
    {"equal", 2, Equal},
    {"neq", 2, Neq},
    {"lt", 2, Lt},
    {"lte", 2, Lte},
    {"gt", 2, Gt},
    {"gte", 2, Gte},
    {"plus", 2, Arith<Add>},
    {"minus", 2, Minus},
    {"mul", 2, Arith<Mul>},
    {"div", 2, Arith<Div>},
    {"rem", 2, Arith<Rem>},
    {"abs", 1, Abs},
    {"round", 1, Rounding<std::round>},
    {"ceil", 1, Rounding<std::ceil>},
    {"floor", 1, Rounding<std::floor>},
    {"numbers.range", 2, Range},
    {"numbers.range_step", 3, RangeStep},
    {"and", 2, And},
    {"or", 2, Or},
    {"intersection", 1, Intersection},
    {"union", 1, Union},
    {"count", 1, Count},
    {"sum", 1, SumProduct<false>},
    {"product", 1, SumProduct<true>},
    {"max", 1, MaxMin<true>},
    {"min", 1, MaxMin<false>},
    {"sort", 1, Sort},
    {"array.concat", 2, ArrayConcat},
    {"array.slice", 3, ArraySlice},
    {"array.reverse", 1, ArrayReverse},
    {"object.get", 3, ObjectGet},
    {"object.keys", 1, ObjectKeys},
    {"object.remove", 2, ObjectSelect<false>},
    {"object.filter", 2, ObjectSelect<true>},
    {"object.union", 2, ObjectUnion},
    {"object.union_n", 1, ObjectUnionN},
    {"concat", 2, Concat},
    {"contains", 2, Contains},
    {"startswith", 2, StartsWith},
    {"endswith", 2, EndsWith},
    {"lower", 1, ChangeCase<false>},
    {"upper", 1, ChangeCase<true>},
    {"replace", 3, Replace},
    {"strings.replace_n", 2, ReplaceN},
    {"split", 2, Split},
    {"indexof", 2, IndexOf},
    {"indexof_n", 2, IndexOfN},
    {"substring", 3, Substring},
    {"trim", 2, TrimCutset<3>},
    {"trim_left", 2, TrimCutset<1>},
    {"trim_right", 2, TrimCutset<2>},
    {"trim_prefix", 2, TrimPrefix},
    {"trim_suffix", 2, TrimSuffix},
    {"trim_space", 1, TrimSpace},
    {"strings.reverse", 1, Reverse},
    {"strings.count", 2, StringsCount},
    {"strings.any_prefix_match", 2, AnyMatch<true>},
    {"strings.any_suffix_match", 2, AnyMatch<false>},
    {"format_int", 2, FormatInt},
    {"sprintf", 2, SprintfFn},
    {"regex.match", 2, RegexMatch},
    {"regex.is_valid", 1, RegexIsValid},
    {"regex.find_n", 3, RegexFindN},
    {"regex.find_all_string_submatch_n", 3, RegexSubmatch},
    {"regex.split", 2, RegexSplit},
    {"regex.replace", 3, RegexReplace},
    {"glob.match", 3, GlobMatch},
    {"glob.quote_meta", 1, GlobQuoteMeta},
    {"is_number", 1, IsKind<Kind::kNumber>},
    {"is_string", 1, IsKind<Kind::kString>},
    {"is_boolean", 1, IsKind<Kind::kBool>},
    {"is_array", 1, IsKind<Kind::kArray>},
    {"is_set", 1, IsKind<Kind::kSet>},
    {"is_object", 1, IsKind<Kind::kObject>},
    {"is_null", 1, IsKind<Kind::kNull>},
    {"type_name", 1, TypeName},
    {"to_number", 1, ToNumber},
    {"json.marshal", 1, JsonMarshal},
    {"json.unmarshal", 1, JsonUnmarshal},
    {"json.is_valid", 1, JsonIsValid},
    {"base64.encode", 1, B64Enc},
    {"base64.decode", 1, B64Dec},
    {"base64.is_valid", 1, B64IsValid},
    {"base64url.encode", 1, B64UrlEnc},
    {"base64url.encode_no_pad", 1, B64UrlEncNoPad},
    {"base64url.decode", 1, B64UrlDec},
    {"hex.encode", 1, HexEncode},
    {"hex.decode", 1, HexDecode},
    {"urlquery.encode", 1, UrlQueryEncode},
    {"urlquery.decode", 1, UrlQueryDecode},
    {"internal.member_2", 2, Member2},
    {"internal.member_3", 3, Member3},
};

}  // namespace
}  // namespace builtins

const base::Error& ErrBudgetExceeded() {
  // A single error, built on first use and shared by every caller.
  static const base::Error err = base::Error::New("result would pass the evaluation's bound on built values");
  return err;
}

const base::Error& ErrStepsExceeded() {
  static const base::Error err = base::Error::New("call would pass the evaluation's bound on steps");
  return err;
}

const Builtin* LookupBuiltin(std::string_view name) {
  // The map is built on the first call as a function-local static and is never freed. emplace
  // keeps the first entry for a name, so a name in kBuiltins wins over the same name in the later
  // tables.
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, const Builtin*>();
    for (const auto& b : builtins::kBuiltins) m->emplace(b.name, &b);
    for (const auto& b : builtins::TimeBuiltins()) m->emplace(b.name, &b);
    for (const auto& b : builtins::MoreBuiltins()) m->emplace(b.name, &b);
    return m;
  }();
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second;
}

}  // namespace corvane::rego
