/*
 * Decodes captured packets layer by layer down to a DNS message. DecodePacket strips the
 * link-layer header, FromEtherType or FromRawIP picks the IPv4 or IPv6 reader, and those pass the
 * UDP datagram to FromUDP, which checks the port and hands the payload to ParseMessage.
 * ParseMessage reads the header, the questions and then the three record sections through ReadName
 * and ReadRecords, which share one cursor that each step moves forward. Any failure stops decoding
 * and returns a Result error with a short reason. TypeName maps record type numbers to their
 * mnemonics.
 */
#include "daemon/internal/dnsmonitor/dns.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace corvane::dnsmonitor {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameWire = 255;  // RFC 1035 2.3.4, length octets included
// 1 octet for the root name plus 2 each for type and class. It is used to reject a question count
// before reserving room for it.
constexpr std::size_t kMinQuestion = 5;    // root name, type, class
// 1 (root) + 2 (type) + 2 (class) + 4 (TTL) + 2 (rdlength) octets, the smallest a record can be.
constexpr std::size_t kMinRecord = 11;     // root name, type, class, ttl, rdlength
constexpr uint16_t kDnsPort = 53;

// Does not check bounds: each caller first makes sure at+1 (or at+3 for Be32) lies inside the
// span.
uint16_t Be16(std::span<const uint8_t> d, std::size_t at) {
  return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}
uint32_t Be32(std::span<const uint8_t> d, std::size_t at) {
  return (static_cast<uint32_t>(d[at]) << 24) | (static_cast<uint32_t>(d[at + 1]) << 16) |
         (static_cast<uint32_t>(d[at + 2]) << 8) | d[at + 3];
}

// Reads the name at `pos` and moves `pos` past it (past the first pointer when compressed).
base::Result<std::string> ReadName(std::span<const uint8_t> msg, std::size_t& pos) {
  std::string name;
  std::size_t at = pos;
  // Counts each label's length octet and bytes but not the final zero octet, which is why the
  // check below adds 1.
  std::size_t wire = 0;       // length of the uncompressed name so far
  bool jumped = false;
  // Each pointer must point before the start of the stretch of labels that led to it, so the
  // targets only go down and a name can never revisit its own bytes: every name ends.
  std::size_t floor = pos;
  for (;;) {
    if (at >= msg.size()) return base::Fail("name runs past the end of the message");
    const uint8_t len = msg[at];
    // The top two bits of the length octet choose between an ordinary label (00), a compression
    // pointer (11) and the other label types.
    switch (len & 0xC0) {
      case 0xC0: {
        if (at + 1 >= msg.size()) return base::Fail("compression pointer runs past the end of the message");
        // The remaining 14 bits give an offset from the start of the message. For example, C0 0C
        // gives 12, the first byte after the header.
        const std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | msg[at + 1]);
        // Offsets below 12 point into the header. An offset at or above floor is rejected. For
        // example, a name at 12 whose first bytes are C0 0C has floor 12 and target 12, so it
        // fails.
        if (target < kHeaderSize || target >= floor) return base::Fail("compression pointer does not point backwards");
        // Only the first pointer moves the caller's cursor, to just after its two bytes. The rest
        // of the name lies elsewhere in the message.
        if (!jumped) pos = at + 2;
        jumped = true;
        // Lowering floor to the target makes each later pointer land before the previous one, so a
        // chain of pointers is strictly decreasing and must end.
        floor = target;
        at = target;
        continue;
      }
      case 0x40:
      case 0x80:
        // Extended label types, and so every length above 63.
        return base::Fail("unsupported label type");
      default:
        break;
    }
    // The zero octet ends the name. Without a pointer the cursor moves past it. After a pointer it
    // already stands after that pointer.
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return name;
    }
    wire += 1 + len;
    // For example, labels of 63, 63, 63 and 61 make wire = 64+64+64+62 = 254, and 254+1 = 255
    // passes. One more byte gives 256 and fails.
    if (wire + 1 > kMaxNameWire) return base::Fail("name too long");
    // The label may end exactly at the message's end (at+1+len == size), since the next loop pass
    // then reports the missing terminator.
    if (at + 1 + len > msg.size()) return base::Fail("label runs past the end of the message");
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(msg.data() + at + 1), len);
    at += 1 + len;
  }
}

// The count is compared with the room left before reserving. A header claiming 65535 records in a
// short message would need 720885 octets, so it fails without a large allocation. pos never
// exceeds msg.size() here, so the subtraction cannot wrap.
base::Status ReadRecords(std::span<const uint8_t> msg, std::size_t& pos, uint16_t count,
                         std::vector<ResourceRecord>& out) {
  if (static_cast<std::size_t>(count) * kMinRecord > msg.size() - pos) {
    return base::Fail("record count exceeds the message");
  }
  out.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    ResourceRecord rr;
    auto name = ReadName(msg, pos);
    if (!name) return base::Fail(name.error());
    rr.name = std::move(*name);
    // The fixed part after the owner name is 10 octets: type, class, TTL and rdlength.
    if (msg.size() - pos < 10) return base::Fail("record header runs past the end of the message");
    rr.type = Be16(msg, pos);
    rr.cls = Be16(msg, pos + 2);
    rr.ttl = Be32(msg, pos + 4);
    const std::size_t rdlength = Be16(msg, pos + 8);
    pos += 10;
    if (msg.size() - pos < rdlength) return base::Fail("record data runs past the end of the message");
    // The record data is kept as sent, so names inside it, such as a CNAME target, are not decoded
    // and may still contain compression pointers.
    rr.data.assign(reinterpret_cast<const char*>(msg.data() + pos), rdlength);
    if (rr.type == kTypeA || rr.type == kTypeAAAA) {
      const std::size_t want = rr.type == kTypeA ? 4 : 16;
      // A records must carry exactly 4 octets and AAAA records exactly 16, matching what inet_ntop
      // reads for each family.
      if (rdlength != want) return base::Fail("address record of the wrong length");
      char text[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(rr.type == kTypeA ? AF_INET : AF_INET6, msg.data() + pos, text, sizeof text) == nullptr) {
        return base::Fail("unprintable address");
      }
      rr.ip = text;
    }
    pos += rdlength;
    out.push_back(std::move(rr));
  }
  return base::Ok();
}

}  // namespace

// The 12-octet header holds the id, the flags word and the four section counts, each a big-endian
// 16-bit value.
base::Result<Message> ParseMessage(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderSize) return base::Fail("message shorter than its header");
  Message m;
  m.id = Be16(msg, 0);
  const uint16_t flags = Be16(msg, 2);
  // Flag layout: QR 0x8000, opcode in bits 11 to 14, AA 0x0400, TC 0x0200, RD 0x0100, RA 0x0080,
  // rcode in the low 4 bits. For example, 0x8180 is a response with RD and RA set and rcode 0.
  m.response = (flags & 0x8000) != 0;
  m.opcode = static_cast<uint8_t>((flags >> 11) & 0x0F);
  m.authoritative = (flags & 0x0400) != 0;
  m.truncated = (flags & 0x0200) != 0;
  m.recursion_desired = (flags & 0x0100) != 0;
  m.recursion_available = (flags & 0x0080) != 0;
  m.rcode = static_cast<uint8_t>(flags & 0x000F);
  const uint16_t qdcount = Be16(msg, 4);
  const uint16_t ancount = Be16(msg, 6);
  const uint16_t nscount = Be16(msg, 8);
  const uint16_t arcount = Be16(msg, 10);
  std::size_t pos = kHeaderSize;
  // The same up-front room check as for records. For example, 65535 questions need 327675 octets,
  // far more than any message.
  if (static_cast<std::size_t>(qdcount) * kMinQuestion > msg.size() - pos) {
    return base::Fail("question count exceeds the message");
  }
  m.questions.reserve(qdcount);
  for (uint16_t i = 0; i < qdcount; ++i) {
    Question q;
    auto name = ReadName(msg, pos);
    if (!name) return base::Fail(name.error());
    q.name = std::move(*name);
    if (msg.size() - pos < 4) return base::Fail("question runs past the end of the message");
    q.type = Be16(msg, pos);
    q.cls = Be16(msg, pos + 2);
    pos += 4;
    m.questions.push_back(std::move(q));
  }
  // The sections are read in wire order because each begins where the previous one ended. An error
  // in any record rejects the whole message.
  if (auto st = ReadRecords(msg, pos, ancount, m.answers); !st) return base::Fail(st.error());
  if (auto st = ReadRecords(msg, pos, nscount, m.authorities); !st) return base::Fail(st.error());
  if (auto st = ReadRecords(msg, pos, arcount, m.additionals); !st) return base::Fail(st.error());
  return m;
}

namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherVLAN = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint8_t kProtoUDP = 17;

// Either port being 53 accepts both queries (to 53) and responses (from 53). The UDP length bounds
// the DNS payload, so bytes after it are ignored. The checksum is not checked.
base::Result<Message> FromUDP(std::span<const uint8_t> udp) {
  if (udp.size() < 8) return base::Fail("UDP header cut short");
  const uint16_t src = Be16(udp, 0);
  const uint16_t dst = Be16(udp, 2);
  const std::size_t len = Be16(udp, 4);
  if (src != kDnsPort && dst != kDnsPort) return base::Fail("not DNS: neither port is 53");
  if (len < 8) return base::Fail("invalid UDP length");
  if (len > udp.size()) return base::Fail("UDP datagram cut short");
  return ParseMessage(udp.subspan(8, len - 8));
}

base::Result<Message> FromIPv4(std::span<const uint8_t> ip) {
  if (ip.size() < 20) return base::Fail("IPv4 header cut short");
  // IHL counts 32-bit words. For example, a first byte of 0x45 gives 20 octets and 0x44 gives 16,
  // which is rejected.
  const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  const std::size_t total = Be16(ip, 2);
  if (ihl < 20 || total < ihl) return base::Fail("invalid IPv4 header");
  // The total length, not the captured size, bounds the packet, so Ethernet padding after it is
  // dropped.
  if (total > ip.size()) return base::Fail("IPv4 packet cut short");
  const uint16_t frag = Be16(ip, 6);
  // Rejects both a first fragment (more-fragments bit 0x2000) and any later one (non-zero offset),
  // since neither holds a whole UDP datagram.
  if ((frag & 0x2000) != 0 || (frag & 0x1FFF) != 0) return base::Fail("IPv4 fragment");
  if (ip[9] != kProtoUDP) return base::Fail("not UDP");
  return FromUDP(ip.subspan(ihl, total - ihl));
}

base::Result<Message> FromIPv6(std::span<const uint8_t> ip) {
  if (ip.size() < 40) return base::Fail("IPv6 header cut short");
  const std::size_t payload = Be16(ip, 4);
  // A payload length of 0 is used by jumbograms, whose real length sits in an option. Such packets
  // are refused.
  if (payload == 0) return base::Fail("IPv6 jumbogram");
  if (40 + payload > ip.size()) return base::Fail("IPv6 packet cut short");
  std::span<const uint8_t> rest = ip.subspan(40, payload);
  uint8_t next = ip[6];
  // Extension headers before the transport header; a handful at most in real traffic.
  for (int i = 0; i < 8; ++i) {
    switch (next) {
      case kProtoUDP:
        return FromUDP(rest);
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60: { // destination options
        if (rest.size() < 8) return base::Fail("IPv6 extension header cut short");
        // The length field counts 8-octet units beyond the first 8. For example, rest[1] = 0 gives
        // 8 octets.
        const std::size_t len = (static_cast<std::size_t>(rest[1]) + 1) * 8;
        if (len > rest.size()) return base::Fail("IPv6 extension header cut short");
        next = rest[0];
        rest = rest.subspan(len);
        break;
      }
      case 51: {  // authentication header
        if (rest.size() < 8) return base::Fail("IPv6 extension header cut short");
        // The authentication header counts 4-octet units minus 2. For example, rest[1] = 4 gives
        // (4+2)*4 = 24 octets.
        const std::size_t len = (static_cast<std::size_t>(rest[1]) + 2) * 4;
        if (len > rest.size()) return base::Fail("IPv6 extension header cut short");
        next = rest[0];
        rest = rest.subspan(len);
        break;
      }
      // The fragment header means the UDP datagram is split across packets.
      case 44:
        return base::Fail("IPv6 fragment");
      default:
        return base::Fail("not UDP");
    }
  }
  // Reached only after eight extension headers without reaching UDP.
  return base::Fail("too many IPv6 extension headers");
}

base::Result<Message> FromEtherType(uint16_t type, std::span<const uint8_t> payload) {
  switch (type) {
    case kEtherIPv4: return FromIPv4(payload);
    case kEtherIPv6: return FromIPv6(payload);
    default: return base::Fail(fmt::format("not IP: ethertype 0x{:04x}", type));
  }
}

// The high nibble of the first byte is the IP version.
base::Result<Message> FromRawIP(std::span<const uint8_t> ip) {
  if (ip.empty()) return base::Fail("empty packet");
  switch (ip[0] >> 4) {
    case 4: return FromIPv4(ip);
    case 6: return FromIPv6(ip);
    default: return base::Fail("not IP");
  }
}

}  // namespace

// For Ethernet the EtherType sits at offset 12. Each VLAN or QinQ tag adds 4 octets before the
// next one. For example, 81 00 00 05 08 00 moves at to 16, reads 0x0800, and the IP packet starts
// at 18. A third tag is passed on as its tag type and fails as not IP.
base::Result<Message> DecodePacket(int link_type, std::span<const uint8_t> d) {
  switch (link_type) {
    case kLinkEthernet: {
      if (d.size() < 14) return base::Fail("Ethernet header cut short");
      std::size_t at = 12;
      uint16_t type = Be16(d, at);
      for (int tags = 0; (type == kEtherVLAN || type == kEtherQinQ) && tags < 2; ++tags) {
        // A tag needs its own 4 octets plus the 2 of the following EtherType.
        if (d.size() < at + 6) return base::Fail("VLAN tag cut short");
        at += 4;
        type = Be16(d, at);
      }
      return FromEtherType(type, d.subspan(at + 2));
    }
    // The Linux cooked header is 16 octets with the protocol at 14. SLL2 is 20 octets with the
    // protocol at 0.
    case kLinkLinuxSLL:
      if (d.size() < 16) return base::Fail("Linux cooked header cut short");
      return FromEtherType(Be16(d, 14), d.subspan(16));
    case kLinkLinuxSLL2:
      if (d.size() < 20) return base::Fail("Linux cooked header cut short");
      return FromEtherType(Be16(d, 0), d.subspan(20));
    // Raw IP under either number carries no protocol field, so the version nibble decides.
    case kLinkRaw:
    case kLinkRawFile:
      return FromRawIP(d);
    case kLinkIPv4:
      return FromIPv4(d);
    case kLinkIPv6:
      return FromIPv6(d);
    default:
      return base::Fail(fmt::format("unsupported link type {}", link_type));
  }
}

// Unnamed types fall back to "TYPE" followed by the decimal number, e.g. 65280 gives "TYPE65280".
std::string TypeName(uint16_t type) {
  switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 13: return "HINFO";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 35: return "NAPTR";
    case 39: return "DNAME";
    case 41: return "OPT";
    case 43: return "DS";
    case 46: return "RRSIG";
    case 47: return "NSEC";
    case 48: return "DNSKEY";
    case 50: return "NSEC3";
    case 52: return "TLSA";
    case 64: return "SVCB";
    case 65: return "HTTPS";
    case 99: return "SPF";
    case 255: return "ANY";
    case 257: return "CAA";
    default: return fmt::format("TYPE{}", type);
  }
}

}  // namespace corvane::dnsmonitor
