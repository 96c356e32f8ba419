// sprintf: Go's fmt.Sprintf, as policies written for other engines expect it. Numbers arrive as
// Go's int, *big.Int or float64, strings as strings, and every other value as its Rego text, so
// "%d" of a boolean prints "%!d(string=true)" there and here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "rego/builtins_internal.h"

namespace corvane::rego {
namespace {

// One argument as a Go formatter would receive it: type chooses which printer handles it, num
// carries numbers, and str carries strings as well as the Rego text of every other kind of value.
struct Arg {
  enum class Type { kInt, kBig, kFloat, kString } type = Type::kString;
  Number num;
  std::string str;

  // The Go type name shown in error forms such as "%!d(string=true)" and in the EXTRA report.
  std::string_view TypeName() const {
    switch (type) {
      case Type::kInt: return "int";
      case Type::kBig: return "*big.Int";
      case Type::kFloat: return "float64";
      case Type::kString: return "string";
    }
    return "string";
  }
};

// A number for which IsInt holds becomes int, one that is only IsIntegral becomes *big.Int, and
// any other number float64; for example 3 is int and 2.5 is float64.
base::Result<Arg> ToArg(const Value& v, uint64_t max_bytes) {
  Arg a;
  if (v.kind() == Kind::kNumber) {
    a.num = v.AsNumber();
    a.type = a.num.IsInt() ? Arg::Type::kInt : a.num.IsIntegral() ? Arg::Type::kBig : Arg::Type::kFloat;
  } else if (v.kind() == Kind::kString) {
    a.str = v.AsString();
  } else {
    // Values other than numbers and strings are rendered within max_bytes, and any failure of that
    // rendering is reported as ErrBudgetExceeded rather than as its own error.
    auto text = BoundedText(v, false, max_bytes);
    if (!text) return base::Fail(ErrBudgetExceeded());
    a.str = std::move(*text);
  }
  return a;
}

// Go refuses widths and precisions beyond a million.
constexpr int kTooLarge = 1000000;

// The flags, width and precision of the verb being printed; Run resets them before each verb and
// before the EXTRA report.
struct Flags {
  bool sharp = false, zero = false, plus = false, minus = false, space = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Walks the format once, appending to out_; the argument index moves forward as verbs and stars
// consume arguments, and any explicit [n] index sets reordered_, which suppresses the EXTRA
// report.
class Printer {
 public:
  Printer(std::string_view format, std::vector<Arg> args, uint64_t max_bytes)
      : f_(format), a_(std::move(args)), max_(max_bytes) {}

  // The text, or nothing once it passed the bound (a width of a million repeated by argument
  // index needs no more than a short format to reach any length).
  std::optional<std::string> Run() {
    size_t end = f_.size();
    size_t arg = 0;
    bool after_index = false;
    // One pass per verb: literal text up to the next '%', then flags, index, width, precision,
    // index and finally the verb.
    for (size_t i = 0; i < end;) {
      // A bad index only spoils the verb it belongs to.
      good_arg_ = true;
      size_t last = i;
      while (i < end && f_[i] != '%') ++i;
      out_.append(f_.substr(last, i - last));
      if (i >= end) break;
      ++i;
      fl_ = Flags{};
      for (; i < end; ++i) {
        char c = f_[i];
        if (c == '#') {
          fl_.sharp = true;
        } else if (c == '0') {
          // A '0' after '-' is ignored, because left justification pads with spaces.
          fl_.zero = !fl_.minus;
        } else if (c == '+') {
          fl_.plus = true;
        } else if (c == '-') {
          fl_.minus = true;
          fl_.zero = false;
        } else if (c == ' ') {
          fl_.space = true;
        } else {
          break;
        }
      }
      // An explicit index may come before a star width, as in "%[2]*d".
      ArgNumber(arg, i, after_index);
      if (i < end && f_[i] == '*') {
        ++i;
        // The width argument must be an int within a million; any other argument is still
        // consumed.
        fl_.wid_present = IntFromArg(arg, fl_.wid);
        if (!fl_.wid_present) out_ += "%!(BADWIDTH)";
        // A negative star width means left justification: "%*d" with -5 and 7 gives "7" followed
        // by four spaces.
        if (fl_.wid < 0) {
          fl_.wid = -fl_.wid;
          fl_.minus = true;
          fl_.zero = false;
        }
        after_index = false;
      } else {
        fl_.wid_present = ParseNum(i, fl_.wid);
        // A numeric width straight after an explicit index leaves that index with nothing to apply
        // to, so the verb reports BADINDEX.
        if (after_index && fl_.wid_present) good_arg_ = false;
      }
      // A '.' that is the last character is not a precision; it is left to become the verb.
      if (i + 1 < end && f_[i] == '.') {
        ++i;
        if (after_index) good_arg_ = false;
        ArgNumber(arg, i, after_index);
        if (i < end && f_[i] == '*') {
          ++i;
          fl_.prec_present = IntFromArg(arg, fl_.prec);
          // A negative star precision counts as no precision and is reported as BADPREC.
          if (fl_.prec < 0) {
            fl_.prec = 0;
            fl_.prec_present = false;
          }
          if (!fl_.prec_present) out_ += "%!(BADPREC)";
          after_index = false;
        } else {
          fl_.prec_present = ParseNum(i, fl_.prec);
          // A '.' with no digits means precision zero, so "%.d" of 0 prints nothing.
          if (!fl_.prec_present) {
            fl_.prec = 0;
            fl_.prec_present = true;
          }
        }
      }
      // An index placed right before the verb is read only when no index was just read for a star.
      if (!after_index) ArgNumber(arg, i, after_index);
      if (i >= end) {
        out_ += "%!(NOVERB)";
        break;
      }
      // The verb is decoded as a whole code point, so a multibyte verb appears intact in the error
      // forms.
      auto [verb, size] = DecodeRune(f_, i);
      i += size;
      // "%%" consumes no argument.
      if (verb == '%') {
        out_.push_back('%');
      } else if (!good_arg_) {
        out_ += "%!";
        AppendUtf8(out_, verb);
        out_ += "(BADINDEX)";
      } else if (arg >= a_.size()) {
        out_ += "%!";
        AppendUtf8(out_, verb);
        out_ += "(MISSING)";
      } else {
        PrintArg(a_[arg++], verb);
      }
      // Checked after each verb so that repeated huge widths stop the walk early instead of at the
      // end.
      if (out_.size() > max_) return std::nullopt;
    }
    // Unused arguments are reported only when no explicit index appeared: sprintf("%d", [1, "a"])
    // gives "1%!(EXTRA string=a)".
    if (!reordered_ && arg < a_.size()) {
      // Cleared so the last verb's width and flags do not shape the extra values.
      fl_ = Flags{};
      out_ += "%!(EXTRA ";
      for (size_t k = arg; k < a_.size(); ++k) {
        if (k > arg) out_ += ", ";
        out_ += a_[k].TypeName();
        out_.push_back('=');
        PrintArg(a_[k], 'v');
      }
      out_.push_back(')');
    }
    if (out_.size() > max_) return std::nullopt;
    return std::move(out_);
  }

 private:
  // Digits at f_[i..]; false (and the rest of the format consumed) when the number is too large.
  bool ParseNum(size_t& i, int& num) {
    // When the value passes a million before another digit, the rest of the format is consumed, so
    // Run then prints "%!(NOVERB)" and stops.
    num = 0;
    bool isnum = false;
    while (i < f_.size() && f_[i] >= '0' && f_[i] <= '9') {
      if (num > kTooLarge) {
        num = 0;
        i = f_.size();
        return false;
      }
      num = num * 10 + (f_[i] - '0');
      isnum = true;
      ++i;
    }
    return isnum;
  }

  // Reads a one-based "[n]" at f_[i]. Malformed brackets skip only the '['; a well-formed index
  // outside 1..a_.size() skips the whole bracket and marks the verb bad. With two arguments,
  // "%[2]d" sets arg to 1.
  void ArgNumber(size_t& arg, size_t& i, bool& after_index) {
    after_index = false;
    if (i >= f_.size() || f_[i] != '[') return;
    reordered_ = true;
    std::string_view rest = f_.substr(i);
    size_t close = rest.find(']');
    // "[]" and any text without a closing bracket land here.
    if (rest.size() < 3 || close == std::string_view::npos) {
      good_arg_ = false;
      i += 1;
      return;
    }
    size_t j = 1;
    int n = 0;
    std::string_view digits = rest.substr(1, close - 1);
    // At most seven digits, so n cannot overflow an int.
    bool ok = !digits.empty() && digits.size() < 8 &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      for (; j < close; ++j) n = n * 10 + (rest[j] - '0');
    }
    i += close + 1;
    if (ok && n >= 1 && static_cast<size_t>(n) <= a_.size()) {
      arg = static_cast<size_t>(n - 1);
      after_index = true;
      return;
    }
    good_arg_ = false;
    // A well-formed but out-of-range index still counts as an index just read.
    after_index = ok;
  }

  // Consumes the argument whatever its type; out stays 0 and the result is false unless it is an
  // int within a million either way.
  bool IntFromArg(size_t& arg, int& out) {
    out = 0;
    if (arg >= a_.size()) return false;
    const Arg& a = a_[arg++];
    if (a.type != Arg::Type::kInt) return false;
    int64_t v = a.num.AsInt();
    if (v > kTooLarge || v < -kTooLarge) return false;
    out = static_cast<int>(v);
    return true;
  }

  // Pads to the width, counted in code points.
  void Pad(std::string_view s) {
    // A width of zero or none leaves the text as it is.
    if (!fl_.wid_present || fl_.wid == 0) {
      out_.append(s);
      return;
    }
    // Counting code points means "é" under width 3 gets two padding characters, not one.
    size_t n = CountUtf8(s);
    size_t w = static_cast<size_t>(fl_.wid);
    std::string pad(n < w ? w - n : 0, fl_.zero ? '0' : ' ');
    if (fl_.minus) {
      out_.append(s);
      out_ += std::string(pad.size(), ' ');
    } else {
      out_ += pad;
      out_.append(s);
    }
  }

  // A *big.Int is shown as "big.Int=" followed by its decimal digits.
  void BadVerb(const Arg& a, uint32_t verb) {
    out_ += "%!";
    AppendUtf8(out_, verb);
    out_.push_back('(');
    if (a.type == Arg::Type::kBig) {
      out_ += "big.Int=" + a.num.ToString() + ")";
      return;
    }
    out_ += a.TypeName();
    out_.push_back('=');
    PrintArg(a, 'v');
    out_.push_back(')');
  }

  void PrintArg(const Arg& a, uint32_t verb) {
    switch (a.type) {
      case Arg::Type::kInt:
      case Arg::Type::kBig: return Integer(a, verb);
      case Arg::Type::kFloat: return Float(a, verb);
      case Arg::Type::kString: return String(a, verb);
    }
  }

  void Integer(const Arg& a, uint32_t verb) {
    int base = 0;
    bool upper = false;
    switch (verb) {
      case 'v':
      case 'd': base = 10; break;
      case 's':
        // Integers beyond 64 bits arrive as *big.Int, which prints its digits for %s too.
        if (a.type != Arg::Type::kBig) return BadVerb(a, verb);
        base = 10;
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        // Verbs of floating-point numbers print an integer as the number it is.
        return Float(a, verb);
      case 'b': base = 2; break;
      case 'o':
      case 'O': base = 8; break;
      case 'x': base = 16; break;
      case 'X': base = 16, upper = true; break;
      case 'c':
      case 'q':
      case 'U':
        if (a.type == Arg::Type::kInt) return Rune(a.num.AsInt(), verb);
        return BadVerb(a, verb);
      default: return BadVerb(a, verb);
    }
    // IntegerText includes a leading '-' for negatives; it is dropped here and put back before any
    // prefix.
    bool negative = a.num.Sign() < 0;
    std::string digits = a.num.IntegerText(base);
    if (negative) digits.erase(0, 1);
    if (upper) {
      for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    int prec = 0;
    if (fl_.prec_present) {
      prec = fl_.prec;
      // Precision zero with a zero value prints only padding, and always as spaces.
      if (prec == 0 && digits == "0") {
        bool zero = fl_.zero;
        fl_.zero = false;
        Pad("");
        fl_.zero = zero;
        return;
      }
    } else if (fl_.zero && !fl_.minus && fl_.wid_present) {
      prec = fl_.wid;
      if (negative || fl_.plus || fl_.space) --prec;
    }
    if (static_cast<int>(digits.size()) < prec) digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    std::string prefix;
    if (fl_.sharp) {
      if (base == 2) prefix = "0b";
      // "%#o" adds a leading 0 only when the digits do not already start with one.
      if (base == 8 && digits[0] != '0') prefix = "0";
      if (base == 16) prefix = upper ? "0X" : "0x";
    }
    // 'O' always prints the "0o" prefix, with or without '#'.
    if (verb == 'O') prefix = "0o";
    std::string sign = negative ? "-" : fl_.plus ? "+" : fl_.space ? " " : "";
    // Zeros are already in the digits, so Pad must not add more in front of the sign and prefix.
    bool zero = fl_.zero;
    fl_.zero = false;
    Pad(sign + prefix + digits);
    fl_.zero = zero;
  }

  // Values outside 0..0x10FFFF print as the replacement character, while %U prints the number
  // itself (negatives as 0) with at least four hex digits: 65 gives "U+0041".
  void Rune(int64_t v, uint32_t verb) {
    uint32_t cp = v < 0 || v > 0x10FFFF ? kReplacementChar : static_cast<uint32_t>(v);
    std::string s;
    if (verb == 'c') {
      AppendUtf8(s, cp);
    } else if (verb == 'U') {
      s = fmt::format("U+{:04X}", v < 0 ? 0 : v);
    } else {
      // Quoted as a character: the double quote needs no escape there, the single one does.
      std::string one;
      AppendUtf8(one, cp);
      std::string q = QuoteString(one);
      // Keeps QuoteString's escapes but drops its surrounding double quotes.
      std::string body = q.substr(1, q.size() - 2);
      if (cp == '"') body = "\"";
      if (cp == '\'') body = "\\'";
      s = "'" + body + "'";
    }
    Pad(s);
  }

  // Shortest digits and decimal exponent: v = 0.d1d2d3... * 10^dp.
  static void Shortest(double v, std::string& digits, int& dp) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e)) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    int exp = 0;
    // from_chars does not accept a leading '+', so the sign of a positive exponent is skipped.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    dp = exp + 1;
  }

  // At least two exponent digits: -5 gives "e-05".
  static std::string ExpText(int exp) {
    return fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }

  // Go's %g with the shortest digits.
  static std::string ShortestG(double v) {
    if (v == 0) return "0";
    std::string digits;
    int dp;
    Shortest(std::fabs(v), digits, dp);
    int nd = static_cast<int>(digits.size());
    int exp = dp - 1;
    std::string out;
    if (exp < -4 || exp >= std::max(6, 0)) {
      out = digits.substr(0, 1);
      if (nd > 1) out += "." + digits.substr(1);
      out += ExpText(exp);
    } else if (dp <= 0) {
      out = "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
    } else if (dp >= nd) {
      out = digits + std::string(static_cast<size_t>(dp - nd), '0');
    } else {
      out = digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
    }
    return v < 0 ? "-" + out : out;
  }

  // %v prints the shortest %g; f, F, e and E default to six decimals; x and X print C's
  // hexadecimal floating-point form.
  void Float(const Arg& a, uint32_t verb) {
    double v = a.num.AsDouble();
    int prec = -1;
    char conv;
    switch (verb) {
      case 'v': conv = 'g'; break;
      case 'g':
      case 'G':
      case 'x':
      case 'X': conv = static_cast<char>(verb); break;
      case 'b': return BadVerb(a, verb);
      case 'f':
      case 'F':
      case 'e':
      case 'E':
        conv = static_cast<char>(verb);
        prec = 6;
        break;
      default: return BadVerb(a, verb);
    }
    // An explicit precision sends %g to snprintf instead of the shortest form, so "%.3g" of 1234.5
    // gives "1.23e+03".
    if (fl_.prec_present) prec = fl_.prec;
    std::string num;
    if ((conv == 'g' || conv == 'G') && prec < 0) {
      num = ShortestG(v);
      if (conv == 'G') {
        for (auto& c : num) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    } else {
      char spec[16];
      char c = conv == 'F' ? 'f' : conv == 'x' ? 'a' : conv == 'X' ? 'A' : conv;
      if (prec < 0) {
        std::snprintf(spec, sizeof spec, "%%%c", c);
      } else {
        std::snprintf(spec, sizeof spec, "%%.%d%c", prec, c);
      }
      // snprintf needs room for its terminating NUL, so the text is measured first and the NUL is
      // cut off afterwards.
      int n = std::snprintf(nullptr, 0, spec, v);
      num.resize(static_cast<size_t>(n) + 1);
      std::snprintf(num.data(), num.size(), spec, v);
      num.resize(static_cast<size_t>(n));
    }
    std::string sign = num[0] == '-' ? "-" : fl_.plus ? "+" : fl_.space ? " " : "";
    if (num[0] == '-') num.erase(0, 1);
    // Zeros go between sign and digits: "%+08.2f" of 3.14159 gives num "3.14" and prints
    // "+0003.14".
    if (!sign.empty() && fl_.zero && fl_.wid_present && fl_.wid > static_cast<int>(num.size() + 1)) {
      out_ += sign;
      out_ += std::string(static_cast<size_t>(fl_.wid) - num.size() - 1, '0');
      out_ += num;
      return;
    }
    Pad(sign + num);
  }

  void String(const Arg& a, uint32_t verb) {
    const std::string& s = a.str;
    switch (verb) {
      case 'v':
      case 's': {
        if (!fl_.prec_present) return Pad(s);
        // The precision counts code points of the input.
        size_t i = 0;
        // The precision counts code points: "%.2s" of "héllo" gives "hé".
        for (int n = 0; i < s.size() && n < fl_.prec; ++n) i += DecodeRune(s, i).second;
        return Pad(std::string_view(s).substr(0, i));
      }
      case 'q': return Pad(QuoteString(s));
      case 'x':
      case 'X': {
        // For x and X the precision counts bytes.
        size_t len = fl_.prec_present ? std::min(s.size(), static_cast<size_t>(fl_.prec)) : s.size();
        std::string hex;
        for (size_t i = 0; i < len; ++i) {
          // With the space flag each byte is separated, and '#' then prefixes every byte: "% #x"
          // of "ab" gives "0x61 0x62".
          if (fl_.space && i > 0) hex.push_back(' ');
          if (fl_.sharp && (fl_.space || i == 0)) hex += verb == 'x' ? "0x" : "0X";
          hex += fmt::format(fmt::runtime(verb == 'x' ? "{:02x}" : "{:02X}"), static_cast<unsigned char>(s[i]));
        }
        return Pad(hex);
      }
      default: return BadVerb(a, verb);
    }
  }

  // A view of the caller's format, which must outlive Run.
  std::string_view f_;
  std::vector<Arg> a_;
  uint64_t max_;
  std::string out_;
  Flags fl_;
  // False once the current verb's index is malformed or misplaced.
  bool good_arg_ = true;
  bool reordered_ = false;
};

}  // namespace

// Builds every argument first, then runs the printer; both stages fail with ErrBudgetExceeded when
// they pass max_bytes.
base::Result<std::string> Sprintf(std::string_view format, const Value& args, uint64_t max_bytes) {
  std::vector<Arg> a;
  a.reserve(args.Elements().size());
  // The arguments' texts are copies: together they stay within the bound too.
  uint64_t arg_bytes = 0;
  for (const auto& v : args.Elements()) {
    // Each argument's text may use only what the earlier ones left: with max_bytes 10 and a first
    // text of 6 bytes, the second is rendered within 4.
    auto arg = ToArg(v, max_bytes - arg_bytes);
    if (!arg) return base::Fail(arg.error());
    arg_bytes += arg->str.size();
    if (arg_bytes > max_bytes) return base::Fail(ErrBudgetExceeded());
    a.push_back(std::move(*arg));
  }
  // The printer's bound applies to the output alone, apart from the copies counted above.
  auto out = Printer(format, std::move(a), max_bytes).Run();
  if (!out) return base::Fail(ErrBudgetExceeded());
  return std::move(*out);
}

}  // namespace corvane::rego
