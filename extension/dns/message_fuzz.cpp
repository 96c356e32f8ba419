// DNS messages come from any application and any resolver: whatever the bytes, parsing ends
// with a message or nothing, never reads outside the input and never loops.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extension/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::extension::dns::DNSMessage;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = DNSMessage::Parse(in);
  if (!m) return 0;
  // What a parsed message reports must come from the input itself.
  if (m->header_and_question.size() > size || in.substr(0, m->header_and_question.size()) != m->header_and_question) {
    __builtin_trap();
  }
  for (const auto& a : m->addresses) {
    if (a.size() != 4 && a.size() != 16) __builtin_trap();
  }
  if (!m->addresses.empty() && !m->is_response) __builtin_trap();
  // The answer keeps the query's header and first question; only flags and counts change.
  auto neg = m->NegativeAnswer(3);
  if (neg.size() != m->header_and_question.size() || neg.substr(12) != m->header_and_question.substr(12) ||
      static_cast<uint8_t>(neg[3]) != 0x83 || (static_cast<uint8_t>(neg[2]) & 0x80) == 0) {
    __builtin_trap();
  }
  return 0;
}
