/*
 * Checks that endpoints survive a round trip through socket addresses for IPv4, IPv6 and loopback
 * IPv6, that String formats both families, and that FromSockaddr reads mapped addresses as IPv4
 * and refuses addresses that are too short or of another family.
 */
#include "platform/origdst/origdst.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace corvane::origdst {
namespace {

TEST(OrigDst, EndpointsRoundTripThroughSocketAddresses) {
  for (const char* text : {"10.53.0.1", "fd53::1", "::1"}) {
    Endpoint e{*base::ParseIp(text), 53};
    sockaddr_storage ss{};
    // The length ToSockaddr returns is passed back unchanged, so FromSockaddr's size check sees
    // exactly one family's structure.
    socklen_t len = ToSockaddr(e, ss);
    auto back = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, e) << text;
  }
  EXPECT_EQ((Endpoint{*base::ParseIp("fd53::1"), 53}).String(), "[fd53::1]:53");
  EXPECT_EQ((Endpoint{*base::ParseIp("10.0.0.1"), 5353}).String(), "10.0.0.1:5353");

  // A dual-stack socket reports IPv4 peers in mapped form; they read as IPv4.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(4242);
  ::inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
  auto e = FromSockaddr(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->String(), "192.0.2.7:4242");
  // Too short for its family, or another family: nothing.
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<sockaddr*>(&mapped), sizeof(sockaddr_in)).has_value());
  // A plain sockaddr is as long as sockaddr_in, so only its family rules it out.
  sockaddr unix_addr{};
  unix_addr.sa_family = AF_UNIX;
  EXPECT_FALSE(FromSockaddr(&unix_addr, sizeof unix_addr).has_value());
}

}  // namespace
}  // namespace corvane::origdst
