#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// A wait at the end of the range is a wait for ever, not a time that wrapped into the past.
TEST(ClockTest, WaitsAtTheEndsOfTheRangeAreHeldThere) {
  for (Duration far : {Duration::max(), Duration::max() - 1ns, Duration(std::numeric_limits<int64_t>::max() / 2)}) {
    FakeClock clock(Clock::TimePoint(std::chrono::hours(24 * 365 * 56)));
    std::atomic<int> fired{0};
    clock.Schedule(far, [&] { ++fired; });
    clock.Schedule(1h, [] {});
    clock.Advance(2h);
    EXPECT_EQ(fired.load(), 0) << far.count();
    EXPECT_EQ(clock.Pending(), 1u);
    clock.Advance(Duration::max());  // the fake clock's time stops at its end
    EXPECT_EQ(fired.load(), 1) << far.count();
  }
  // A wait at the far negative end is due at once.
  FakeClock clock;
  std::atomic<int> fired{0};
  clock.Schedule(Duration::min(), [&] { ++fired; });
  clock.Advance(0ns);
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace corvane::base
