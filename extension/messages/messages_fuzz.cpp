// Provider messages and configuration documents come from a local peer: whatever the bytes,
// decoding ends with a value or an error, never a crash, and what decodes encodes to a
// document that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extension/messages/messages.h"

using namespace corvane::extension::messages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = ProviderRequest::Decode(text); r && r->config) {
    auto again = ExtensionConfig::Decode(r->config->Encode());
    if (!again || !(*again == *r->config)) __builtin_trap();
  }
  if (auto c = ExtensionConfig::Decode(text)) {
    if (c->version != 1 && c->version != 2) __builtin_trap();
  }
  (void)ProviderResponse::Decode(text);
  return 0;
}
