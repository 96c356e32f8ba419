// The agent configuration fetch with the backend record: the gateway's document decoded over
// the built-in defaults.
#pragma once

#include "api/backend/agent_config.h"
#include "internal/vantry/client.h"

namespace corvane::vantry {

Fetched<backend::AgentConfig> GetConfig(const base::Context& ctx, std::string_view discovery_user, std::string_view url,
                                        std::string_view token, const base::HttpClient& client,
                                        const RetryOptions& opts = {});

}  // namespace corvane::vantry
