/*
 * Implements Rego values and numbers. A Value is a kind tag plus, for strings and composites, a
 * shared immutable Rep that holds the text, the sorted set or array elements, or the key-sorted
 * object items, together with a cached nesting depth. A Number is held as int64, double, GMP
 * integer or exact decimal; arithmetic tries int64 first, then exact GMP integers bounded by
 * kMaxNumberBits, then doubles. Compare orders by kind rank and then by content, charging work to
 * a per-thread meter. A strict JSON reader, two text writers and UTF-8 helpers build on these, and
 * the reader stops when StackExhausted reports that the stack reserve is reached.
 */
#include "rego/value.h"

#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <gmpxx.h>

#include "rego/stack.h"

namespace corvane::rego {

// Only the field that matches the value's kind is filled. depth is computed once by DepthOf at
// construction, and Depth() reports 0 for strings.
struct Value::Rep {
  std::string str;
  std::vector<Value> elems;
  std::vector<Item> items;
  uint32_t depth = 0;
};

namespace {

// Accessors return these by reference when a value has no Rep or has another kind, so callers get
// an empty container without allocating.
const std::string kEmptyString;
const std::vector<Value> kNoElems;
const std::vector<Item> kNoItems;

// The order of kinds used by Compare and FindKey; undefined sorts first.
int Rank(Kind k) {
  switch (k) {
    case Kind::kUndefined: return 0;
    case Kind::kNull: return 1;
    case Kind::kBool: return 2;
    case Kind::kNumber: return 3;
    case Kind::kString: return 4;
    case Kind::kArray: return 5;
    case Kind::kObject: return 6;
    case Kind::kSet: return 7;
  }
  return 0;
}

// As JSON encoders of other policy engines write strings: HTML-significant characters and the
// line separators escaped, ill-formed UTF-8 as U+FFFD.
void WriteJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [cp, len] = DecodeRune(s, i);
      if (cp == 0x2028 || cp == 0x2029) {
        out += fmt::format("\\u{:04x}", cp);
      } else if (cp == kReplacementChar && len == 1) {
        out += "\\ufffd";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<':
      case '>':
      case '&': out += fmt::format("\\u{:04x}", c); break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [cp, len] = DecodeRune(s, i);
      if (cp == kReplacementChar && len == 1) {
        out += fmt::format("\\x{:02x}", c);
      } else if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Controls without a short escape and DEL 0x7F become \x escapes, for example 0x7F as
        // \x7f.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v into out; false as soon as out holds more than max bytes.
bool Write(std::string& out, const Value& v, bool json, size_t max) {
  // Recursive writer. json chooses JSON text (strings through WriteJsonString, sets as arrays, ","
  // as separator); otherwise strings go through QuoteString, sets print in braces and an empty set
  // prints as set(). Every nested call is checked, so a value too large for max stops as soon as
  // one part passes it, although out may overrun by up to one element.
  switch (v.kind()) {
    case Kind::kUndefined: out += "undefined"; break;
    case Kind::kNull: out += "null"; break;
    case Kind::kBool: out += v.AsBool() ? "true" : "false"; break;
    case Kind::kNumber: out += v.AsNumber().ToString(); break;
    case Kind::kString:
      if (json) {
        WriteJsonString(out, v.AsString());
      } else {
        out += QuoteString(v.AsString());
      }
      break;
    case Kind::kArray:
    case Kind::kSet: {
      bool set = v.kind() == Kind::kSet && !json;
      if (set && v.Elements().empty()) {
        out += "set()";
        break;
      }
      out.push_back(set ? '{' : '[');
      bool first = true;
      for (const Value& e : v.Elements()) {
        if (!first) out += json ? "," : ", ";
        first = false;
        if (!Write(out, e, json, max)) return false;
      }
      out.push_back(set ? '}' : ']');
      break;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.Items()) {
        if (!first) out += json ? "," : ", ";
        first = false;
        // For example the key [1, "a"] is first written as [1,"a"] and then quoted as one JSON
        // string.
        if (json && k.kind() != Kind::kString) {
          // JSON keys are texts: other keys are written as their own text.
          std::string key;
          if (!Write(key, k, true, max)) return false;
          WriteJsonString(out, key);
        } else if (!Write(out, k, json, max)) {
          return false;
        }
        out += json ? ":" : ": ";
        if (!Write(out, e, json, max)) return false;
      }
      out.push_back('}');
      break;
    }
  }
  // ToString and ToJson pass npos, so only BoundedText can get false here.
  return out.size() <= max;
}

}  // namespace

// ---- numbers ----

struct BigInt {
  // For kBig only v is set; for kDecimal, v stays zero and q and text hold the value.
  mpz_class v;
  // A decimal's exact value and its text as written.
  mpq_class q;
  std::string text;
};

// Conversions that work on Number's tag_, i_, d_ and big_.
struct NumberOps {
  // An integer that fits in a long is stored inline in i_, so each integer value has one form and
  // ToInt succeeds for it.
  static Number Big(mpz_class v) {
    Number n;
    if (mpz_fits_slong_p(v.get_mpz_t())) {
      n.i_ = mpz_get_si(v.get_mpz_t());
      return n;
    }
    n.tag_ = Number::Tag::kBig;
    n.big_ = std::make_shared<const BigInt>(BigInt{std::move(v)});
    return n;
  }
  static mpz_class ToMpz(const Number& n) {
    if (n.tag_ == Number::Tag::kBig) return n.big_->v;
    mpz_class out;
    mpz_set_si(out.get_mpz_t(), n.i_);
    return out;
  }
  // d_ keeps the nearest double for AsDouble, and big_ keeps the exact rational for comparisons
  // and the text for ToString.
  static Number Decimal(mpq_class q, double nearest, std::string text) {
    Number n;
    n.tag_ = Number::Tag::kDecimal;
    n.d_ = nearest;
    n.big_ = std::make_shared<const BigInt>(BigInt{mpz_class(), std::move(q), std::move(text)});
    return n;
  }
  // The exact value a number denotes; a double denotes its shortest decimal text, the one that
  // reads back as it, so 0.1 is one tenth.
  static mpq_class ToMpq(const Number& n);
  static bool IsBig(const Number& n) { return n.tag_ == Number::Tag::kBig; }
  static const mpz_class& BigRef(const Number& n) { return n.big_->v; }
  // Exact comparison of an integral number with a finite double.
  static int CompareIntegralDouble(const Number& a, double d) {
    if (a.tag_ == Number::Tag::kInt) {
      // 80-bit long double holds every int64 and every double exactly.
      auto x = static_cast<long double>(a.i_);
      auto y = static_cast<long double>(d);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    // mpz_cmp_d compares the big integer with the double exactly.
    int c = mpz_cmp_d(a.big_->v.get_mpz_t(), d);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
};

namespace {

// Refuses integers wider than kMaxNumberBits bits, then normalises through Big.
base::Result<Number> Checked(mpz_class v) {
  if (mpz_sizeinbase(v.get_mpz_t(), 2) > kMaxNumberBits) return base::Fail("number too large");
  return NumberOps::Big(std::move(v));
}


// Splits a JSON number into sign, digits (without the point) and the power of ten they are
// scaled by; false when the text is not a number.
bool SplitDecimal(std::string_view t, bool& neg, std::string& digits, int64_t& exp10) {
  // Example: "-1.50e1" gives neg, digits "150", two fraction digits and exponent 1, so exp10 is
  // -1. A leading '+', "1." and ".5" are accepted here, which is why the JSON reader checks the
  // grammar before calling Parse.
  size_t i = 0;
  neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  digits.assign(t.substr(int_start, i - int_start));
  int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t fs = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    digits.append(t.substr(fs, i - fs));
    frac = static_cast<int64_t>(i - fs);
  }
  // Text with no digits at all, such as "." or "-e5", is not a number.
  if (digits.empty()) return false;
  int64_t e = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) eneg = t[i++] == '-';
    size_t es = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Exponents beyond any sensible size saturate; the size check refuses them later.
      if (e < 1000000000) e = e * 10 + (t[i] - '0');
      ++i;
    }
    if (es == i) return false;
    if (eneg) e = -e;
  }
  if (i != t.size()) return false;
  exp10 = e - frac;
  return true;
}

// Strips the zeros around the digits of a split decimal, moving trailing ones into the exponent.
void NormalizeDecimal(std::string& digits, int64_t& exp10) {
  // Example: digits "00120" with exp10 -1 end as "12" with exp10 0. All-zero digits become empty
  // with exponent 0, which callers read as zero; leading zeros are dropped without changing the
  // exponent.
  size_t nz = digits.find_last_not_of('0');
  if (nz == std::string::npos) {
    digits.clear();
    exp10 = 0;
    return;
  }
  exp10 += static_cast<int64_t>(digits.size() - nz - 1);
  digits.resize(nz + 1);
  digits.erase(0, digits.find_first_not_of('0'));
}

// The shortest text of a finite double, split and normalised.
void ShortestDecimal(double d, bool& neg, std::string& digits, int64_t& exp10) {
  // std::to_chars without a format gives the shortest text that reads back as d, so 0.1 gives
  // digits "1" and exp10 -1, and 1e22 comes out as "1e+22", which SplitDecimal accepts.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  SplitDecimal(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), neg, digits, exp10);
  NormalizeDecimal(digits, exp10);
}

// Whether d's shortest text is the normalised decimal given.
bool SameDecimal(double d, bool neg, const std::string& digits, int64_t exp10) {
  bool dneg;
  std::string ddigits;
  int64_t dexp;
  ShortestDecimal(d, dneg, ddigits, dexp);
  return dneg == neg && ddigits == digits && dexp == exp10;
}

// Builds digits × 10^exp10 as a canonical rational; for example "15" with -1 gives 3/2.
mpq_class DecimalValue(bool neg, const std::string& digits, int64_t exp10) {
  mpz_class num(digits.empty() ? "0" : digits, 10);
  if (neg) num = -num;
  mpz_class scale;
  mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(exp10 < 0 ? -exp10 : exp10));
  mpq_class q = exp10 < 0 ? mpq_class(num, scale) : mpq_class(num * scale);
  q.canonicalize();
  return q;
}

}  // namespace

Number Number::Float(double v) {
  Number n;
  // A whole double is that integer, exactly: every number has one form, and a large result
  // prints as the digits it holds.
  if (std::isfinite(v) && std::trunc(v) == v) {
    // 9.2e18 is below 2^63, so the cast cannot overflow; larger whole doubles go through GMP, and
    // -0.0 becomes the integer 0.
    if (std::fabs(v) < 9.2e18) {
      n.i_ = static_cast<int64_t>(v);
      return n;
    }
    return NumberOps::Big(mpz_class(v));
  }
  n.tag_ = Tag::kFloat;
  n.d_ = v;
  return n;
}

// NaN and infinities are refused here, which is how arithmetic reports them.
base::Result<Number> FloatNumber(double v) {
  if (!std::isfinite(v)) return base::Fail("number out of range");
  return Number::Float(v);
}

// Tries the forms in turn: a plain int64, then (after splitting and normalising) an exact integer
// when the exponent is not negative, then a double whose shortest text matches the digits, and
// otherwise an exact decimal. For example "1e2" fails from_chars at the 'e' and becomes the
// integer 100, and "0.1" becomes a double.
base::Result<Number> Number::Parse(std::string_view text) {
  if (text.empty()) return base::Fail("empty number");
  int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && p == text.data() + text.size()) return Int(i);
  bool neg;
  std::string digits;
  int64_t exp10;
  if (!SplitDecimal(text, neg, digits, exp10)) return base::Fail(fmt::format("invalid number {}", text));
  // Trailing zeros of the digits move into the exponent, so "1.50e1" is seen as 15.
  NormalizeDecimal(digits, exp10);
  if (digits.empty()) return Int(0);
  if (exp10 >= 0) {
    // An integer: exact, unless it is too large to hold.
    if (static_cast<double>(digits.size()) + static_cast<double>(exp10) > static_cast<double>(kMaxNumberBits) * 0.30103) {
      return base::Fail(fmt::format("number {} is out of range", text));
    }
    mpz_class v(digits, 10);
    if (exp10 > 0) {
      mpz_class scale;
      mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(exp10));
      v *= scale;
    }
    if (neg) v = -v;
    return Checked(std::move(v));
  }
  std::string s(text);
  // The plus sign is dropped so that the text kept by a decimal has none.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double d = std::strtod(s.c_str(), nullptr);
  if (std::isfinite(d) && d != 0 && SameDecimal(d, neg, digits, exp10)) return Float(d);
  // More digits than a double keeps, or beyond its range either way: the exact value, so that
  // comparisons and order follow what the text says.
  if (static_cast<double>(digits.size()) - static_cast<double>(exp10) > static_cast<double>(kMaxNumberBits) * 0.30103) {
    return base::Fail(fmt::format("number {} is out of range", text));
  }
  // Clamped so that AsDouble stays finite even when the text lies beyond the double range.
  if (!std::isfinite(d)) d = neg ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
  return NumberOps::Decimal(DecimalValue(neg, digits, exp10), d, std::move(s));
}

// Computes the decimal text × mult × 10^exp10. With truncate the result rounds toward zero to an
// integer; without it, the result is an exact integer when the division is exact and the nearest
// double otherwise.
base::Result<Number> ScaledDecimal(std::string_view text, uint64_t mult, int exp10, bool truncate) {
  bool neg;
  std::string digits;
  int64_t e;
  if (!SplitDecimal(text, neg, digits, e)) return base::Fail(fmt::format("invalid number {}", text));
  e += exp10;
  NormalizeDecimal(digits, e);
  if (digits.empty()) return Number::Int(0);
  // Below one when truncated, or far below the smallest double: however many zeros lead.
  auto magnitude = static_cast<int64_t>(digits.size() + std::to_string(mult).size()) + e;
  if (e < 0 && magnitude <= (truncate ? 0 : -400)) return Number::Int(0);
  // |e| counts in both directions because 10^|e| is built either way.
  if (static_cast<double>(digits.size()) + std::fabs(static_cast<double>(e)) > static_cast<double>(kMaxNumberBits) * 0.30103) {
    return base::Fail(fmt::format("number {} is out of range", text));
  }
  mpz_class num(digits, 10);
  num *= mpz_class(std::to_string(mult), 10);
  if (neg) num = -num;
  mpz_class scale;
  mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(e < 0 ? -e : e));
  if (e >= 0) return Checked(num * scale);
  if (truncate) {
    mpz_class q;
    mpz_tdiv_q(q.get_mpz_t(), num.get_mpz_t(), scale.get_mpz_t());
    return Checked(std::move(q));
  }
  // Only an exact quotient stays an integer; 15 over 10 falls through to a double.
  if (mpz_divisible_p(num.get_mpz_t(), scale.get_mpz_t())) {
    mpz_class q;
    mpz_divexact(q.get_mpz_t(), num.get_mpz_t(), scale.get_mpz_t());
    return Checked(std::move(q));
  }
  // strtod rounds to the nearest double; GMP's own conversion truncates.
  std::string text_form = num.get_str(10) + "e" + std::to_string(e);
  return FloatNumber(std::strtod(text_form.c_str(), nullptr));
}

// kFloat goes through its shortest text, so the double 0.1 becomes exactly 1/10 and compares equal
// to a decimal written as 0.1.
mpq_class NumberOps::ToMpq(const Number& n) {
  switch (n.tag_) {
    case Number::Tag::kDecimal: return n.big_->q;
    case Number::Tag::kFloat: {
      bool neg;
      std::string digits;
      int64_t exp10;
      ShortestDecimal(n.d_, neg, digits, exp10);
      return DecimalValue(neg, digits, exp10);
    }
    default: return mpq_class(ToMpz(n));
  }
}

double Number::AsDouble() const {
  switch (tag_) {
    case Tag::kInt: return static_cast<double>(i_);
    case Tag::kFloat:
    case Tag::kDecimal: return d_;
    case Tag::kBig: return big_->v.get_d();
  }
  return 0;
}

// Only the inline int form succeeds. Whole doubles below 9.2e18 are stored in that form by Float,
// and Big keeps big integers that fit in it inline as well.
bool Number::ToInt(int64_t* out) const {
  if (tag_ == Tag::kInt) {
    *out = i_;
    return true;
  }
  return false;
}

int Number::Sign() const {
  switch (tag_) {
    case Tag::kInt: return i_ < 0 ? -1 : (i_ > 0 ? 1 : 0);
    case Tag::kFloat: return d_ < 0 ? -1 : (d_ > 0 ? 1 : 0);
    case Tag::kBig: return sgn(big_->v);
    case Tag::kDecimal: return sgn(big_->q);
  }
  return 0;
}

// Uses fast paths when both numbers have the same plain form. A decimal on either side compares as
// exact rationals, a double against an integer compares exactly through CompareIntegralDouble, and
// everything else goes through GMP.
int Number::Compare(const Number& o) const {
  if (tag_ == Tag::kInt && o.tag_ == Tag::kInt) return i_ < o.i_ ? -1 : (i_ > o.i_ ? 1 : 0);
  if (tag_ == Tag::kFloat && o.tag_ == Tag::kFloat) return d_ < o.d_ ? -1 : (d_ > o.d_ ? 1 : 0);
  if (tag_ == Tag::kDecimal || o.tag_ == Tag::kDecimal) {
    int c = cmp(NumberOps::ToMpq(*this), NumberOps::ToMpq(o));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (tag_ == Tag::kFloat) return -NumberOps::CompareIntegralDouble(o, d_);
  if (o.tag_ == Tag::kFloat) return NumberOps::CompareIntegralDouble(*this, o.d_);
  int c = cmp(NumberOps::ToMpz(*this), NumberOps::ToMpz(o));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A decimal prints the text it was parsed from, and a double prints through fmt's shortest form.
std::string Number::ToString() const {
  switch (tag_) {
    case Tag::kInt: return std::to_string(i_);
    case Tag::kFloat: return fmt::format("{}", d_);
    case Tag::kBig: return big_->v.get_str(10);
    case Tag::kDecimal: return big_->text;
  }
  return "0";
}

// Empty for a number that is not integral.
std::string Number::IntegerText(int base) const {
  if (!IsIntegral()) return "";
  return NumberOps::ToMpz(*this).get_str(base);
}

namespace {

enum class Op { kAdd, kSub, kMul };

// Tries int64 with builtin overflow checks first. On overflow, or with a big operand, it switches
// to GMP, and with any non-integral operand it uses doubles, whose NaN or infinite results
// FloatNumber refuses.
base::Result<Number> Arith(const Number& a, const Number& b, Op op) {
  if (a.IsInt() && b.IsInt()) {
    int64_t r;
    bool overflow = op == Op::kAdd   ? __builtin_add_overflow(a.AsInt(), b.AsInt(), &r)
                    : op == Op::kSub ? __builtin_sub_overflow(a.AsInt(), b.AsInt(), &r)
                                     : __builtin_mul_overflow(a.AsInt(), b.AsInt(), &r);
    if (!overflow) return Number::Int(r);
  }
  if (a.IsIntegral() && b.IsIntegral()) {
    mpz_class x = NumberOps::ToMpz(a), y = NumberOps::ToMpz(b);
    // A product has at least (bits of x + bits of y - 1) bits. When that sum exceeds
    // kMaxNumberBits + 1, Checked would refuse the result anyway, so the huge product is never
    // computed.
    if (op == Op::kMul && mpz_sizeinbase(x.get_mpz_t(), 2) + mpz_sizeinbase(y.get_mpz_t(), 2) > kMaxNumberBits + 1) {
      return base::Fail("number too large");
    }
    mpz_class r = op == Op::kAdd ? mpz_class(x + y) : op == Op::kSub ? mpz_class(x - y) : mpz_class(x * y);
    return Checked(std::move(r));
  }
  double x = a.AsDouble(), y = b.AsDouble();
  return FloatNumber(op == Op::kAdd ? x + y : op == Op::kSub ? x - y : x * y);
}

}  // namespace

base::Result<Number> Add(const Number& a, const Number& b) { return Arith(a, b, Op::kAdd); }
base::Result<Number> Sub(const Number& a, const Number& b) { return Arith(a, b, Op::kSub); }
base::Result<Number> Mul(const Number& a, const Number& b) { return Arith(a, b, Op::kMul); }

// Computed as 0 - a, so negating INT64_MIN moves to GMP instead of overflowing.
base::Result<Number> Neg(const Number& a) { return Sub(Number::Int(0), a); }

base::Result<Number> Div(const Number& a, const Number& b) {
  if (b.Sign() == 0) return base::Fail("divide by zero");
  // The int fast path is taken only for exact quotients and excludes -1, because INT64_MIN / -1
  // overflows. Other cases go to GMP or, like 7 / 2, give the double 3.5.
  if (a.IsInt() && b.IsInt() && b.AsInt() != -1 && a.AsInt() % b.AsInt() == 0) return Number::Int(a.AsInt() / b.AsInt());
  if (a.IsIntegral() && b.IsIntegral()) {
    mpz_class x = NumberOps::ToMpz(a), y = NumberOps::ToMpz(b);
    if (mpz_divisible_p(x.get_mpz_t(), y.get_mpz_t())) {
      mpz_class q;
      mpz_divexact(q.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
      return Checked(std::move(q));
    }
  }
  return FloatNumber(a.AsDouble() / b.AsDouble());
}

// A truncated remainder whose sign follows the dividend, in both the int and GMP paths: -7 % 3 is
// -1.
base::Result<Number> Rem(const Number& a, const Number& b) {
  if (!a.IsIntegral() || !b.IsIntegral()) return base::Fail("modulo on floating-point number");
  if (b.Sign() == 0) return base::Fail("modulo by zero");
  if (a.IsInt() && b.IsInt()) {
    // Any x % -1 is 0; the shortcut keeps INT64_MIN % -1 from being computed.
    if (b.AsInt() == -1) return Number::Int(0);
    return Number::Int(a.AsInt() % b.AsInt());
  }
  mpz_class r;
  mpz_tdiv_r(r.get_mpz_t(), NumberOps::ToMpz(a).get_mpz_t(), NumberOps::ToMpz(b).get_mpz_t());
  return Checked(std::move(r));
}

// ---- values ----

Value Value::Null() {
  Value v;
  v.kind_ = Kind::kNull;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Num(Number n) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.n_ = n;
  return v;
}

// Strings and composites keep their contents in one immutable Rep shared through shared_ptr.
Value Value::WithRep(Kind kind, Rep rep) {
  Value v;
  v.kind_ = kind;
  v.rep_ = std::make_shared<const Rep>(std::move(rep));
  return v;
}

Value Value::String(std::string s) { return WithRep(Kind::kString, Rep{std::move(s), {}, {}}); }

namespace {

// One more than the deepest element, with scalars and strings counting 0: [1] has depth 1 and
// [[1]] has depth 2.
uint32_t DepthOf(const std::vector<Value>& elems) {
  uint32_t d = 0;
  for (const auto& e : elems) d = std::max(d, e.Depth());
  return d + 1;
}

uint32_t DepthOf(const std::vector<Item>& items) {
  uint32_t d = 0;
  for (const auto& [k, v] : items) d = std::max({d, k.Depth(), v.Depth()});
  return d + 1;
}

}  // namespace

Value Value::Array(std::vector<Value> elems) {
  uint32_t depth = DepthOf(elems);
  return WithRep(Kind::kArray, Rep{{}, std::move(elems), {}, depth});
}

// Sorted and free of duplicates, so Find can binary search and equal sets compare equal position
// by position.
Value Value::Set(std::vector<Value> elems) {
  std::sort(elems.begin(), elems.end());
  elems.erase(std::unique(elems.begin(), elems.end()), elems.end());
  uint32_t depth = DepthOf(elems);
  return WithRep(Kind::kSet, Rep{{}, std::move(elems), {}, depth});
}

Value Value::Object(std::vector<Item> items) {
  // The stable sort keeps equal keys in input order, so the loop below keeps the last one given:
  // {a: 1, a: 2} becomes {a: 2}.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.first < b.first; });
  // Keep the last of repeated keys.
  std::vector<Item> out;
  out.reserve(items.size());
  for (auto& it : items) {
    if (!out.empty() && out.back().first == it.first) {
      out.back() = std::move(it);
    } else {
      out.push_back(std::move(it));
    }
  }
  uint32_t depth = DepthOf(out);
  return WithRep(Kind::kObject, Rep{{}, {}, std::move(out), depth});
}

const std::string& Value::AsString() const { return rep_ && kind_ == Kind::kString ? rep_->str : kEmptyString; }
const std::vector<Value>& Value::Elements() const {
  return rep_ && (kind_ == Kind::kArray || kind_ == Kind::kSet) ? rep_->elems : kNoElems;
}
const std::vector<Item>& Value::Items() const { return rep_ && kind_ == Kind::kObject ? rep_->items : kNoItems; }

uint32_t Value::Depth() const { return rep_ && kind_ != Kind::kString ? rep_->depth : 0; }

// A string counts code points, with each ill-formed byte counted as one.
size_t Value::Size() const {
  switch (kind_) {
    case Kind::kString: return CountUtf8(AsString());
    case Kind::kArray:
    case Kind::kSet: return Elements().size();
    case Kind::kObject: return Items().size();
    default: return 0;
  }
}

// Binary search with a plain string_view, so no Value has to be built for the key.
const Value* Value::FindKey(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  const auto& items = Items();
  // Strings sort after every scalar kind and before every composite one.
  auto it = std::lower_bound(items.begin(), items.end(), key, [](const Item& a, std::string_view k) {
    if (a.first.kind() != Kind::kString) return Rank(a.first.kind()) < Rank(Kind::kString);
    return a.first.AsString() < k;
  });
  if (it != items.end() && it->first.kind() == Kind::kString && it->first.AsString() == key) return &it->second;
  return nullptr;
}

// Objects and sets are binary searched. An array index must be in the inline int form, and
// negative or out-of-range indexes give null, as do other kinds.
const Value* Value::Find(const Value& key) const {
  switch (kind_) {
    case Kind::kObject: {
      const auto& items = Items();
      auto it = std::lower_bound(items.begin(), items.end(), key,
                                 [](const Item& a, const Value& k) { return a.first < k; });
      if (it != items.end() && it->first == key) return &it->second;
      return nullptr;
    }
    case Kind::kArray: {
      int64_t i;
      if (key.kind() != Kind::kNumber || !key.AsNumber().ToInt(&i)) return nullptr;
      const auto& elems = Elements();
      if (i < 0 || static_cast<size_t>(i) >= elems.size()) return nullptr;
      return &elems[static_cast<size_t>(i)];
    }
    case Kind::kSet: {
      const auto& elems = Elements();
      auto it = std::lower_bound(elems.begin(), elems.end(), key);
      if (it != elems.end() && *it == key) return &*it;
      return nullptr;
    }
    default: return nullptr;
  }
}

namespace {

// The per-thread budget of comparison work; null means comparisons are not metered.
thread_local uint64_t* compare_meter = nullptr;

// Deducts units, or throws CompareWorkExceeded and leaves the budget unchanged when fewer than
// units remain.
void Draw(uint64_t units) {
  if (uint64_t* left = compare_meter) {
    if (*left < units) throw CompareWorkExceeded{};
    *left -= units;
  }
}

}  // namespace

// Returns the previous meter so that the caller can put it back.
uint64_t* SetCompareMeter(uint64_t* units_left) { return std::exchange(compare_meter, units_left); }

int Value::Compare(const Value& o) const {
  // Different kinds order by Rank alone.
  if (kind_ != o.kind_) return Rank(kind_) < Rank(o.kind_) ? -1 : 1;
  switch (kind_) {
    case Kind::kUndefined:
    case Kind::kNull: return 0;
    case Kind::kBool: return b_ == o.b_ ? 0 : (b_ ? 1 : -1);
    case Kind::kNumber: return n_.Compare(o.n_);
    case Kind::kString: {
      // The same Rep is equal without looking at its contents.
      if (rep_ == o.rep_) return 0;
      const std::string& a = AsString();
      const std::string& b = o.AsString();
      // Short texts, the usual case, cost nothing worth counting.
      if (a.size() >= 256 && b.size() >= 256) Draw(std::min(a.size(), b.size()) / 64);
      int c = a.compare(b);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::kArray:
    case Kind::kSet: {
      if (rep_ == o.rep_) return 0;
      const auto& a = Elements();
      const auto& b = o.Elements();
      size_t i = 0;
      int c = 0;
      for (; i < a.size() && i < b.size() && c == 0; ++i) c = a[i].Compare(b[i]);
      // Charges the number of positions looked at; nested comparisons have already charged their
      // own work. A shorter sequence that is equal as far as it goes sorts first.
      Draw(i);
      if (c != 0) return c;
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    case Kind::kObject: {
      if (rep_ == o.rep_) return 0;
      const auto& a = Items();
      const auto& b = o.Items();
      size_t i = 0;
      int c = 0;
      for (; i < a.size() && i < b.size() && c == 0; ++i) {
        c = a[i].first.Compare(b[i].first);
        if (c == 0) c = a[i].second.Compare(b[i].second);
      }
      Draw(i);
      if (c != 0) return c;
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
  }
  return 0;
}

std::string Value::ToString() const {
  std::string out;
  Write(out, *this, false, std::string::npos);
  return out;
}

std::string Value::ToJson() const {
  std::string out;
  Write(out, *this, true, std::string::npos);
  return out;
}

// Fails once the text would exceed max_bytes, without building the rest of it.
base::Result<std::string> BoundedText(const Value& v, bool json, size_t max_bytes) {
  std::string out;
  if (!Write(out, v, json, max_bytes)) return base::Fail(fmt::format("text of the value is longer than {} bytes", max_bytes));
  return out;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kUndefined: return "undefined";
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kSet: return "set";
    case Kind::kObject: return "object";
  }
  return "undefined";
}

namespace {

// JSON nested deeper than this is refused: reading it would recurse too far.
constexpr int kMaxJsonDepth = 512;

// A strict JSON reader (RFC 8259) that keeps integers exact and never throws.
class JsonReader {
 public:
  // The text must outlive the reader, which keeps only a view of it.
  explicit JsonReader(std::string_view text) : s_(text) {}

  // Reads exactly one value and allows only whitespace after it. The error gives the first
  // recorded problem and the offset where reading stopped.
  base::Result<Value> Read() {
    Value v;
    if (!ReadValue(0, v)) return base::Fail(fmt::format("invalid JSON: {} at offset {}", err_, pos_));
    SkipSpace();
    if (pos_ != s_.size()) return base::Fail(fmt::format("invalid JSON: unexpected text after the value at offset {}", pos_));
    return v;
  }

 private:
  // Keeps the first message only, so the innermost cause survives as callers unwind and return
  // false.
  bool Error(std::string what) {
    if (err_.empty()) err_ = std::move(what);
    return false;
  }
  // Only the four whitespace characters JSON allows are skipped.
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Reached after dispatching on the first letter, so text such as "nul" fails here as an invalid
  // literal.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Error("invalid literal");
    pos_ += word.size();
    return true;
  }

  // depth counts the containers that hold this value, starting at 0 for the top. The stack check
  // follows the depth check, so on a small stack even allowed depths can end in an error.
  bool ReadValue(int depth, Value& out) {
    if (depth > kMaxJsonDepth) return Error(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
    if (StackExhausted()) return Error("nested too deeply for the available stack");
    SkipSpace();
    if (pos_ >= s_.size()) return Error("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case 'n': out = Value::Null(); return Literal("null");
      case 't': out = Value::Bool(true); return Literal("true");
      case 'f': out = Value::Bool(false); return Literal("false");
      case '"': {
        std::string str;
        if (!ReadString(str)) return false;
        out = Value::String(std::move(str));
        return true;
      }
      case '[': {
        ++pos_;
        std::vector<Value> elems;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          out = Value::Array({});
          return true;
        }
        while (true) {
          Value e;
          if (!ReadValue(depth + 1, e)) return false;
          elems.push_back(std::move(e));
          SkipSpace();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            break;
          }
          return Error("expected , or ]");
        }
        out = Value::Array(std::move(elems));
        return true;
      }
      case '{': {
        ++pos_;
        std::vector<Item> items;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          out = Value::Object({});
          return true;
        }
        while (true) {
          SkipSpace();
          if (pos_ >= s_.size() || s_[pos_] != '"') return Error("expected a string key");
          std::string key;
          if (!ReadString(key)) return false;
          SkipSpace();
          if (pos_ >= s_.size() || s_[pos_] != ':') return Error("expected :");
          ++pos_;
          Value v;
          if (!ReadValue(depth + 1, v)) return false;
          items.emplace_back(Value::String(std::move(key)), std::move(v));
          SkipSpace();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            break;
          }
          return Error("expected , or }");
        }
        out = Value::Object(std::move(items));
        return true;
      }
      // Anything else is tried as a number, and ReadNumber reports "invalid character" when it
      // does not start like one.
      default: return ReadNumber(out);
    }
  }

  // Checks the JSON number grammar before Parse sees the text: an optional minus, one 0 or a run
  // of digits, and a fraction and exponent that each need digits. So "+1", ".5" and "1." are
  // refused, and "01" reads 0 and then fails in Read on the trailing "1". Range errors from Parse
  // become reader errors.
  bool ReadNumber(Value& out) {
    size_t start = pos_;
    auto digits = [&] {
      size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - d;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Error("invalid character");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Error("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Error("invalid number");
    }
    auto n = Number::Parse(s_.substr(start, pos_ - start));
    if (!n) return Error(n.error().Message());
    out = Value::Num(*n);
    return true;
  }

  // Called with pos_ on the opening quote. Raw control bytes are refused, bytes from 0x80 up are
  // decoded and encoded again so that ill-formed ones become U+FFFD, and escapes go to
  // DecodeEscape.
  bool ReadString(std::string& out) {
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) return Error("unterminated string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Error("control character in string");
      if (c >= 0x80) {
        auto [cp, len] = DecodeRune(s_, pos_);
        AppendUtf8(out, cp);
        pos_ += len;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (!DecodeEscape(s_, pos_, out)) return Error("invalid escape");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

base::Result<Value> ValueFromJson(std::string_view text) { return JsonReader(text).Read(); }

namespace {

// Reads exactly four hex digits of either case and advances pos; fails when fewer than four bytes
// remain.
bool Hex4(std::string_view s, size_t& pos, uint32_t& v) {
  if (pos + 4 > s.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    char h = s[pos++];
    v <<= 4;
    if (h >= '0' && h <= '9') {
      v |= static_cast<uint32_t>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      v |= static_cast<uint32_t>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      v |= static_cast<uint32_t>(h - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool DecodeEscape(std::string_view s, size_t& pos, std::string& out) {
  if (pos >= s.size()) return false;
  switch (s[pos++]) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return false;
  }
  uint32_t cp;
  if (!Hex4(s, pos, cp)) return false;
  // A surrogate pair joins into one code point; a lone surrogate becomes U+FFFD.
  if (cp >= 0xD800 && cp < 0xDC00 && s.substr(pos, 2) == "\\u") {
    size_t save = pos + 2;
    uint32_t lo;
    if (Hex4(s, save, lo) && lo >= 0xDC00 && lo < 0xE000) {
      pos = save;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
  }
  AppendUtf8(out, cp);
  return true;
}

// Returns the code point and its byte length; i must be inside s. Any problem (a bad lead byte, a
// truncated or broken sequence) gives U+FFFD with length 1, so callers resume at the next byte.
// For example E2 80 A8 gives 0x2028 with length 3.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len;
  uint32_t cp, min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  if (i + len > s.size()) return {kReplacementChar, 1};
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {kReplacementChar, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF are ill-formed.
  if (cp < min || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) return {kReplacementChar, 1};
  return {cp, len};
}

std::vector<uint32_t> DecodeUtf8(std::string_view s) {
  std::vector<uint32_t> out;
  // s.size() is an upper bound, since each code point takes at least one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    out.push_back(cp);
    i += len;
  }
  return out;
}

size_t CountUtf8(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    // ASCII bytes skip the decoder.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s, i).second;
    }
  }
  return n;
}

void AppendUtf8(std::string& out, uint32_t cp) { base::AppendUtf8(out, cp); }

}  // namespace corvane::rego
