/*
 * Tests the parser and comparison with three tables. The first pairs accepted texts with the
 * canonical text String writes for them. The second lists texts Parse must refuse, plus the exact
 * wording of one error. The third is a chain of versions in rising precedence, with checks on
 * build metadata, long numeric identifiers and numeric against alphanumeric identifiers.
 */
#include "semver/semver.h"

#include <gtest/gtest.h>

namespace corvane::semver {
namespace {

TEST(SemverTest, ParsesAndWritesCanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"1.4.0-rc.2", "1.4.0-rc.2"},
      {"2.3.0+build.1", "2.3.0+build.1"},
      {"v0.0.0-alpha-1.x.7+exp.sha.5114f85", "0.0.0-alpha-1.x.7+exp.sha.5114f85"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"1.0.0-0123a", "1.0.0-0123a"},  // alphanumeric identifiers may start with zero
      {"1.0.0+001", "1.0.0+001"},      // so may build identifiers
  };
  // ASSERT ends the test at the first text that fails to parse, before v is dereferenced, and the
  // output shows the text with the parser's message.
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->String(), c.out);
  }
}

TEST(SemverTest, RefusesMalformedText) {
  // Covers a missing or extra core part, a leading zero in each number, and empty or leading-zero
  // pre-release identifiers. It also covers an empty build part, characters outside [0-9A-Za-z-],
  // an uppercase "V", surrounding spaces, and numbers one past or far past 64 bits.
  const char* bad[] = {"",
                       "v",
                       "1.2",
                       "1.2.3.4",
                       "01.2.3",
                       "1.02.3",
                       "1.2.03",
                       "1.2.3-",
                       "1.2.3-a..b",
                       "1.2.3-01",
                       "1.2.3+",
                       "1.2.3+a_b",
                       "V1.2.3",
                       "1.2.x",
                       "-1.2.3",
                       " 1.2.3",
                       "1.2.3 ",
                       "18446744073709551616.0.0",
                       "1.99999999999999999999999.0"};
  for (const char* t : bad) {
    auto v = Parse(t);
    EXPECT_FALSE(v) << t;
  }
  EXPECT_EQ(Parse("1.2").error().Message(), "invalid semantic version '1.2': expected MAJOR.MINOR.PATCH");
}

TEST(SemverTest, PrecedenceFollowsTheRules) {
  // Each is lower than the next, as the rules' own example lists them.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0",         "10.0.0"};
  // Compares neighbours in both directions, so each pair checks that Compare is antisymmetric as
  // well as ordered.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = Parse(order[i]), b = Parse(order[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(Compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(Compare(*b, *a), 0) << order[i + 1] << " > " << order[i];
  }
  EXPECT_TRUE(Equal(*Parse("1.0.0+a"), *Parse("v1.0.0+b"))) << "build metadata does not count";
  EXPECT_TRUE(Less(*Parse("1.0.0-99999999999999999999999"), *Parse("1.0.0-100000000000000000000000")))
      << "numeric identifiers of any length compare as numbers";
  EXPECT_TRUE(Less(*Parse("1.0.0-999"), *Parse("1.0.0-a"))) << "numeric below alphanumeric";
}

}  // namespace
}  // namespace corvane::semver
