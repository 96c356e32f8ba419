// IPv4 and IPv6 addresses and CIDR prefixes, parsed strictly (no leading zeros in IPv4
// octets, no zones).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

struct IpAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
  bool v4 = false;

  int BitLength() const { return v4 ? 32 : 128; }
  std::string String() const;
  bool operator==(const IpAddr&) const = default;
  // Byte order, IPv4 before IPv6.
  bool operator<(const IpAddr& o) const;
};

struct IpPrefix {
  IpAddr addr;  // as written (host bits kept)
  int bits = 0;

  IpAddr First() const;  // network address
  IpAddr Last() const;   // last address of the block
  bool Contains(const IpAddr& a) const;
  // Both ends of `inner` lie within this block.
  bool Covers(const IpPrefix& inner) const;
  std::string String() const;  // network address "/" bits
};

// "invalid IP address: <text>" on failure.
Result<IpAddr> ParseIp(std::string_view text);
// "invalid CIDR address: <text>" on failure. With strict_bits, a prefix length with a
// leading zero ("08") is refused too.
Result<IpPrefix> ParseCidr(std::string_view text, bool strict_bits = false);

}  // namespace corvane::base
