// Feeds arbitrary bytes as a token's payload (and as a whole token) to the time checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "internal/config/config.h"
#include "ostrel/pkgs/token/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static corvane::base::FakeClock clock;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::config::ValidateTokenWithLeeway(text, std::chrono::seconds(60), &clock);
  const std::string token = corvane::token::Base64URLEncode(R"({"alg":"ES256"})") + "." +
                            corvane::token::Base64URLEncode(text) + ".c2ln";
  (void)corvane::config::ValidateTokenWithLeeway(token, std::chrono::seconds(60), &clock);
  return 0;
}
