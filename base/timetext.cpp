#include "base/timetext.h"

#include <ctime>

#include <fmt/format.h>

namespace corvane::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string FormatRFC3339WithOffset(TimePoint t, int offset_seconds) {
  int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, 1000000000);
  int64_t frac = ns - secs * 1000000000;
  secs += offset_seconds;
  int64_t day_count = FloorDiv(secs, 86400);
  int64_t sod = secs - day_count * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{days{day_count}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                sod / 3600, (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string FormatRFC3339(TimePoint t) { return FormatRFC3339WithOffset(t, 0); }

std::string FormatRFC3339Local(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return FormatRFC3339WithOffset(t, static_cast<int>(tm.tm_gmtoff));
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("cannot parse \"" + std::string(s) + "\" as RFC 3339 time"); };
  size_t pos = 0;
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
        return bad();
      }
      ++pos;
    }
    if (n == 0) return bad();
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
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Beyond ±292 years around 1970 the nanosecond clock cannot hold the instant.
  if (day_count < -106000 || day_count > 106000) return Fail("time \"" + std::string(s) + "\" out of range");
  int64_t secs = day_count * 86400 + h * 3600 + mi * 60 + se - offset;
  return TimePoint{std::chrono::duration_cast<TimePoint::duration>(nanoseconds{secs * 1000000000 + frac})};
}

}  // namespace corvane::base
