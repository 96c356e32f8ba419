#include "base/url.h"

#include <gtest/gtest.h>

#include "base/textproto.h"

namespace corvane::base {
namespace {

TEST(URL, ParseAndRebuild) {
  auto u = ParseURL("HTTPS://user:pw@[::1]:8443/a%2Fb/c/?x=1&y=%20#frag");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->raw_path, "/a%2Fb/c/");
  EXPECT_EQ(u->Path(), "/a/b/c/");
  EXPECT_EQ(u->raw_query, "x=1&y=%20");
  EXPECT_EQ(u->String(), "https://user:pw@[::1]:8443/a%2Fb/c/?x=1&y=%20#frag");

  auto bare = ParseURL("https://example.com");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->host, "example.com");
  EXPECT_EQ(bare->raw_path, "");

  for (const char* bad : {"example.com/x", "://x", "1http://x", "https://x/%zz", "https://x/a b", "https://[::1/x",
                          "https://x/\x01"}) {
    EXPECT_FALSE(ParseURL(bad).has_value()) << bad;
  }
}

TEST(URL, Query) {
  auto q = ParseQuery("b=2&a=1&b=1&c=%2C+x&&d");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->size(), 5u);
  SetQueryValue(*q, "c", "x,y");
  EXPECT_EQ(EncodeQuery(*q), "a=1&b=2&b=1&c=x%2Cy&d=");
  EXPECT_FALSE(ParseQuery("a=%g1").has_value());
  EXPECT_FALSE(ParseQuery("a=1;b=2").has_value());
}

TEST(URL, Escaping) {
  EXPECT_EQ(PathSegmentEscape("a/b c?d@e:f"), "a%2Fb%20c%3Fd@e:f");
  EXPECT_EQ(*PathUnescape("a%2Fb+c"), "a/b+c");
  EXPECT_FALSE(PathUnescape("%4").has_value());
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

}  // namespace
}  // namespace corvane::base
