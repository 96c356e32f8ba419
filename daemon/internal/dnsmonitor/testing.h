// Builders of DNS messages and captured packets for the tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::dnsmonitor::testing {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
// An uncompressed name in wire form.
inline void PutName(Bytes& b, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  b.push_back(0);
}

struct Answer {
  uint16_t type;
  std::string data;  // an address in text form for A and AAAA, raw bytes otherwise
};

// A message with one question (none when qname is empty) and the given answers, each owned
// by a pointer to the question's name.
inline Bytes Message(uint16_t id, bool response, uint8_t rcode, std::string_view qname, uint16_t qtype,
                     std::vector<Answer> answers = {}) {
  Bytes b;
  Put16(b, id);
  Put16(b, static_cast<uint16_t>((response ? 0x8000 : 0) | 0x0100 | (response ? 0x0080 : 0) | rcode));
  Put16(b, qname.empty() ? 0 : 1);
  Put16(b, static_cast<uint16_t>(answers.size()));
  Put16(b, 0);
  Put16(b, 0);
  if (!qname.empty()) {
    PutName(b, qname);
    Put16(b, qtype);
    Put16(b, 1);
  }
  for (const auto& a : answers) {
    Put16(b, 0xC00C);
    Put16(b, a.type);
    Put16(b, 1);
    Put32(b, 60);
    Bytes data;
    if (a.type == 1 || a.type == 28) {
      data.resize(a.type == 1 ? 4 : 16);
      ::inet_pton(a.type == 1 ? AF_INET : AF_INET6, a.data.c_str(), data.data());
    } else {
      data.assign(a.data.begin(), a.data.end());
    }
    Put16(b, static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}

// UDP in IPv4 in Ethernet, from port 53 to port 5353 (a response) or the reverse.
inline Bytes Ethernet4(const Bytes& dns, bool from_server = true) {
  Bytes b(12, 0xAA);
  Put16(b, 0x0800);
  const uint16_t total = static_cast<uint16_t>(20 + 8 + dns.size());
  b.push_back(0x45);
  b.push_back(0);
  Put16(b, total);
  Put16(b, 1);
  Put16(b, 0x4000);  // don't fragment
  b.push_back(64);
  b.push_back(17);
  Put16(b, 0);
  Put32(b, 0x0A000001);
  Put32(b, 0x0A000002);
  Put16(b, from_server ? 53 : 5353);
  Put16(b, from_server ? 5353 : 53);
  Put16(b, static_cast<uint16_t>(8 + dns.size()));
  Put16(b, 0);
  b.insert(b.end(), dns.begin(), dns.end());
  return b;
}

inline std::span<const uint8_t> Span(const Bytes& b) { return {b.data(), b.size()}; }

}  // namespace corvane::dnsmonitor::testing
