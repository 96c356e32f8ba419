/*
 * Tests Time against fixed instants and their RFC 3339 text. It covers round trips over the whole
 * range, the zero time, written offsets, the edges of the nanosecond clock, saturating arithmetic
 * and the quoting in parse errors. Each pair is checked in both directions, so a mismatch shows
 * whether formatting or parsing drifted.
 */
#include "base/time.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/timetext.h"

namespace corvane::base {
namespace {

using namespace std::chrono;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Instants and their text as Go's time.Format(time.RFC3339Nano) writes them, over the whole
// range peers use, the edges of the nanosecond clock included.
TEST(TimeTest, FormatsAndParsesLikeGoOverTheWholeRange) {
  // Paired rows straddle the clock's ends (…192 against …191, and …807 against …808), so times
  // just past either end still format and parse. The year-0 row lies before the zero time.
  struct Case {
    int64_t sec;
    int64_t nsec;
    const char* text;
  } cases[] = {
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {-62135596800, 1, "0001-01-01T00:00:00.000000001Z"},
      {-9223372037, 145224192, "1677-09-21T00:12:43.145224192Z"},
      {-9223372037, 145224191, "1677-09-21T00:12:43.145224191Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {1746100800, 500000000, "2025-05-01T12:00:00.5Z"},
      {9223372036, 854775807, "2262-04-11T23:47:16.854775807Z"},
      {9223372036, 854775808, "2262-04-11T23:47:16.854775808Z"},
      {10413792000, 0, "2300-01-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(FormatRFC3339(t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(back->Unix(), c.sec) << c.text;
    EXPECT_EQ(back->Nanosecond(), c.nsec) << c.text;
  }
}

TEST(TimeTest, ZeroTimeIsTheFirstInstantOfYearOne) {
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  // Time{} is year 1, not the epoch, so a default clock point converts to a non-zero Time.
  EXPECT_FALSE(Time(system_clock::time_point{}).IsZero());  // the epoch is an ordinary instant
  // 01:00 at +01:00 is 00:00 UTC, so the offset is removed before the value is compared with the
  // zero time.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T01:00:00+01:00")->IsZero());
}

TEST(TimeTest, OffsetsAsGoWritesThem) {
  struct Case {
    int offset;
    const char* text;
  } cases[] = {
      {-30, "2025-05-01T11:59:30+00:00"}, {-59, "2025-05-01T11:59:01+00:00"}, {-60, "2025-05-01T11:59:00-00:01"},
      {30, "2025-05-01T12:00:30+00:00"},  {5400, "2025-05-01T13:30:00+01:30"}, {-19800, "2025-05-01T06:30:00-05:30"},
      {86399, "2025-05-02T11:59:59+23:59"},
  };
  for (const auto& c : cases) {
    // Offsets are in seconds and are written in whole minutes, truncated toward zero: -30 and -59
    // give +00:00 and -60 gives -00:01, while the local time keeps its seconds.
    EXPECT_EQ(FormatRFC3339WithOffset(Time::FromUnix(1746100800), c.offset), c.text) << c.offset;
  }
}

// Within a second of the clock's minimum, seconds times 1e9 leaves the 64-bit range.
TEST(TimeTest, ClockEdgesConvertWithoutOverflow) {
  system_clock::time_point lowest{nanoseconds{kMin}};
  system_clock::time_point highest{nanoseconds{kMax}};
  EXPECT_EQ(FormatRFC3339(lowest), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339WithOffset(lowest, -3600), "1677-09-20T23:12:43.145224192-01:00");
  EXPECT_EQ(FormatRFC3339(highest), "2262-04-11T23:47:16.854775807Z");
  // Round trips at both ends show that ToTimePoint's bounds are inclusive.
  EXPECT_EQ(Time(lowest).ToTimePoint(), lowest);
  EXPECT_EQ(Time(highest).ToTimePoint(), highest);
  // Outside the clock's range the nearest end stands in.
  EXPECT_EQ(Time{}.ToTimePoint(), lowest);
  EXPECT_EQ(Time::FromUnix(253402300799).ToTimePoint(), highest);
  // A time point in seconds at kZeroUnix goes through FromCount with den 1 and gives the zero
  // time.
  EXPECT_EQ(Time(time_point<system_clock, seconds>(seconds{-62135596800})), Time{});
  // -1 ms floors to second -1 plus 999000000 ns, not to second 0.
  EXPECT_EQ(Time(time_point<system_clock, milliseconds>(milliseconds{-1})), Time::FromUnix(-1, 999000000));
}

TEST(TimeTest, ArithmeticSaturates) {
  Time far = Time::FromUnix(253402300799);  // 9999
  Time now = Time::FromUnix(1746100800);
  // The two times are about 7,974 years apart, far beyond the roughly 292 years that int64
  // nanoseconds hold, so Sub gives kMax.
  EXPECT_EQ(far.Sub(now), nanoseconds{kMax});
  EXPECT_EQ(Time{}.Sub(now), nanoseconds{kMin});
  EXPECT_EQ(now.Sub(now.Add(-1500ms)), 1500ms);
  EXPECT_EQ((now + 90s) - now, 90s);
  // -kMin does not fit in int64, so operator- adds kMax and then 1 instead of negating.
  EXPECT_EQ(now - nanoseconds{kMin}, now.Add(nanoseconds{kMax}).Add(nanoseconds{1}));
  Time last = Time::FromUnix(kMax, 999999999);
  // last is the final representable instant, and Add past it saturates to it.
  EXPECT_EQ(last.Add(1h), last);
  EXPECT_EQ(Time::FromUnix(kMin).Add(-1h), Time::FromUnix(kMin));
  // 2000000000 ns carries 2 seconds onto kMax, which overflows and saturates to last.
  EXPECT_EQ(Time::FromUnix(kMax, 2000000000), last);
  // A negative nsec borrows a second.
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999999999));
  // The year of the farthest instant is written in full.
  EXPECT_EQ(FormatRFC3339(last), "292277026596-12-04T15:30:07.999999999Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(kMin)), "-292277022657-01-27T08:29:52Z");
  EXPECT_LT(Time{}, now);
  EXPECT_EQ(Time(system_clock::time_point{seconds{1746100800}}), now);
}

TEST(TimeTest, ParseErrorsQuoteControlAndNonAsciiBytes) {
  auto r = ParseRFC3339("2025-05-01T12:00:00\x01Z");
  ASSERT_FALSE(r.has_value());
  // Control bytes are quoted as \x escapes in the message.
  EXPECT_EQ(r.error().Message(), R"(cannot parse "2025-05-01T12:00:00\x01Z" as RFC 3339 time)");
  // Each byte of a non-ASCII sequence is escaped on its own rather than kept as UTF-8.
  EXPECT_EQ(ParseRFC3339("\xc3\xa9").error().Message(), R"(cannot parse "\xc3\xa9" as RFC 3339 time)");
  // Quote and backslash characters are escaped with a backslash.
  EXPECT_EQ(ParseRFC3339("a\"b\\c").error().Message(), R"(cannot parse "a\"b\\c" as RFC 3339 time)");
  // Go's texts for the same duration inputs.
  EXPECT_EQ(ParseDuration("1\xffh").error().Message(), R"(time: unknown unit "\xffh" in duration "1\xffh")");
  EXPECT_EQ(ParseDuration("\x01").error().Message(), R"(time: invalid duration "\x01")");
}

}  // namespace
}  // namespace corvane::base
