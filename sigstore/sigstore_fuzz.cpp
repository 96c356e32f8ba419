// Feeds arbitrary bytes to the bundle parser and verifies whatever parses against a fixed key
// and artifact: nothing may crash, and no bundle of the fuzzer's may verify.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sigstore/sigstore.h"

namespace {
constexpr std::string_view kKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaUSuihWGUOHK74IRxu/X/oWeM726\n"
    "5m9BkyaJ/TlCcSifMu1RB6/bCkfpoU7uPonPNwM+Otzz9yQ8Ofb17av2rA==\n"
    "-----END PUBLIC KEY-----\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = corvane::sigstore::LoadPublicKeyPEM(kKey);
  if (!key) std::abort();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto b = corvane::sigstore::ParseBundle(in);
  (void)corvane::sigstore::DecodeBase64(in);
  if (!b) return 0;
  if (corvane::sigstore::Verify(*b, "artifact", key->key)) std::abort();
  return 0;
}
