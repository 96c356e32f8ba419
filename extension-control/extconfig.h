// The extension configuration document as the control library reads it: checked member by
// member as the extension reads it (version 1 or 2, then the optional members, then
// shimPort), and kept as the members it knows, each present only when it was present and not
// null, so that what the library hands on decodes to the same configuration.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::extensioncontrol {

inline constexpr int64_t kExtensionConfigVersion = 2;

struct ExtensionConfig {
  nlohmann::json members;  // the known members only, in their JSON types
  bool teardown = false;   // shimPort 0, or ports absent or empty
  bool dns_proxy = false;  // dnsProxy present and true
};

// The first failure in the extension's order of checks; a version other than 1 or 2 gives
// "unsupported extension config version <v>, expected 2".
base::Result<ExtensionConfig> DecodeExtensionConfig(std::string_view json);

// {"op": op} with "config" when given, as the provider reads it.
std::string EncodeProviderRequest(std::string_view op, const nlohmann::json* config);

struct ProviderResponse {
  bool ok = false;
  std::optional<std::string> detail;
};
// "ok" is required; "detail" may be missing or null.
base::Result<ProviderResponse> DecodeProviderResponse(std::string_view json);

}  // namespace corvane::extensioncontrol
