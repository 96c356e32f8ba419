// Time built-ins. Times are nanoseconds since the Unix epoch in an int64, as the policies'
// other engines keep them; a result that does not fit is undefined rather than wrapped. Zones
// are the system's IANA database (tzdata), read through the date library.
#include <date/tz.h>

#include <array>
#include <cmath>
#include <optional>

#include "rego/builtins_internal.h"

namespace corvane::rego::builtins {
namespace {

// Nanoseconds in a second.
constexpr int64_t kNanos = 1000000000;

// Rounds toward negative infinity where C++ division truncates: FloorDiv(-1, 10) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to a proleptic Gregorian date. Years are shifted to begin in March, so a
// leap day falls at the end of its year, and counted in 400-year eras; DaysFromCivil(1970, 1, 1)
// is 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil: day 0 gives 1970, 1, 1; the month comes out in 1..12.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// 1900 is not a leap year; 2000 is.
bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1..12.
int DaysIn(int m, int64_t y) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Seconds and nanoseconds since the epoch as int64 nanoseconds; false when out of range.
bool ToNanos(Int128 secs, int64_t nsec, int64_t& out) {
  Int128 ns = secs * kNanos + nsec;
  if (ns > INT64_MAX || ns < INT64_MIN) return false;
  out = static_cast<int64_t>(ns);
  return true;
}

// A zone: UTC when tz is null.
struct Zone {
  const date::time_zone* tz = nullptr;

  // Seconds east of UTC in effect at that instant; a lookup that throws counts as offset 0.
  int64_t OffsetAt(int64_t unix_secs) const {
    if (!tz) return 0;
    try {
      return tz->get_info(date::sys_seconds{std::chrono::seconds{unix_secs}}).offset.count();
    } catch (...) {
      return 0;
    }
  }
};

// "" and "UTC" need no database; "Local" is the system's zone; a name that cannot be found, or a
// zone lookup that throws, gives an error naming it.
base::Result<Zone> LoadZone(const std::string& name) {
  if (name.empty() || name == "UTC") return Zone{};
  try {
    if (name == "Local") return Zone{date::current_zone()};
    return Zone{date::locate_zone(name)};
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("unknown time zone {}", name));
  }
}

// A moment broken down in its zone.
struct Civil {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  // The defaults describe 1970-01-01, a weekday 4.
  int weekday = 4;  // 0 Sunday
};

// The zone's offset is looked up at the UTC second and added before splitting into days and time
// of day, so the date is the local one.
Civil Breakdown(int64_t ns, const Zone& zone) {
  Civil c;
  int64_t secs = FloorDiv(ns, kNanos);
  // ns is split so nsec is never negative: ns = -1 gives secs -1 and nsec 999999999. The product
  // is taken in 128 bits because near INT64_MIN secs * kNanos passes the int64 range.
  c.nsec = static_cast<int64_t>(static_cast<Int128>(ns) - static_cast<Int128>(secs) * kNanos);
  int64_t local = secs + zone.OffsetAt(secs);
  int64_t days = FloorDiv(local, 86400);
  int64_t rest = local - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  // days % 7 can be negative, so 7 lifts it, and 4 is added since day 0 is weekday 4: days = -1
  // gives weekday 3.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  return c;
}

// The time argument: nanoseconds, or [nanoseconds] / [nanoseconds, zone name]. The number must
// be an integer that fits in 64 bits.
struct TimeArg {
  int64_t ns = 0;
  Zone zone;
};

// An empty array is a type error; elements past the second are not read; a number that is not an
// integer within 64 bits fails with "timestamp too big".
base::Result<TimeArg> ReadTimeArg(const Value& v, size_t i) {
  TimeArg out;
  const Value* n = &v;
  if (v.kind() == Kind::kArray) {
    const auto& el = v.Elements();
    if (el.empty()) return base::Fail(TypeError(i, "either number (ns) or [number (ns), string (tz)]", v));
    n = &el[0];
    if (el.size() > 1) {
      if (el[1].kind() != Kind::kString) return base::Fail(TypeError(i, "string", el[1]));
      TRY(zone, LoadZone(el[1].AsString()));
      out.zone = zone;
    }
  }
  if (n->kind() != Kind::kNumber) return base::Fail(TypeError(i, "number", *n));
  if (!n->AsNumber().ToInt(&out.ns)) return base::Fail("timestamp too big");
  return out;
}

// now_ns is fixed for the evaluation, so every call within it agrees.
R TimeNow(Args, const BuiltinContext& c) { return Value::Int(c.now_ns); }

R TimeDate(Args a, const BuiltinContext&) {
  TRY(t, ReadTimeArg(a[0], 0));
  Civil c = Breakdown(t.ns, t.zone);
  return Value::Array({Value::Int(c.year), Value::Int(c.month), Value::Int(c.day)});
}

R TimeClock(Args a, const BuiltinContext&) {
  TRY(t, ReadTimeArg(a[0], 0));
  Civil c = Breakdown(t.ns, t.zone);
  return Value::Array({Value::Int(c.hour), Value::Int(c.minute), Value::Int(c.second)});
}

constexpr std::array<std::string_view, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kLongMonths = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

R TimeWeekday(Args a, const BuiltinContext&) {
  TRY(t, ReadTimeArg(a[0], 0));
  return S(std::string(kLongDays[static_cast<size_t>(Breakdown(t.ns, t.zone).weekday)]));
}

// Years, months, days, hours, minutes and seconds between two moments, both seen in the first
// one's zone, the earlier subtracted from the later.
R TimeDiff(Args a, const BuiltinContext&) {
  TRY(t1, ReadTimeArg(a[0], 0));
  TRY(t2, ReadTimeArg(a[1], 1));
  // Only the instants are swapped; the zone used below stays the first argument's.
  if (t1.ns > t2.ns) std::swap(t1.ns, t2.ns);
  Civil c1 = Breakdown(t1.ns, t1.zone), c2 = Breakdown(t2.ns, t1.zone);
  int64_t year = c2.year - c1.year;
  int64_t month = c2.month - c1.month;
  int64_t day = c2.day - c1.day;
  int64_t hour = c2.hour - c1.hour;
  int64_t min = c2.minute - c1.minute;
  int64_t sec = c2.second - c1.second;
  // Each negative field borrows from the next larger one: 10:00:30 to 11:00:10 gives sec -20,
  // which becomes 40 with min 59 and hour 0.
  if (sec < 0) sec += 60, --min;
  if (min < 0) min += 60, --hour;
  if (hour < 0) hour += 24, --day;
  if (day < 0) {
    // The borrowed day count is the length of the earlier moment's month: Jan 31 to Mar 1 in a
    // common year gives day -30 + 31 = 1 and month 1.
    day += DaysIn(c1.month, c1.year);
    --month;
  }
  if (month < 0) month += 12, --year;
  return Value::Array({Value::Int(year), Value::Int(month), Value::Int(day), Value::Int(hour), Value::Int(min),
                       Value::Int(sec)});
}

R TimeAddDate(Args a, const BuiltinContext&) {
  TRY(ns, Int(a, 0));
  TRY(years, Int(a, 1));
  TRY(months, Int(a, 2));
  TRY(days, Int(a, 3));
  // These limits keep the month and day sums below far inside int64; the result's range is checked
  // at the end.
  if (std::abs(years) > 1000000 || std::abs(months) > 12000000 || std::abs(days) > 400000000) {
    return base::Fail("time outside of valid range");
  }
  // Works in UTC; the argument is a plain number of nanoseconds.
  Civil c = Breakdown(ns, Zone{});
  // Months are counted from year 0 so that a total past December or below January carries into the
  // year.
  int64_t m0 = c.year * 12 + (c.month - 1) + years * 12 + months;
  int64_t y = FloorDiv(m0, 12);
  // FloorDiv keeps m in 1..12 for negative totals: m0 = -1 gives year -1 and month 12.
  int64_t m = m0 - y * 12 + 1;
  // A day beyond the month's length rolls over instead of being clamped: Jan 31 plus one month is
  // Feb 1 plus 30 days, which is Mar 3 in a common year.
  Int128 d = DaysFromCivil(y, m, 1) + c.day - 1 + days;
  Int128 secs = d * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  int64_t out;
  if (!ToNanos(secs, c.nsec, out)) return base::Fail("time outside of valid range");
  return Value::Int(out);
}

// ---- durations ----

// As Go's time.ParseDuration, with days (24h), weeks (7d) and years (365d) besides.
R ParseDuration(Args a, const BuiltinContext&) {
  TRY(orig, Str(a, 0));
  std::string_view s = orig;
  auto invalid = [&] { return base::Fail(fmt::format("time: invalid duration \"{}\"", orig)); };
  // 2^63 admits the magnitude of INT64_MIN; positive results must stay at most 2^63 - 1.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without sign, needs no unit; any other number does.
  if (s == "0") return Value::Int(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    // Each component starts with a digit or a point, so "h" or "1h-2m" fail here.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Checked before the multiplication and after the addition, so v never wraps.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[0] - '0');
      if (v > kLimit) return invalid();
      s.remove_prefix(1);
    }
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      // Fraction digits that no longer fit are still consumed but ignored, and scale counts only
      // the kept ones.
      bool overflow = false;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (!overflow) {
          if (f > (kLimit - 1) / 10) {
            overflow = true;
          } else {
            uint64_t y = f * 10 + static_cast<uint64_t>(s[0] - '0');
            if (y > kLimit) {
              overflow = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        s.remove_prefix(1);
      }
      post = fl != s.size();
    }
    // A point alone, as in ".s", has no digits on either side.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return base::Fail(fmt::format("time: missing unit in duration \"{}\"", orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    // The two byte spellings share the multiplier of "us"; anything not listed is an unknown unit.
    uint64_t unit = u == "ns"                                          ? 1
                    : u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs" ? 1000
                    : u == "ms"                                        ? 1000000
                    : u == "s"                                         ? 1000000000ULL
                    : u == "m"                                         ? 60000000000ULL
                    : u == "h"                                         ? 3600000000000ULL
                    : u == "d"                                         ? 86400000000000ULL
                    : u == "w"                                         ? 604800000000000ULL
                    : u == "y"                                         ? 31536000000000000ULL
                                                                       : 0;
    if (unit == 0) return base::Fail(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", u, orig));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is the kept digits times unit / scale: "1.5h" gives f 5 and scale 10, adding
      // 1800e9 to 3600e9 for 5400e9 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negating 2^63 would overflow int64, so that one magnitude maps straight to INT64_MIN.
  if (neg) return Value::Int(d == kLimit ? INT64_MIN : -static_cast<int64_t>(d));
  if (d > kLimit - 1) return invalid();
  return Value::Int(static_cast<int64_t>(d));
}

// ---- layouts ----

// The elements of a layout, written as parts of the reference time Mon Jan 2 15:04:05 MST 2006.
enum Std {
  kNone,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay, kUnderYearDay, kZeroYearDay,
  kHour, kHour12, kZeroHour12,
  kMinute, kZeroMinute,
  kSecond, kZeroSecond,
  kLongYear, kYear,
  kPM, kpm,
  kTZ,
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  // A fraction of 0s requires exactly that many digits; one of 9s makes the fraction optional and
  // of any length.
  kFracSecond0, kFracSecond9,
};

// The literal text before the first element, the element, the count of 0s or 9s for a fraction,
// and the rest of the layout.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int frac_digits = 0;
  std::string_view suffix;
};

bool LowerAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
bool DigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the first element of l: "2006-01-02" gives an empty prefix, kLongYear and "-01-02", whose
// next chunk is prefix "-" with kZeroMonth.
Chunk NextChunk(std::string_view l) {
  auto at = [&](size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  auto chunk = [&](size_t i, Std std, size_t len) { return Chunk{l.substr(0, i), std, 0, l.substr(i + len)}; };
  for (size_t i = 0; i < l.size(); ++i) {
    switch (l[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return chunk(i, kLongMonth, 7);
          // "Jan" followed by a lowercase letter, as in "Janet", stays literal.
          if (!LowerAt(l, i + 3)) return chunk(i, kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return chunk(i, kLongWeekDay, 6);
          if (!LowerAt(l, i + 3)) return chunk(i, kWeekDay, 3);
        }
        if (at(i, "MST")) return chunk(i, kTZ, 3);
        break;
      case '0':
        // "01" through "06" map in order to month, day, 12-hour hour, minute, second and two-digit
        // year.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return chunk(i, k0x[l[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return chunk(i, kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return chunk(i, kHour, 2);
        // Reached only after "15" fails, so any other '1' is the month and any other '2' (below)
        // the day.
        return chunk(i, kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return chunk(i, kLongYear, 4);
        return chunk(i, kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // The underscore stays in the literal prefix and the four digits are the year.
          if (at(i, "_2006")) return Chunk{l.substr(0, i + 1), kLongYear, 0, l.substr(i + 5)};
          return chunk(i, kUnderDay, 2);
        }
        if (at(i, "__2")) return chunk(i, kUnderYearDay, 3);
        break;
      case '3': return chunk(i, kHour12, 1);
      case '4': return chunk(i, kMinute, 1);
      case '5': return chunk(i, kSecond, 1);
      case 'P':
        if (at(i, "PM")) return chunk(i, kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return chunk(i, kpm, 2);
        break;
      case '-':
        // Longer forms are tried first, since "-0700" begins "-070000".
        if (at(i, "-070000")) return chunk(i, kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return chunk(i, kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return chunk(i, kNumTZ, 5);
        if (at(i, "-07:00")) return chunk(i, kNumColonTZ, 6);
        if (at(i, "-07")) return chunk(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return chunk(i, kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return chunk(i, kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return chunk(i, kISO8601TZ, 5);
        if (at(i, "Z07:00")) return chunk(i, kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return chunk(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of one digit kind not followed by another digit: ".000" gives kFracSecond0 with 3
        // digits, while ".0001" stays literal.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          if (!DigitAt(l, j)) {
            Chunk c{l.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9, static_cast<int>(j - i - 1), l.substr(j)};
            return c;
          }
        }
        break;
      default: break;
    }
  }
  // No element left: the whole rest is literal.
  return Chunk{l, kNone, 0, {}};
}

// Thrown by the helpers below and caught once in ParseLayout, where it becomes "cannot parse".
struct ParseFail {};

// One or two digits (exactly two when fixed).
int GetNum(std::string_view& v, bool fixed) {
  if (!DigitAt(v, 0)) throw ParseFail{};
  if (!DigitAt(v, 1)) {
    if (fixed) throw ParseFail{};
    int n = v[0] - '0';
    v.remove_prefix(1);
    return n;
  }
  int n = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return n;
}

// Up to three digits for a day of the year; fixed demands all three.
int GetNum3(std::string_view& v, bool fixed) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && DigitAt(v, i); ++i) n = n * 10 + (v[i] - '0');
  if (i == 0 || (fixed && i != 3)) throw ParseFail{};
  v.remove_prefix(i);
  return n;
}

template <size_t N>
int Lookup(const std::array<std::string_view, N>& names, std::string_view& v) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view n = names[i];
    if (v.size() >= n.size()) {
      bool eq = true;
      for (size_t k = 0; k < n.size() && eq; ++k) eq = std::tolower(static_cast<unsigned char>(v[k])) == std::tolower(static_cast<unsigned char>(n[k]));
      if (eq) {
        v.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
  }
  throw ParseFail{};
}

// Fails on an empty text, a non-digit, or once the value passes 1e9 before another digit, which
// bounds its size.
int64_t Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw ParseFail{};
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || n > 1000000000) throw ParseFail{};
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

// v[0] is the separator and digits 1..nbytes-1 are read, then scaled to nine places: ".5" with
// nbytes 2 gives 500000000.
int64_t ParseNanos(std::string_view v, size_t nbytes) {
  if (v.empty() || (v[0] != '.' && v[0] != ',')) throw ParseFail{};
  // At most nine digits are read; the caller still consumes any beyond.
  if (nbytes > 10) nbytes = 10;
  int64_t ns = 0;
  for (size_t i = 1; i < nbytes; ++i) {
    if (!DigitAt(v, i)) throw ParseFail{};
    ns = ns * 10 + (v[i] - '0');
  }
  for (size_t i = nbytes; i < 10; ++i) ns *= 10;
  return ns;
}

// The length of a zone abbreviation at the start of v, or 0.
size_t ZoneNameLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.size() >= 4 && (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST")) return 4;
  if (v.substr(0, 3) == "GMT") {
    if (v.size() > 3 && (v[3] == '+' || v[3] == '-')) {
      size_t i = 4;
      while (DigitAt(v, i)) ++i;
      // "GMT+" with no digits is only "GMT", leaving the sign in the value.
      if (i == 4) return 3;
      return i;
    }
    return 3;
  }
  size_t upper = 0;
  while (upper < v.size() && upper < 6 && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    case 4: return v[3] == 'T' || v.substr(0, 4) == "WITA" ? 4 : 0;
    case 5: return v[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// Go's time.Parse with UTC as the default zone; nanoseconds since the epoch.
base::Result<int64_t> ParseLayout(std::string_view layout, std::string_view value) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("parsing time \"{}\" as \"{}\": {}", value, layout, why));
  };
  int64_t year = 0;
  // -1 marks a month, day or day of year not given in the value.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  bool am = false, pm = false, utc = false;
  std::optional<int64_t> zone_offset;  // seconds east; none without a zone in the text
  std::string_view l = layout, v = value;
  try {
    while (true) {
      Chunk c = NextChunk(l);
      // Literal text: spaces match runs of spaces.
      std::string_view p = c.prefix;
      while (!p.empty()) {
        if (p[0] == ' ') {
          if (!v.empty() && v[0] != ' ') throw ParseFail{};
          while (!p.empty() && p[0] == ' ') p.remove_prefix(1);
          while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
          continue;
        }
        if (v.empty() || v[0] != p[0]) throw ParseFail{};
        p.remove_prefix(1);
        v.remove_prefix(1);
      }
      // The layout is used up; any value left over is an error.
      if (c.std == kNone) {
        if (!v.empty()) return fail("extra text");
        break;
      }
      // The layout advances first so the seconds case can look at the element that follows.
      l = c.suffix;
      std::string_view range;
      switch (c.std) {
        case kYear: {
          if (v.size() < 2) throw ParseFail{};
          year = Atoi(v.substr(0, 2));
          v.remove_prefix(2);
          // Two-digit years 69..99 are 19xx and 00..68 are 20xx: "68" gives 2068, "69" gives 1969.
          year += year >= 69 ? 1900 : 2000;
          break;
        }
        case kLongYear:
          // The first character must be a digit, which keeps Atoi from taking a sign here.
          if (v.size() < 4 || !DigitAt(v, 0)) throw ParseFail{};
          year = Atoi(v.substr(0, 4));
          v.remove_prefix(4);
          break;
        case kMonth: month = Lookup(kShortMonths, v) + 1; break;
        case kLongMonth: month = Lookup(kLongMonths, v) + 1; break;
        case kNumMonth:
        case kZeroMonth:
          month = GetNum(v, c.std == kZeroMonth);
          // Range errors are held until after the switch so they report which field was out of
          // range rather than "cannot parse".
          if (month <= 0 || month > 12) range = "month";
          break;
        // The weekday must match a name but does not affect the result.
        case kWeekDay: Lookup(kShortDays, v); break;
        case kLongWeekDay: Lookup(kLongDays, v); break;
        case kDay:
        case kUnderDay:
        case kZeroDay:
          if (c.std == kUnderDay && !v.empty() && v[0] == ' ') v.remove_prefix(1);
          day = GetNum(v, c.std == kZeroDay);
          break;
        case kUnderYearDay:
        case kZeroYearDay:
          // "__2" accepts up to two spaces of padding.
          for (int i = 0; i < 2; ++i) {
            if (c.std == kUnderYearDay && !v.empty() && v[0] == ' ') v.remove_prefix(1);
          }
          yday = GetNum3(v, c.std == kZeroYearDay);
          break;
        case kHour:
          hour = GetNum(v, false);
          if (hour >= 24) range = "hour";
          break;
        case kHour12:
        case kZeroHour12:
          hour = GetNum(v, c.std == kZeroHour12);
          // Zero is accepted; only values above 12 are refused.
          if (hour > 12) range = "hour";
          break;
        case kMinute:
        case kZeroMinute:
          min = GetNum(v, c.std == kZeroMinute);
          if (min >= 60) range = "minute";
          break;
        case kSecond:
        case kZeroSecond: {
          sec = GetNum(v, c.std == kZeroSecond);
          if (sec >= 60) {
            range = "second";
            break;
          }
          // A fraction after the seconds is read even when the layout has none.
          if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && DigitAt(v, 1)) {
            // When the layout's next element is a fraction, that element reads it; otherwise
            // "15:04:05" still takes "10:00:00.25" whole.
            Std next = NextChunk(l).std;
            if (next == kFracSecond0 || next == kFracSecond9) break;
            size_t n = 2;
            while (DigitAt(v, n)) ++n;
            nsec = ParseNanos(v, n);
            v.remove_prefix(n);
          }
          break;
        }
        case kPM:
        case kpm: {
          if (v.size() < 2) throw ParseFail{};
          std::string_view ap = v.substr(0, 2);
          v.remove_prefix(2);
          // The case of AM or PM must match the layout's element.
          if (ap == (c.std == kPM ? "PM" : "pm")) {
            pm = true;
          } else if (ap == (c.std == kPM ? "AM" : "am")) {
            am = true;
          } else {
            throw ParseFail{};
          }
          break;
        }
        case kISO8601TZ:
        case kISO8601ShortTZ:
        case kISO8601ColonTZ:
        case kISO8601SecondsTZ:
        case kISO8601ColonSecondsTZ:
          // The ISO forms take "Z" as UTC; anything else is read as a numeric offset.
          if (!v.empty() && v[0] == 'Z') {
            v.remove_prefix(1);
            utc = true;
            break;
          }
          [[fallthrough]];
        case kNumTZ:
        case kNumShortTZ:
        case kNumColonTZ:
        case kNumSecondsTz:
        case kNumColonSecondsTZ: {
          std::string_view sign, hh, mm, ss = "00";
          if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
            if (v.size() < 6 || v[3] != ':') throw ParseFail{};
            sign = v.substr(0, 1), hh = v.substr(1, 2), mm = v.substr(4, 2);
            v.remove_prefix(6);
          } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
            if (v.size() < 3) throw ParseFail{};
            sign = v.substr(0, 1), hh = v.substr(1, 2), mm = "00";
            v.remove_prefix(3);
          } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
            if (v.size() < 9 || v[3] != ':' || v[6] != ':') throw ParseFail{};
            sign = v.substr(0, 1), hh = v.substr(1, 2), mm = v.substr(4, 2), ss = v.substr(7, 2);
            v.remove_prefix(9);
          } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
            if (v.size() < 7) throw ParseFail{};
            sign = v.substr(0, 1), hh = v.substr(1, 2), mm = v.substr(3, 2), ss = v.substr(5, 2);
            v.remove_prefix(7);
          } else {
            if (v.size() < 5) throw ParseFail{};
            sign = v.substr(0, 1), hh = v.substr(1, 2), mm = v.substr(3, 2);
            v.remove_prefix(5);
          }
          // Each part must be exactly two digits.
          int h = GetNum(hh, true), m = GetNum(mm, true), s = GetNum(ss, true);
          if (h > 24) range = "time zone offset hour";
          if (m > 60) range = "time zone offset minute";
          if (s > 60) range = "time zone offset second";
          // "-07:30" gives -(7 * 60 + 30) * 60 = -27000 seconds.
          zone_offset = (h * 60 + m) * 60 + s;
          if (sign == "-") {
            zone_offset = -*zone_offset;
          } else if (sign != "+") {
            throw ParseFail{};
          }
          break;
        }
        case kTZ: {
          if (v.substr(0, 3) == "UTC") {
            v.remove_prefix(3);
            utc = true;
            break;
          }
          size_t n = ZoneNameLength(v);
          if (n == 0) throw ParseFail{};
          std::string_view name = v.substr(0, n);
          v.remove_prefix(n);
          // An abbreviation says nothing certain about the offset, except GMT+h.
          zone_offset = name.size() > 3 && name.substr(0, 3) == "GMT" ? Atoi(name.substr(3)) * 3600 : 0;
          break;
        }
        case kFracSecond0: {
          // The separator plus the fixed digits: ".000" needs four characters.
          size_t nd = 1 + static_cast<size_t>(c.frac_digits);
          if (v.size() < nd) throw ParseFail{};
          nsec = ParseNanos(v, nd);
          v.remove_prefix(nd);
          break;
        }
        case kFracSecond9: {
          // No fraction in the value is allowed and leaves nsec at 0.
          if (v.size() < 2 || (v[0] != '.' && v[0] != ',') || !DigitAt(v, 1)) break;
          size_t i = 0;
          while (DigitAt(v, i + 1)) ++i;
          nsec = ParseNanos(v, 1 + i);
          v.remove_prefix(1 + i);
          break;
        }
        case kNone: break;
      }
      if (!range.empty()) return fail(fmt::format("{} out of range", range));
    }
  } catch (const ParseFail&) {
    return fail("cannot parse");
  }
  // 12 AM becomes 0 and 1 PM 13; 12 PM stays 12.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    int m = 0, d = 0;
    if (IsLeap(year)) {
      // In a leap year day 60 is Feb 29, and later days move down one so the common-year table
      // applies.
      if (yday == 31 + 29) {
        m = 2, d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return fail("day-of-year out of range");
    if (m == 0) {
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      // A first guess at the month that is at most one short: day 60 of a common year guesses 2,
      // and since 59 < 60 it becomes March 1. Day 100 gives April 10.
      m = (yday - 1) / 31 + 1;
      if (kBefore[m] < yday) ++m;
      d = yday - kBefore[m - 1];
    }
    // A month or day also given in the value must agree with the day of the year.
    if (month >= 0 && month != m) return fail("day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return fail("day-of-year does not match day");
    day = d;
  } else {
    // Missing month and day default to 1; a missing year stays 0.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Checked against the month's real length, so Feb 30 fails.
  if (day < 1 || day > DaysIn(month, year)) return fail("day out of range");
  Int128 secs = static_cast<Int128>(DaysFromCivil(year, month, day)) * 86400 + hour * 3600 + min * 60 + sec;
  // Subtracting the offset gives UTC; "Z" and "UTC" ignore any offset.
  if (!utc && zone_offset) secs -= *zone_offset;
  int64_t out;
  if (!ToNanos(secs, nsec, out)) return base::Fail("time outside of valid range");
  return out;
}

R ParseNs(Args a, const BuiltinContext&) {
  TRY(layout, Str(a, 0));
  TRY(value, Str(a, 1));
  TRY(ns, ParseLayout(layout, value));
  return Value::Int(ns);
}

R ParseRfc3339(Args a, const BuiltinContext&) {
  TRY(value, Str(a, 0));
  // The RFC 3339 layout, with 'T' between date and time and "Z07:00" accepting "Z" or a colon
  // offset.
  TRY(ns, ParseLayout("2006-01-02T15:04:05Z07:00", value));
  return Value::Int(ns);
}

// Names and arity checked by the evaluator before each function runs, so the functions index their
// arguments without testing the count.
const Builtin kTime[] = {
    {"time.now_ns", 0, TimeNow},
    {"time.parse_rfc3339_ns", 1, ParseRfc3339},
    {"time.parse_ns", 2, ParseNs},
    {"time.parse_duration_ns", 1, ParseDuration},
    {"time.date", 1, TimeDate},
    {"time.clock", 1, TimeClock},
    {"time.weekday", 1, TimeWeekday},
    {"time.diff", 2, TimeDiff},
    {"time.add_date", 4, TimeAddDate},
};

}  // namespace

std::span<const Builtin> TimeBuiltins() { return kTime; }

}  // namespace corvane::rego::builtins
