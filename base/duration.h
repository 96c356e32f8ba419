// Durations written as text ("30s", "1.5h", "2h45m", "-10m"), as records and settings carry them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

using Duration = std::chrono::nanoseconds;

// Parses an optional sign, then "0" alone or one or more <number>[.<fraction>]<unit> elements
// with the units ns, us, µs, μs, ms, s, m and h. Fractions are cut to whole nanoseconds; a total
// outside the signed 64-bit nanosecond range does not parse.
Result<Duration> ParseDuration(std::string_view text);

// Longer than anything the agent waits for; short enough that a clock's time plus it, plus a
// few more such waits, stays far from the end of the range. Waits and intervals that come from
// settings, tokens or the gateway are cut to it where they are added to something else first.
inline constexpr Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

// t + d, held at the time point's first or last value where the sum would overflow: a
// duration from a setting may be as long as a duration gets, and a deadline or timer must then
// lie in the far future, not wrap round into the past.
template <class C>
std::chrono::time_point<C, Duration> AddSaturating(std::chrono::time_point<C, Duration> t, Duration d) {
  using TP = std::chrono::time_point<C, Duration>;
  typename Duration::rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) return d.count() > 0 ? TP::max() : TP::min();
  return TP(Duration(sum));
}

// The long form naming every unit from the largest present down to seconds (1h0m0s, 1m30s);
// below one second a single unit (50ms, 1.5µs); zero as "0s".
std::string FormatDuration(Duration d);

}  // namespace corvane::base
