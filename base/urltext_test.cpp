#include "base/urltext.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(UrlTextTest, QueryEscapeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {{"abc-_.~XYZ09", "abc-_.~XYZ09"}, {"a b", "a+b"}, {"/orgs/acme", "%2Forgs%2Facme"},
               {"%", "%25"}, {"é", "%C3%A9"}, {std::string("\0", 1), "%00"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
  EXPECT_EQ(QueryEscape(QueryEscape("/")), "%252F");
}

}  // namespace
}  // namespace corvane::base
