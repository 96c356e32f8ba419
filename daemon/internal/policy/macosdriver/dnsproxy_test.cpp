#include "daemon/internal/policy/macosdriver/dnsproxy.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/nftables/nftables.h"

namespace corvane::daemon::policy::macosdriver {
namespace {

std::string Fixture(const std::string& name) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/daemon/internal/policy/macosdriver/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DNSProxy, OtherTablesThatRedirectPort53) {
  // Captured from nft: a foreign table redirecting UDP 53 and DNATing a TCP set with 53, and
  // our own table, which does not count.
  auto others = OtherDNSProxies(Fixture("ruleset-dns-redirect.json"));
  ASSERT_TRUE(others.has_value()) << others.error().Message();
  EXPECT_EQ(*others, std::vector<std::string>{"nftables table ip dnsx"});

  EXPECT_TRUE(OtherDNSProxies(R"({"nftables":[]})")->empty());
  // Port 53 matched without a redirect (a firewall rule) is no DNS proxy.
  EXPECT_TRUE(OtherDNSProxies(R"({"nftables":[{"rule":{"family":"inet","table":"fw","expr":[
      {"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":53}},{"drop":null}]}}]})")
                  ->empty());
  EXPECT_FALSE(OtherDNSProxies("not json").has_value());
}

TEST(DNSProxy, VerdictLoggedWhenItChanges) {
  std::string ruleset = R"({"nftables":[]})";
  bool fail = false;
  DNSProxyChecker checker([&]() -> base::Result<std::string> {
    if (fail) return base::Fail("nft: permission denied");
    return ruleset;
  });
  EXPECT_TRUE(checker.Available());
  ruleset = Fixture("ruleset-dns-redirect.json");
  EXPECT_FALSE(checker.Available());
  fail = true;
  EXPECT_FALSE(checker.Available());
}

// Against the kernel: a network namespace of the test thread's own, where another table
// redirects DNS.
TEST(DNSProxy, LiveRuleset) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and nftables rules";
  std::optional<bool> before, with_redirect, after;
  std::string failure;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare(CLONE_NEWNET) failed";
      return;
    }
    DNSProxyChecker checker;
    before = checker.Available();
    auto s = nftables::RunScript(
        "table ip dnsx {\n chain out {\n type nat hook output priority -100;\n udp dport 53 redirect to :5353\n }\n}\n");
    if (!s) {
      failure = s.error().Message();
      return;
    }
    with_redirect = checker.Available();
    (void)nftables::RunScript("delete table ip dnsx");
    after = checker.Available();
  });
  t.join();
  if (!failure.empty()) GTEST_SKIP() << "network namespaces or nftables unavailable: " << failure;
  EXPECT_EQ(before, true);
  EXPECT_EQ(with_redirect, false);
  EXPECT_EQ(after, true);
}

}  // namespace
}  // namespace corvane::daemon::policy::macosdriver
