/*
 * Parses and formats IPv4 and IPv6 addresses and derives CIDR blocks from them. Text without a
 * colon goes through a hand-written dotted-quad parser, and text with one goes to inet_pton. Both
 * fill the same 16-byte array, with IPv4 in its first four bytes. Prefix operations mask that
 * array byte by byte, so Contains, Covers and String reduce to comparing or printing a block's
 * first and last addresses.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvane::base {

namespace {

bool ParseV4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zero
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

}  // namespace

bool IpAddr::operator<(const IpAddr& o) const {
  // When the families differ, the result is true only if this address is IPv4, which puts every
  // IPv4 address first.
  if (v4 != o.v4) return v4;
  return bytes < o.bytes;
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

Result<IpAddr> ParseIp(std::string_view text) {
  IpAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (ParseV4(text, a.bytes.data())) {
      a.v4 = true;
      return a;
    }
  } else if (text.find('%') == std::string_view::npos && text.size() < INET6_ADDRSTRLEN) {
    std::string z(text);
    if (::inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) return a;
  }
  return Fail(Errorf("invalid IP address: {}", text));
}

IpAddr IpPrefix::First() const {
  IpAddr r = addr;
  int n = addr.v4 ? 4 : 16;
  for (int i = 0; i < n; ++i) {
    // Byte i keeps between 0 and 8 leading bits, bits - 8i clamped. For /12, byte 0 keeps 8 (mask
    // 0xFF), byte 1 keeps 4 (0xF0), and the rest keep none.
    int keep = std::clamp(bits - i * 8, 0, 8);
    uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
    r.bytes[i] &= mask;
  }
  return r;
}

IpAddr IpPrefix::Last() const {
  IpAddr r = addr;
  int n = addr.v4 ? 4 : 16;
  for (int i = 0; i < n; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
    r.bytes[i] = static_cast<uint8_t>((r.bytes[i] & mask) | static_cast<uint8_t>(~mask));
  }
  return r;
}

bool IpPrefix::Contains(const IpAddr& a) const {
  if (a.v4 != addr.v4) return false;
  // a lies in the block when masking it to the same length gives the same network address.
  IpPrefix p{a, bits};
  return p.First() == First();
}

bool IpPrefix::Covers(const IpPrefix& inner) const { return Contains(inner.First()) && Contains(inner.Last()); }

std::string IpPrefix::String() const { return fmt::format("{}/{}", First().String(), bits); }

Result<IpPrefix> ParseCidr(std::string_view text, bool strict_bits) {
  auto bad = [&] { return Fail(Errorf("invalid CIDR address: {}", text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip) return bad();
  std::string_view bits = text.substr(slash + 1);
  // At most three digits keeps n below 1000, so the loop cannot overflow; a sign such as "-1"
  // fails the digit check.
  if (bits.empty() || bits.size() > 3) return bad();
  if (strict_bits && bits.size() > 1 && bits[0] == '0') return bad();
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  if (n > ip->BitLength()) return bad();
  return IpPrefix{*ip, n};
}

}  // namespace corvane::base
