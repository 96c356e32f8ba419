// The endpoint alias sent to the registration service: a stable, meaningful name for this
// machine where one exists, else a new random UUID.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/machineinfo/machineinfo.h"

namespace corvane::qvt::alias {

// Environment variable that overrides the alias.
inline constexpr const char* kEnvEndpointUniqueID = "KVB_ENDPOINT_UNIQUE_ID";

// True for a value that is empty or a known placeholder once trimmed and lower-cased
// ("none", "0", "default string", "ffffffff-ffff-ffff-ffff-ffffffffffff" ...).
bool IsPlaceholder(std::string_view value);

// Where the candidates come from; tests replace them.
struct Sources {
  std::function<std::string(const char*)> getenv;  // the process environment when empty
  machineinfo::Sources machine;
};

// The first valid candidate, trimmed: the environment override, the firmware serial number,
// the firmware UUID (or machine identifier), else a new version-4 UUID in lower case.
base::Result<std::string> Get(const base::Context& ctx, const Sources& sources = {});

// A new random version-4 UUID, canonical lower-case text.
base::Result<std::string> NewUUID();

}  // namespace corvane::qvt::alias
