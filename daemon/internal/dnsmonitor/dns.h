// Decoding of captured packets down to the DNS message they carry: the link-layer header the
// capture gives (Ethernet with VLAN tags, Linux cooked SLL and SLL2, raw IPv4/IPv6), IPv4 or
// IPv6, UDP, then the DNS message of RFC 1035.
//
// Captured bytes come from any host on the network, so the decoder trusts nothing: every
// length is checked against the bytes present, counts are checked against the room they
// need before anything is reserved, and compressed names may only point backwards, which
// rules out loops.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::dnsmonitor {

// Link-layer types as capture files and pcap_datalink name them.
inline constexpr int kLinkEthernet = 1;      // DLT_EN10MB
inline constexpr int kLinkRaw = 12;          // DLT_RAW on Linux
inline constexpr int kLinkRawFile = 101;     // LINKTYPE_RAW, as some files record it
inline constexpr int kLinkLinuxSLL = 113;    // DLT_LINUX_SLL
inline constexpr int kLinkIPv4 = 228;        // DLT_IPV4
inline constexpr int kLinkIPv6 = 229;        // DLT_IPV6
inline constexpr int kLinkLinuxSLL2 = 276;   // DLT_LINUX_SLL2

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;

struct Question {
  std::string name;  // labels joined by ".", without a trailing dot; "" for the root
  uint16_t type = 0;
  uint16_t cls = 0;
};

struct ResourceRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  std::string data;  // the record's data as sent
  std::string ip;    // text form of the address of an A or AAAA record, else empty
};

struct Message {
  uint16_t id = 0;
  bool response = false;  // the QR bit
  uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  uint8_t rcode = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;
};

// One DNS message; fails on anything that does not follow the format.
base::Result<Message> ParseMessage(std::span<const uint8_t> data);

// The DNS message of a captured packet. Fails for a packet that carries none: another
// protocol, a port other than 53, an IP fragment, a packet cut short by the snap length, or a
// malformed message.
base::Result<Message> DecodePacket(int link_type, std::span<const uint8_t> data);

// The standard name of a record type ("A", "AAAA", "TYPE65280" for unnamed ones).
std::string TypeName(uint16_t type);

}  // namespace corvane::dnsmonitor
