// The agent configuration as the gateway sends it, and the copy that may be shown.
#pragma once

#include <string_view>

#include "api/backend/agent_config.h"
#include "base/error.h"

namespace corvane::backend {

// Decodes the gateway's JSON document over NewAgentConfig's defaults. A document that is null,
// not an object, or holds a value of the wrong kind gives an error and no record.
base::Result<AgentConfig> DecodeAgentConfigDocument(std::string_view json);

// A copy fit for logs, diagnostic dumps and status sent to clients: the tunnel proxy's
// credentials (tunnelProxyAuth, tunnelProxyHeaders) are absent and a password in the tunnel
// proxy URL is replaced by "xxxxx".
AgentConfig RedactedAgentConfig(const AgentConfig& config);

}  // namespace corvane::backend
