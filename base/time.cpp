#include "base/time.h"

#include <limits>

namespace corvane::base {
namespace {

constexpr int64_t kNano = 1000000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

}  // namespace

Time::Time(ClockPoint t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division first: the seconds times 1e9 would overflow within a second of the clock's minimum.
  int64_t sec = ns / kNano;
  int64_t rem = ns % kNano;
  if (rem < 0) {
    rem += kNano;
    --sec;
  }
  sec_ = sec;
  nsec_ = static_cast<int32_t>(rem);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  int64_t carry = nsec / kNano;
  int64_t rem = nsec % kNano;
  if (rem < 0) {
    rem += kNano;
    --carry;
  }
  Time t;
  if (__builtin_add_overflow(sec, carry, &t.sec_)) {
    // Past either end: the first or the last representable instant.
    t.sec_ = sec < 0 ? kMin : kMax;
    t.nsec_ = sec < 0 ? 0 : static_cast<int32_t>(kNano - 1);
    return t;
  }
  t.nsec_ = static_cast<int32_t>(rem);
  return t;
}

Time Time::FromCount(int64_t count, int64_t num, int64_t den) {
  if (den == 1) {
    int64_t sec;
    if (__builtin_mul_overflow(count, num, &sec)) return FromUnix(count < 0 ? kMin : kMax, count < 0 ? 0 : kNano - 1);
    return FromUnix(sec);
  }
  // Sub-second units: whole seconds first, then the rest in nanoseconds (num / den < 1).
  int64_t per_sec = den / num;
  int64_t sec = count / per_sec;
  int64_t rest = count % per_sec;
  return FromUnix(sec, rest * (kNano / per_sec));
}

Time::ClockPoint Time::ToTimePoint() const {
  using std::chrono::nanoseconds;
  // The clock holds [kMin, kMax] nanoseconds: whole seconds up to kMax / kNano are safe.
  constexpr int64_t kMaxSec = kMax / kNano;      // 9223372036
  constexpr int64_t kMinSec = kMin / kNano - 1;  // -9223372037
  if (sec_ > kMaxSec || (sec_ == kMaxSec && nsec_ > kMax % kNano)) return ClockPoint{nanoseconds{kMax}};
  if (sec_ < kMinSec || (sec_ == kMinSec && nsec_ < kMin % kNano + kNano)) return ClockPoint{nanoseconds{kMin}};
  // sec_ * kNano may leave the range for kMinSec, where nsec_ brings it back: add in unsigned.
  auto ns = static_cast<int64_t>(static_cast<uint64_t>(sec_) * static_cast<uint64_t>(kNano) +
                                 static_cast<uint64_t>(nsec_));
  return ClockPoint{std::chrono::duration_cast<ClockPoint::duration>(nanoseconds{ns})};
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  // Both parts stay small enough that FromUnix sees no overflow in the nanoseconds.
  int64_t sec = n / kNano;
  int64_t nsec = n % kNano + nsec_;
  int64_t total;
  if (__builtin_add_overflow(sec_, sec, &total)) return FromUnix(sec < 0 ? kMin : kMax, sec < 0 ? 0 : kNano - 1);
  return FromUnix(total, nsec);
}

Time operator-(Time t, std::chrono::nanoseconds d) {
  if (d.count() == kMin) return t.Add(std::chrono::nanoseconds{kMax}).Add(std::chrono::nanoseconds{1});
  return t.Add(-d);
}

std::chrono::nanoseconds Time::Sub(Time u) const {
  using std::chrono::nanoseconds;
  int64_t dsec;
  int64_t dnsec = static_cast<int64_t>(nsec_) - u.nsec_;
  int64_t result;
  bool overflow = __builtin_sub_overflow(sec_, u.sec_, &dsec);
  // With both parts of one sign, the product overflows only when the sum does.
  if (!overflow && dsec > 0 && dnsec < 0) {
    --dsec;
    dnsec += kNano;
  } else if (!overflow && dsec < 0 && dnsec > 0) {
    ++dsec;
    dnsec -= kNano;
  }
  if (overflow || __builtin_mul_overflow(dsec, kNano, &result) || __builtin_add_overflow(result, dnsec, &result)) {
    return *this < u ? nanoseconds{kMin} : nanoseconds{kMax};
  }
  return nanoseconds{result};
}

}  // namespace corvane::base
