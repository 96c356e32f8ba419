/*
 * Parses and formats durations as Go-style text. Parsing walks the text front to back through
 * helpers that advance a string_view, summing unsigned magnitudes capped at 2^63, so the most
 * negative value fits while a positive total must stay one below. Formatting builds the string
 * back to front, inserting each digit and unit at its start.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/timetext.h"

namespace corvane::base {
namespace {

// 2^63, the magnitude of INT64_MIN and the largest total a negative duration may reach.
constexpr uint64_t kMax = uint64_t{1} << 63;

Error Invalid(std::string_view orig) {
  return MakeError("time: invalid duration " + QuoteTimeInput(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow beyond 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Testing against kMax / 10 before multiplying keeps x * 10 + 9 inside uint64, so the check
    // after the add catches anything above 2^63 without wrapping.
    if (x > kMax / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMax) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes fraction digits; digits that no longer fit are dropped (precision beyond ns).
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // After an overflow the remaining digits are still consumed but change neither x nor scale,
    // which stays 10 to the number of digits kept.
    if (overflow) continue;
    if (x > (kMax - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMax) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  // Any other unit gives 0, which the caller reports as unknown.
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0", after any sign, is the only form allowed without a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return Fail(Invalid(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(Invalid(orig));
    // pre and post record whether digits stood before or after the point: ".5s" and "1.s" parse, a
    // bare "." does not.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return Fail(Invalid(orig));
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    // The unit runs up to the next digit or point, so "1h-5m" yields the unit "h-" and "1 h" the
    // unit " h".
    if (i == 0) return Fail(MakeError("time: missing unit in duration " + QuoteTimeInput(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(u);
    if (unit == 0) {
      return Fail(MakeError("time: unknown unit " + QuoteTimeInput(u) + " in duration " + QuoteTimeInput(orig)));
    }
    if (v > kMax / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // The fraction adds f * unit / scale, truncated: "1.5h" adds 5 * 3600e9 / 10 = 1800e9 to
      // 3600e9, giving 90 minutes.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Fail(Invalid(orig));
    }
    // Both are at most 2^63, so their sum could reach 2^64 and wrap to zero: compare first.
    if (v > kMax - d) return Fail(Invalid(orig));
    d += v;
  }
  // Negating in unsigned arithmetic turns a total of exactly 2^63 into INT64_MIN.
  if (neg) return Duration{static_cast<int64_t>(0 - d)};
  // A positive total must fit int64, so 2^63 itself is refused here.
  if (d > kMax - 1) return Fail(Invalid(orig));
  return Duration{static_cast<int64_t>(d)};
}

namespace {

// Writes v's fraction of prec digits, dropping trailing zeros, in front of out.
uint64_t FormatFraction(std::string& out, uint64_t v, int prec) {
  // Digits are taken lowest first and print turns on at the first non-zero one, dropping trailing
  // zeros; v returns without its prec digits: 1500 with prec 3 writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) out.insert(out.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

void FormatInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

// Below one second a single unit is chosen by size; otherwise seconds get a 9-digit fraction and
// the rest splits into minutes and hours: 90 s writes "30s", then 1 minute gives "1m30s".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned keeps INT64_MIN usable: its magnitude 2^63 fits uint64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FormatFraction(out, u, prec);
    FormatInt(out, u);
  } else {
    out = "s";
    u = FormatFraction(out, u, 9);
    FormatInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      FormatInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        FormatInt(out, u);
      }
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

}  // namespace corvane::base
