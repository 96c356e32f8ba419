/*
 * Table tests for address and CIDR parsing and for Covers. Each case states whether parsing
 * succeeds, with and without strict prefix lengths, and gives the canonical form that String
 * prints.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(NetAddrTest, ParseTable) {
  struct Case {
    const char* in;
    bool ok;
  } ips[] = {{"10.0.0.1", true},  {"255.255.255.255", true}, {"010.0.0.1", false}, {"1.2.3", false},
             {"1.2.3.256", false}, {"::1", true},           {"fe80::1%eth0", false}, {"", false},
             {"1.2.3.4 ", false},  {"2001:db8::", true}};
  for (auto& c : ips) EXPECT_EQ(ParseIp(c.in).has_value(), c.ok) << c.in;
  EXPECT_EQ(ParseIp("bad").error().Message(), "invalid IP address: bad");

  struct CidrCase {
    const char* in;
    bool ok, strict_ok;
    const char* canonical;
  } cidrs[] = {{"10.0.0.0/8", true, true, "10.0.0.0/8"},   {"10.1.2.3/8", true, true, "10.0.0.0/8"},
               {"10.0.0.0/08", true, false, "10.0.0.0/8"}, {"10.0.0.0/33", false, false, ""},
               {"10.0.0.0", false, false, ""},             {"::/0", true, true, "::/0"},
               {"2001:db8::1/32", true, true, "2001:db8::/32"}, {"10.0.0.0/", false, false, ""},
               {"10.0.0.0/-1", false, false, ""}};
  for (auto& c : cidrs) {
    auto r = ParseCidr(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    // Strict parsing differs from lenient parsing only in refusing a length with a leading zero
    // such as "/08".
    EXPECT_EQ(ParseCidr(c.in, true).has_value(), c.strict_ok) << c.in;
    if (r) {
      EXPECT_EQ(r->String(), c.canonical);
    }
  }
  EXPECT_EQ(ParseCidr("bad").error().Message(), "invalid CIDR address: bad");
}

// Expected values checked with Python's ipaddress (subnet_of).
TEST(NetAddrTest, CoversTable) {
  struct Case {
    const char *outer, *inner;
    bool covers;
  } cases[] = {{"10.0.0.0/8", "10.1.0.0/16", true},  {"10.0.0.0/8", "10.0.0.0/7", false},
               {"10.0.0.0/8", "11.0.0.0/8", false},  {"10.0.0.0/8", "10.255.255.255/32", true},
               {"0.0.0.0/0", "192.168.1.0/24", true}, {"::/0", "10.0.0.0/8", false},
               {"2001:db8::/32", "2001:db8:1::/48", true}, {"2001:db8::/48", "2001:db8::/32", false}};
  for (auto& c : cases) {
    EXPECT_EQ(ParseCidr(c.outer)->Covers(*ParseCidr(c.inner)), c.covers) << c.outer << " " << c.inner;
  }
}

}  // namespace
}  // namespace corvane::base
