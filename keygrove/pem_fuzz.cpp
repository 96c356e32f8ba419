// Feeds arbitrary bytes as key and certificate PEM to the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keygrove/keygrove.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto half = text.size() / 2;
  (void)corvane::keygrove::ReadCertificates(text.substr(0, half), text.substr(half), "pw");
  if (auto b = corvane::keygrove::DecodePEM(text)) {
    (void)corvane::keygrove::EncodePEM(b->first);
    (void)corvane::keygrove::DecryptPrivateKey(b->first, "pw");
  }
  return 0;
}
