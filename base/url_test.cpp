#include "base/url.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(UrlTest, Parts) {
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
  for (std::string bad : {"https://a.test:8o", "https://a b.test", "https://a.test/%4", "https://[::1", "://x",
                          "https://a.test/\x7f", "https://a{b}.test"}) {
    auto u = ParseUrl(bad);
    EXPECT_FALSE(u) << bad;
    if (!u) {
      EXPECT_EQ(u.error().Message().rfind("parse \"", 0), 0u) << u.error().Message();
    }
  }
}

}  // namespace
}  // namespace corvane::base
