// A minimal reader of DNS messages (RFC 1035 wire format) and a builder of empty negative
// answers, for the extension's DNS proxy.
//
// It reads the header, the first question and the A and AAAA records of the answer section,
// and nothing else: no record is ever written, and the authority and additional sections are
// never looked at. Every read is bounds-checked and compression pointers are limited, so no
// input can make it read outside the buffer or loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::extension::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeNXDomain = 3;

// The most compression pointers one name may follow.
inline constexpr int kMaxPointers = 16;
// The longest encoded name, its terminating zero byte left out.
inline constexpr std::size_t kMaxNameLength = 255;

struct DNSMessage {
  // RDATA of the collected answer records in message order: 4 bytes for A, 16 for AAAA.
  std::vector<std::string> addresses;
  // Bytes 0 up to the end of the first question, exactly as received.
  std::string header_and_question;
  uint16_t id = 0;
  bool is_response = false;
  // Smallest TTL of the collected address records; 0 when none was collected.
  uint32_t min_ttl = 0;
  // The first question's name: lowercased, without one final ".".
  std::string name;
  uint16_t type = 0;

  // Nothing for a short header, no question, or a damaged first question. Damage in the
  // answer section only ends the collection of addresses.
  static std::optional<DNSMessage> Parse(std::string_view bytes);

  // An answer to the first question with no records and the given response code: the
  // query's header (ID, opcode and RD kept; QR and RA set; AA, TC, Z, AD and CD cleared;
  // QDCOUNT 1, every other count 0) followed by the first question as the query carried it.
  std::string NegativeAnswer(uint8_t rcode) const;
};

// Decodes the name at `start`: its labels joined with "." (the root name gives ""), each
// label's bytes read as UTF-8 with ill-formed sequences replaced by U+FFFD, and the offset of
// the first byte after the name's encoding at `start`. Nothing for a name that runs out of
// the buffer, uses a reserved label type, is longer than 255 bytes or follows more than 16
// compression pointers.
std::optional<std::pair<std::string, std::size_t>> ReadName(std::string_view msg, std::size_t start);

}  // namespace corvane::extension::dns
