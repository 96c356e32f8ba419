/*
 * Tests each Split fault message, and that ToMap keeps repeated values and reports the first bad
 * tag.
 */
#include "ostrel/pkgs/claims/claims.h"

#include <gtest/gtest.h>

namespace corvane::claims {
namespace {

TEST(Split, TagsAndTheirFaults) {
  struct Case {
    std::string tag, key, value, err;
  } cases[] = {
      {"a=b", "a", "b", ""},
      {"@org=acme=x", "@org", "acme=x", ""},
      {"ab", "", "", "invalid tag: invalid length 'ab'"},
      {"=ab", "", "", "invalid tag: missing key '=ab'"},
      {"abc", "", "", "invalid tag: missing equal symbol 'abc'"},
      {"ab=", "", "", "invalid tag: missing value 'ab='"},
  };
  for (const auto& c : cases) {
    auto r = Split(c.tag);
    // An empty err marks a tag that must split.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.tag;
      EXPECT_EQ(r->first, c.key);
      EXPECT_EQ(r->second, c.value);
    } else {
      ASSERT_FALSE(r) << c.tag;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(ToMap, KeepsEveryValueInOrderAndStopsAtFirstBadTag) {
  auto m = ToMap({"a=1", "b=2", "a=3"});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["a"], (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ((*m)["b"], (std::vector<std::string>{"2"}));

  // "x" fails first on its length, so "=y" is never reached.
  auto bad = ToMap({"a=1", "x", "=y"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid tag: invalid length 'x'");
}

}  // namespace
}  // namespace corvane::claims
