#include "base/jsondepth.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base {
namespace {

TEST(JsonNestingDepthTest, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"", 0},
      {"42", 0},
      {"[]", 1},
      {"{\"a\":[1,{\"b\":[]}]}", 4},
      {"[\"[[[{{{\"]", 1},           // brackets in a string
      {"[\"\\\"[[\"]", 1},           // an escaped quote does not end the string
      {"]]]][", 1},                  // stray closers never go below zero
      {std::string(100000, '['), 100000},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonNestingDepth(c.text), c.depth) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace corvane::base
