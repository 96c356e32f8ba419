/*
 * Table tests for ParseDuration and FormatDuration: accepted forms with their values, refused
 * forms with their exact messages, and formatting checked both against expected text and by
 * reading it back.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesAcceptedForms) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},           {"+0", 0ns},         {"-0", 0ns},
      {"30s", 30s},         {"1.5h", 90min},     {"2h45m", 2h + 45min},
      {"300ms", 300ms},     {"-10m", -10min},    {"1h0m0s", 1h},
      {".5s", 500ms},       {"1.s", 1s},         {"10ns", 10ns},
      {"1us", 1us},         {"1\xC2\xB5s", 1us}, {"1\xCE\xBCs", 1us},
      {"1.0000000019s", 1000000001ns},           {"2562047h", 2562047h},
      {"9223372036854775807ns", Duration{INT64_MAX}},
      {"-9223372036854775808ns", Duration{INT64_MIN}},
  };
  // The limits sit at 2^63 ns, about 2562047.79 hours, so 2562047h is the most whole hours that
  // fit; -9223372036854775808ns parses only because the sign allows that magnitude.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(DurationTest, RefusesWithGoStyleMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"h", "time: invalid duration \"h\""},
      {".", "time: invalid duration \".\""},
      {"1 h", "time: unknown unit \" h\" in duration \"1 h\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      // Elements that each fit but whose sum is 2^64 or more must not wrap round to a small total.
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
  };
  // 2562048h fails the v > kMax / unit check, 9223372036854775808ns is 2^63 and fails as a
  // positive total, and the two-element cases fail the sum check even with a minus sign, since
  // 2^63 + 2^63 exceeds 2^63.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Message(), c.message);
  }
}

TEST(DurationTest, FormatsLongForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {1h, "1h0m0s"},     {720h, "720h0m0s"},  {90s, "1m30s"},
      {50ms, "50ms"},        {1500ns, "1.5\xC2\xB5s"}, {7ns, "7ns"}, {5min, "5m0s"},
      {30s, "30s"},          {-90s, "-1m30s"},   {1500ms, "1.5s"},
      {Duration{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  // INT64_MIN formats through its unsigned magnitude 2^63 into hours, minutes and a 9-digit
  // fraction of seconds.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  // What is written reads back.
  for (Duration d : {Duration{1h + 1ns}, Duration{3ms}, Duration{-7us}, Duration{2562047h}}) EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
}

}  // namespace
}  // namespace corvane::base
