/*
 * Checks that ParseUrl splits a full URL into its parts and writes it back, that each malformed
 * URL is refused with the "parse" prefix, and that query parsing and encoding and path escaping
 * work. It also checks the canonical form of header keys.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include "base/textproto.h"

namespace corvane::base {
namespace {

TEST(UrlTest, Parts) {
  // An upper-case scheme, userinfo, a bracketed IPv6 host with a port, an escape in the path and a
  // fragment, all in one URL.
  auto u = ParseUrl("HTTPS://me:pw@[2001:db8::1]:8443/a%20b/c?x=1#top");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "me:pw");
  EXPECT_EQ(u->host, "[2001:db8::1]:8443");
  EXPECT_EQ(u->hostname, "2001:db8::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1");
  EXPECT_EQ(u->String(), "https://me:pw@[2001:db8::1]:8443/a%20b/c?x=1#top");
  auto plain = ParseUrl("http://a.test");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->RequestURI(), "/");
  EXPECT_EQ(plain->port, "");
  EXPECT_EQ(ParseUrl("relative/path")->hostname, "");
}

TEST(UrlTest, Refusals) {
  // Each case fails for its own reason: a non-digit port, a space in the host, a cut escape, an
  // unclosed "[", an empty scheme, a DEL byte, and braces in the host.
  for (std::string bad : {"https://a.test:8o", "https://a b.test", "https://a.test/%4", "https://[::1", "://x",
                          "https://a.test/\x7f", "https://a{b}.test"}) {
    auto u = ParseUrl(bad);
    EXPECT_FALSE(u) << bad;
    if (!u) {
      EXPECT_EQ(u.error().Message().rfind("parse \"", 0), 0u) << u.error().Message();
    }
  }
}

TEST(URL, Query) {
  // Five pairs: the empty pair between "&&" is skipped, and "d" gets an empty value.
  auto q = ParseQuery("b=2&a=1&b=1&c=%2C+x&&d");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->size(), 5u);
  SetQueryValue(*q, "c", "x,y");
  // Sorted by name with the two b values in written order; c is replaced and its "," escaped; d is
  // written with "=".
  EXPECT_EQ(EncodeQuery(*q), "a=1&b=2&b=1&c=x%2Cy&d=");
  EXPECT_FALSE(ParseQuery("a=%g1").has_value());
  EXPECT_FALSE(ParseQuery("a=1;b=2").has_value());
}

TEST(URL, Escaping) {
  EXPECT_EQ(PathSegmentEscape("a/b c?d@e:f"), "a%2Fb%20c%3Fd@e:f");
  // A "+" in a path stays a plus, unlike in a query.
  EXPECT_EQ(*PathUnescape("a%2Fb+c"), "a/b+c");
  EXPECT_FALSE(PathUnescape("%4").has_value());
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

}  // namespace
}  // namespace corvane::base
