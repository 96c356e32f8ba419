// The tenant's AI-security settings, as the registration service delivers them, turned into
// the daemon's agent configuration.
#pragma once

#include <string>
#include <string_view>

#include "api/backend/agent_config.h"
#include "base/error.h"

namespace corvane::qvt {

// A new configuration from every field's zero value (not the record's defaults), filled from
// the settings; realm names it. Fails for an empty realm, empty or null settings, or settings
// that do not decode.
base::Result<backend::AgentConfig> AISettingsToAgentConfig(std::string_view realm, std::string_view raw_settings);

// Service vocabulary to the configuration's; unknown texts fall back with a warning.
backend::AgentConfigReleaseTrainValue qvtReleaseTrainToAgentConfigReleaseTrain(std::string_view text);
backend::AgentConfigDNSMonitorPolicyValue qvtDNSMonitorPolicyToAgentConfigDNSMonitorPolicy(std::string_view text);

}  // namespace corvane::qvt
