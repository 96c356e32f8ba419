// Feeds arbitrary bytes to what the relay reads from its peers: a run-command answer, command
// output that may be UTF-16, and a service manager's environment listing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/cmd/cmd.h"
#include "platform/services/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = corvane::cmd::DecodeRunCommand(text)) (void)corvane::cmd::EncodeRunCommand(*c);
  (void)corvane::cmd::EncodeRunCommand(corvane::cmd::RunCommand{std::string(text), {}, "", corvane::cmd::DecodeUTF16(text), "", nullptr});
  (void)corvane::services::EnvironmentValue(text, "NODE_EXTRA_CA_CERTS");
  return 0;
}
