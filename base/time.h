// Instants as records, tokens and peers carry them: every time from year 1 to year 9999 and
// well beyond, to the nanosecond. The clock's own time point (nanoseconds in 64 bits) covers
// only about 1678 to 2262, so a record time or a token expiry is held as whole seconds plus
// nanoseconds instead.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <type_traits>

namespace corvane::base {

class Time {
 public:
  using ClockPoint = std::chrono::system_clock::time_point;

  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kZeroUnix = -62135596800;

  // The zero time: the first instant of year 1, UTC. It stands for a time never set.
  constexpr Time() = default;
  // Every clock reading fits, so this converts implicitly.
  Time(ClockPoint t);  // NOLINT(google-explicit-constructor)
  // The same for time points of coarser units (seconds, milliseconds ...).
  template <class Rep, class Period>
    requires(!std::is_same_v<std::chrono::duration<Rep, Period>, ClockPoint::duration>)
  Time(std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<Rep, Period>> t)  // NOLINT
      : Time(FromCount(static_cast<int64_t>(t.time_since_epoch().count()), Period::num, Period::den)) {}

  // sec seconds and nsec nanoseconds after the Unix epoch; nsec may be outside [0, 1e9) and
  // is carried into the seconds. Saturates at the ends of the range instead of overflowing.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  // count units of num/den seconds after the epoch.
  static Time FromCount(int64_t count, int64_t num, int64_t den);

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The nearest clock time point; times outside the clock's range give its first or last one.
  ClockPoint ToTimePoint() const;

  // Saturating at the ends of the range.
  Time Add(std::chrono::nanoseconds d) const;
  // t - u as a duration, saturating at the duration's minimum and maximum.
  std::chrono::nanoseconds Sub(Time u) const;

  friend bool operator==(const Time&, const Time&) = default;
  friend std::strong_ordering operator<=>(const Time&, const Time&) = default;
  friend Time operator+(Time t, std::chrono::nanoseconds d) { return t.Add(d); }
  friend Time operator-(Time t, std::chrono::nanoseconds d);
  friend std::chrono::nanoseconds operator-(Time t, Time u) { return t.Sub(u); }

 private:
  int64_t sec_ = kZeroUnix;  // seconds since the Unix epoch
  int32_t nsec_ = 0;         // [0, 1e9)
};

}  // namespace corvane::base
