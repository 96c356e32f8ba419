/*
 * Reads the parts of a DNS message the proxy needs and builds an empty reply. From the header it
 * takes the id and response flag, from the first question its name and type, and from a successful
 * response its A and AAAA addresses with their smallest TTL. ReadName follows compression pointers
 * within bounded pointer and length limits, and returns where the name ends in the original byte
 * stream. Parse uses that to step over the questions and the answer records. NegativeAnswer reuses
 * the header and first-question bytes Parse kept, so it needs a parsed message.
 */
#include "extension/dns/message.h"

#include <algorithm>

#include "base/utf8.h"

namespace corvane::extension::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;

uint16_t U16(std::string_view b, std::size_t at) {
  // Big-endian: bytes 0x01 0xBB give 443.
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

uint32_t U32(std::string_view b, std::size_t at) {
  return (static_cast<uint32_t>(U16(b, at)) << 16) | U16(b, at + 2);
}

// DNS names compare without regard to ASCII case; other characters are kept as they are.
void AsciiLower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> ReadName(std::string_view msg, std::size_t start) {
  const std::size_t n = msg.size();
  if (start >= n) return std::nullopt;
  std::string name;
  std::size_t total = 0;
  int pointers = 0;
  std::optional<std::size_t> resume;
  std::size_t p = start;
  // Invariant: p < n at the top of every round.
  for (;;) {
    const auto c = static_cast<uint8_t>(msg[p]);
    // After a pointer, the next read position is just past the first pointer, not past the bytes
    // it led to.
    if (c == 0) return std::make_pair(std::move(name), resume ? *resume : p + 1);
    if (c >= 0xC0) {
      if (p + 1 >= n || pointers >= kMaxPointers) return std::nullopt;
      // The low six bits of the first byte and all of the next byte give a 14-bit offset into the
      // whole message.
      const std::size_t target = (static_cast<std::size_t>(c & 0x3F) << 8) | static_cast<uint8_t>(msg[p + 1]);
      if (target >= n) return std::nullopt;
      if (!resume) resume = p + 2;
      ++pointers;
      p = target;
      continue;
    }
    if (c >= 0x40) return std::nullopt;  // reserved label types
    if (p + 1 + c > n) return std::nullopt;
    total += c + 1;
    if (total > kMaxNameLength) return std::nullopt;
    // For 3 "www", 7 "example", 3 "com", 0, total reaches 4, 12 and 16, and a dot goes in before
    // every label except the first.
    if (total != c + 1u) name.push_back('.');  // not the first label
    base::AppendRepairedUtf8(name, msg.substr(p + 1, c));
    p += 1 + c;
    if (p >= n) return std::nullopt;  // the terminating zero must lie inside the buffer
  }
}

std::optional<DNSMessage> DNSMessage::Parse(std::string_view b) {
  const std::size_t n = b.size();
  if (n < kHeaderSize) return std::nullopt;
  const uint16_t qdcount = U16(b, 4);
  if (qdcount == 0) return std::nullopt;

  auto first = ReadName(b, kHeaderSize);
  if (!first) return std::nullopt;
  std::size_t e = first->second;
  // The first question's name must be followed by its 2-byte type and 2-byte class.
  if (e + 4 > n) return std::nullopt;

  DNSMessage m;
  m.type = U16(b, e);
  m.header_and_question = std::string(b.substr(0, e + 4));
  std::size_t p = e + 4;
  // The remaining questions are only skipped, to find where the answer records begin.
  for (uint16_t q = 1; q < qdcount; ++q) {
    auto next = ReadName(b, p);
    if (!next || next->second + 4 > n) return std::nullopt;
    p = next->second + 4;
  }

  m.id = U16(b, 0);
  m.is_response = (static_cast<uint8_t>(b[2]) & 0x80) != 0;
  const uint8_t rcode = static_cast<uint8_t>(b[3]) & 0x0F;
  const uint16_t ancount = U16(b, 6);
  if (m.is_response && rcode == 0) {
    bool collected = false;
    for (uint16_t i = 0; i < ancount; ++i) {
      auto owner = ReadName(b, p);
      // A record that is cut short ends the scan, but the addresses already collected are kept.
      if (!owner) break;
      const std::size_t r = owner->second;
      if (r + 10 > n) break;
      const uint16_t type = U16(b, r);
      const uint32_t ttl = U32(b, r + 4);
      const uint16_t rdlength = U16(b, r + 8);
      const std::size_t end = r + 10 + rdlength;
      if (end > n) break;
      if ((type == kTypeA && rdlength == 4) || (type == kTypeAAAA && rdlength == 16)) {
        m.addresses.emplace_back(b.substr(r + 10, rdlength));
        // The smallest TTL is taken only over the A and AAAA records collected, not over other
        // record types.
        m.min_ttl = collected ? std::min(m.min_ttl, ttl) : ttl;
        collected = true;
      }
      p = end;
    }
  }

  m.name = std::move(first->first);
  AsciiLower(m.name);
  if (!m.name.empty() && m.name.back() == '.') m.name.pop_back();
  return m;
}

std::string DNSMessage::NegativeAnswer(uint8_t rcode) const {
  std::string out = header_and_question;
  if (out.size() < kHeaderSize) return out;  // never the case for a parsed message
  // The response flag is set. The opcode and recursion-desired bits are kept, and the
  // authoritative and truncated bits are cleared.
  out[2] = static_cast<char>(0x80 | (static_cast<uint8_t>(out[2]) & 0x79));
  // Recursion-available is set with the given rcode, and the remaining flag bits are cleared.
  out[3] = static_cast<char>(0x80 | (rcode & 0x0F));
  // One question and no answer, authority or additional records, matching the single question kept
  // in header_and_question.
  static constexpr char kCounts[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  out.replace(4, 8, kCounts, 8);
  return out;
}

}  // namespace corvane::extension::dns
