/*
 * Converts between Time values and RFC 3339 text with plain 64-bit day arithmetic. To format, the
 * code shifts the instant by the zone offset, splits its Unix seconds into a day count and a
 * second of the day, and turns the day count into year, month and day with CivilFromDays. To
 * parse, the num and lit lambdas share one cursor and walk the text, the fields are range-checked,
 * and DaysFromCivil maps the date back to a day count before the offset is subtracted.
 * QuoteTimeInput makes the escaped copy of the input that parse errors show.
 */
#include "base/timetext.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace corvane::base {
namespace {

// Rounds toward negative infinity, so FloorDiv(-1, 146097) is -1 where plain division gives 0;
// negative day counts must land in the earlier 400-year era.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian calendar over the whole 64-bit range of days since 1970-01-01
// (std::chrono::year stops at ±32767).
Civil CivilFromDays(int64_t z) {
  // Counts days from a March-based origin, so a leap day is the last day of its shifted year. For
  // z = 0 the steps give era 4, doe 135080, yoe 369, doy 306 and mp 10, which yields 1970-01-01.
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;                                      // [0, 146096]
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a March-based year, so they belong to the next civil year.
  return {yoe + era * 400 + (m <= 2), m, d};
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Inverse of CivilFromDays. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080, so the result is 0.
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Expects m in 1..12. ParseRFC3339 checks the month before it calls this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// Bytes below 0x20 or from 0x80 up become \x and two lowercase hex digits, so a tab is written as
// \x09.
std::string QuoteTimeInput(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// Division truncates toward zero, so -90 seconds gives -1 minute. A nonzero offset under a minute
// still prints "+00:00", not "Z".
std::string FormatRFC3339WithOffset(Time t, int offset_seconds) {
  // Offsets are whole minutes in the text; less than a minute is no offset at all.
  int off_minutes = offset_seconds / 60;
  Time local = t.Add(std::chrono::seconds{offset_seconds});
  int64_t secs = local.Unix();
  // Remainder first: the day count times 86400 leaves the range at the far ends.
  int64_t sod = secs % 86400;
  int64_t day_count = secs / 86400;
  if (sod < 0) {
    sod += 86400;
    --day_count;
  }
  Civil c = CivilFromDays(day_count);
  // A negative year gets a minus sign and still at least four digits.
  std::string out = c.year < 0 ? fmt::format("-{:04d}", -c.year) : fmt::format("{:04d}", c.year);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, sod / 3600, (sod / 60) % 60, sod % 60);
  if (int32_t frac = local.Nanosecond(); frac != 0) {
    // A frac of 500000000 pads to "500000000" and trims to ".5".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = off_minutes < 0 ? -off_minutes : off_minutes;
    out += fmt::format("{}{:02d}:{:02d}", off_minutes < 0 ? '-' : '+', off / 60, off % 60);
  }
  return out;
}

std::string FormatRFC3339(Time t) { return FormatRFC3339WithOffset(t, 0); }

std::string FormatRFC3339Local(Time t) {
  // The zone's offset at that instant; outside time_t's range the offset of the nearest end.
  std::time_t tt = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  // If the conversion fails, the time is written in UTC with "Z".
  if (localtime_r(&tt, &tm) == nullptr) return FormatRFC3339WithOffset(t, 0);
  return FormatRFC3339WithOffset(t, static_cast<int>(tm.tm_gmtoff));
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("cannot parse " + QuoteTimeInput(s) + " as RFC 3339 time"); };
  size_t pos = 0;
  // Reads exactly n digits and moves pos only on success. No sign is accepted, so years run 0000
  // to 9999.
  auto num = [&](size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto lit = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d) || !lit('T') || !num(2, h) ||
      !lit(':') || !num(2, mi) || !lit(':') || !num(2, se)) {
    return bad();
  }
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      } else {
        // A tenth fraction digit fails instead of being rounded.
        return bad();
      }
      ++pos;
    }
    if (n == 0) return bad();
    // Scales to nanoseconds, so ".5" becomes 500000000.
    for (int i = n; i < 9; ++i) frac *= 10;
  }
  int offset = 0;
  if (lit('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  // Rejects trailing text such as "Zx".
  if (pos != s.size()) return bad();
  // Rejects second 60 and hour 24. Feb 29 passes only in a leap year.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > DaysIn(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || se > 59) {
    return bad();
  }
  int64_t day_count = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Subtracting the offset gives UTC: 14:00:00+02:00 becomes 12:00 UTC.
  return Time::FromUnix(day_count * 86400 + h * 3600 + mi * 60 + se - offset, frac);
}

}  // namespace corvane::base
