// The limits that tie an agent configuration's values together.
#pragma once

#include "api/backend/validators.h"

namespace corvane::backend {

class AgentConfig;

// The first limit the configuration breaks, or nothing. Changes nothing.
MaybeError ValidateAgentConfig(const AgentConfig& config);

}  // namespace corvane::backend
