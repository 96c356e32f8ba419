// Feeds arbitrary bytes to the log-bundle decoders (JSON with base64 data, MessagePack with
// binary data) and to the base64 reader; whatever decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/backend/log_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = backend::Base64Decode(text)) {
    if (backend::Base64Encode(*b) != text) std::abort();  // one text per byte list
  }
  for (const char* encoding : {tessary::kEncodingJSON, tessary::kEncodingMsgpack}) {
    backend::LogBundle bundle = backend::NewLogBundle();
    if (!tessary::Decode(encoding, tessary::Bytes(data, data + size), bundle)) continue;
    auto again = tessary::Encode(encoding, bundle);
    if (!again) std::abort();
    backend::LogBundle back;
    if (!tessary::Decode(encoding, *again, back) || back.Data != bundle.Data) std::abort();
    (void)bundle.Validate();
  }
  return 0;
}
