/*
 * Table tests for QueryEscape and QueryUnescape, plus round trips through both.
 */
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
  // Escaping twice escapes the "%" itself: "/" becomes "%2F", then "%252F".
  EXPECT_EQ(QueryEscape(QueryEscape("/")), "%252F");
}

TEST(UrlTextTest, QueryUnescapeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{"a+b", "a b"}, {"%2Forgs%2facme", "/orgs/acme"}, {"%C3%A9", "é"}, {"%41", "A"},
               {"%4", std::nullopt}, {"%", std::nullopt}, {"%zz", std::nullopt}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(QueryUnescape(c.in), c.out) << c.in;
  // The round trip must return every byte, NUL and 0xFF included.
  for (const std::string& s : {std::string("a b/é%+~"), std::string("\0\xff", 2)}) EXPECT_EQ(QueryUnescape(QueryEscape(s)), s);
}

}  // namespace
}  // namespace corvane::base
