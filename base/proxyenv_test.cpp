#include "base/proxyenv.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(ProxyEnvTest, ChoosesLikeGo) {
  ProxyEnv env{.http_proxy = "proxy.corp:3128",
               .https_proxy = "https://secure.corp:8443",
               .no_proxy = " .internal.example, example.org:8080 ,10.0.0.0/8,192.168.1.7, [2001:db8::1], *.wild.test"};
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://api.example/x", "http://proxy.corp:3128"},
      {"https://api.example/x", "https://secure.corp:8443"},
      {"HTTPS://API.EXAMPLE:443/", "https://secure.corp:8443"},
      // Never through a proxy: localhost and loopback.
      {"http://localhost:8080/", ""},
      {"https://127.0.0.5/", ""},
      {"https://[::1]:8443/", ""},
      {"http://user:pw@127.0.0.1/", ""},
      // NO_PROXY: subdomains of a dotted name, not the name itself.
      {"https://a.internal.example/", ""},
      {"https://internal.example/", "https://secure.corp:8443"},
      // A name with a port: that port only; the name and its subdomains.
      {"http://example.org:8080/", ""},
      {"http://www.example.org:8080/", ""},
      {"http://example.org/", "http://proxy.corp:3128"},
      {"https://notexample.org:8080/", "https://secure.corp:8443"},
      // Addresses and blocks.
      {"https://10.1.2.3/", ""},
      {"https://11.1.2.3/", "https://secure.corp:8443"},
      {"https://192.168.1.7:9000/", ""},
      {"https://[2001:db8::1]/", ""},
      {"https://[2001:db8::2]/", "https://secure.corp:8443"},
      {"https://x.wild.test/", ""},
      // Other schemes never take one.
      {"ftp://api.example/", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyForURL(c.url, env), c.want) << c.url;

  EXPECT_EQ(ProxyForURL("https://api.example/", ProxyEnv{.https_proxy = "x", .no_proxy = "*"}), "");
  EXPECT_EQ(ProxyForURL("https://api.example/", ProxyEnv{.https_proxy = "socks5://s:1080"}), "socks5h://s:1080");
  EXPECT_EQ(ProxyForURL("https://api.example/", ProxyEnv{.http_proxy = "only-http:1"}), "");
  // A CGI program's HTTP_PROXY may come from a client's "Proxy:" header.
  EXPECT_EQ(ProxyForURL("http://api.example/", ProxyEnv{.http_proxy = "p:1", .cgi = true}), "");
}

}  // namespace
}  // namespace corvane::base
