#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "base/chan.h"
#include "base/context.h"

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

// The system clock runs calls in the order they are due: a wait that wrapped would run before
// one due now.
TEST(ClockTest, SystemClockKeepsAFarWaitBehindANearOne) {
  std::atomic<bool> far_fired{false};
  uint64_t far = SystemClock().Schedule(Duration::max(), [&] { far_fired = true; });
  Chan<int> near(1);
  SystemClock().Schedule(0ns, [&] { near.TrySend(1); });
  ASSERT_TRUE(near.Recv(Context::Background()));
  EXPECT_FALSE(far_fired.load());
  EXPECT_TRUE(SystemClock().Unschedule(far));
}

}  // namespace
}  // namespace corvane::base
