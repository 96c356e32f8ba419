/*
 * Fetches the agent configuration as the backend record: a fixed decoder, the gateway's
 * agent-config document decoder, feeds the generic GetConfig, so every 200 body goes through the
 * fetch retry rule.
 */
#include "internal/vantry/agentconfig.h"

#include "api/backend/agent_config_gateway.h"

namespace corvane::vantry {

Fetched<backend::AgentConfig> GetConfig(const base::Context& ctx, std::string_view discovery_user, std::string_view url,
                                        std::string_view token, const base::HttpClient& client,
                                        const RetryOptions& opts) {
  // The lambda drops the generic decoder's extra context and only forwards the body.
  DecodeFunc<backend::AgentConfig> decode = [](std::string_view body) {
    return backend::DecodeAgentConfigDocument(body);
  };
  return GetConfig<backend::AgentConfig>(ctx, discovery_user, url, token, client, decode, opts);
}

}  // namespace corvane::vantry
