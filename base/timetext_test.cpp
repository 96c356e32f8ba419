/*
 * Tests that formatting trims fractions, handles negative Unix seconds and applies both signs of
 * offset. It checks the local form by setting TZ, then restores it. It confirms that malformed
 * texts fail to parse and that formatted times parse back unchanged.
 */
#include "base/timetext.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using namespace std::chrono;

// Builds the expected instant from a civil date, seconds into the day and nanoseconds.
TimePoint At(int y, unsigned m, unsigned d, int64_t sec_of_day, int64_t ns = 0) {
  return TimePoint{duration_cast<TimePoint::duration>(sys_days{year{y} / m / d}.time_since_epoch() +
                                                      seconds{sec_of_day} + nanoseconds{ns})};
}

TEST(TimeTextTest, FormatsUtcWithTrimmedFraction) {
  EXPECT_EQ(FormatRFC3339(At(2025, 5, 1, 12 * 3600, 500000000)), "2025-05-01T12:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(At(2025, 5, 1, 12 * 3600)), "2025-05-01T12:00:00Z");
  // One nanosecond after a negative whole second exercises the remainder correction.
  EXPECT_EQ(FormatRFC3339(At(1969, 12, 31, 86399, 1)), "1969-12-31T23:59:59.000000001Z");
  EXPECT_EQ(FormatRFC3339WithOffset(At(2025, 5, 1, 0), 2 * 3600), "2025-05-01T02:00:00+02:00");
  // A negative offset moves the clock back across midnight.
  EXPECT_EQ(FormatRFC3339WithOffset(At(2025, 5, 1, 0), -(5 * 3600 + 30 * 60)), "2025-04-30T18:30:00-05:30");
}

// TZ is process-wide. tzset makes localtime_r see the change, and the test undoes it for later
// tests.
TEST(TimeTextTest, LocalFormNamesTheZoneOffset) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339Local(At(2025, 5, 1, 0)), "2025-05-01T05:30:00+05:30");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(TimeTextTest, ParsesAndRoundTrips) {
  EXPECT_EQ(*ParseRFC3339("2025-05-01T12:00:00.5Z"), At(2025, 5, 1, 12 * 3600, 500000000));
  EXPECT_EQ(*ParseRFC3339("2025-05-01T14:00:00+02:00"), At(2025, 5, 1, 12 * 3600));
  // A -00:30 offset means 12:00 local is 12:30 UTC.
  EXPECT_EQ(*ParseRFC3339("2025-05-01T12:00:00.123456789-00:30"), At(2025, 5, 1, 12 * 3600 + 1800, 123456789));
  // Each input trips a different check: missing parts, month, day, fraction length, separator,
  // trailing text, hour and second.
  for (const char* bad : {"", "2025-05-01", "2025-05-01T12:00:00", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
                          "2025-05-01T12:00:00.Z", "2025-05-01T12:00:00.1234567891Z", "2025-05-01 12:00:00Z",
                          "2025-05-01T12:00:00Zx", "2025-05-01T24:00:00Z", "2025-05-01T12:00:60Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // 70 ns formats as ".00000007", which keeps inner zeros through the round trip.
  TimePoint t = At(2031, 2, 3, 4 * 3600 + 5 * 60 + 6, 70);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339(t)), t);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339WithOffset(t, -3600)), t);
}

}  // namespace
}  // namespace corvane::base
