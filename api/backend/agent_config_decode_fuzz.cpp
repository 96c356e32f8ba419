// Feeds arbitrary bytes to the gateway document decoder (JSON and MessagePack) and to the
// duration and time text parsers the configuration's readers use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/backend/agent_config.h"
#include "api/backend/agent_config_gateway.h"
#include "base/duration.h"
#include "base/timetext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = backend::DecodeAgentConfigDocument(text)) {
    // Whatever decodes must encode again and validate without crashing.
    (void)tessary::Encode(tessary::kEncodingMsgpack, *c);
    (void)c->Validate();
  }
  backend::AgentConfig packed = backend::NewAgentConfig();
  (void)tessary::Decode(tessary::kEncodingMsgpack, tessary::Bytes(data, data + size), packed);
  if (auto d = base::ParseDuration(text)) (void)base::FormatDuration(*d);
  if (auto t = base::ParseRFC3339(text)) (void)base::FormatRFC3339(*t);
  return 0;
}
