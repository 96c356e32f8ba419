#include "api/backend/agent_config_validation.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "api/backend/agent_config.h"
#include "base/duration.h"

namespace corvane::backend {
namespace {

using namespace std::chrono_literals;

// A duration that does not parse counts as zero, so it fails every minimum.
base::Duration DurationOrZero(const std::string& text) { return base::ParseDuration(text).value_or(base::Duration{0}); }

struct Minimum {
  const std::string AgentConfig::*field;
  const char* attribute;
  const char* label;
  base::Duration minimum;
  const char* shown;
};

}  // namespace

MaybeError ValidateAgentConfig(const AgentConfig& c) {
  static const Minimum kMinimums[] = {
      {&AgentConfig::ConfigRefreshInterval, "configRefreshInterval", "ConfigRefreshInterval", 5min, "5m"},
      {&AgentConfig::DiagnosticUploadDeadline, "diagnosticUploadDeadline", "DiagnosticUploadDeadline", 1h, "1h"},
      {&AgentConfig::DomainReportInterval, "domainReportInterval", "DomainReportInterval", 5min, "5m"},
      {&AgentConfig::PingInterval, "pingInterval", "PingInterval", 5min, "5m"},
      {&AgentConfig::ScanInterval, "scanInterval", "ScanInterval", 30s, "30s"},
      {&AgentConfig::ScanReportInterval, "scanReportInterval", "ScanReportInterval", 5min, "5m"},
      {&AgentConfig::TokenTTLFetchInterval, "tokenTTLFetchInterval", "TokenTTLFetchInterval", 10min, "10m"},
  };
  for (const Minimum& m : kMinimums) {
    if (DurationOrZero(c.*m.field) < m.minimum) {
      return MakeErr(m.attribute, fmt::format("'{}' cannot be lower than {}", m.label, m.shown));
    }
  }
  base::Duration validity = DurationOrZero(c.TokenValidity);
  if (validity < base::Duration{30s} || validity > base::Duration{720h}) {
    return MakeErr("tokenValidity", "'TokenValidity' cannot be lower than 30s or greater than 720h");
  }
  if (!c.ListeningPort.empty()) {
    int64_t port = 0;
    if (!ParseListeningPort(c.ListeningPort, port)) {
      return MakeErr("listeningPort", "Invalid 'ListeningPort'. It should be in the range 1024-49151.");
    }
    if (port < 1024 || port > 49151) {
      return MakeErr("listeningPort", "'ListeningPort' should be in the range 1024-49151.");
    }
  }
  if (c.ReleaseTrain == AgentConfigReleaseTrainStableMinusN &&
      (c.ReleaseTrainOffset < 1 || c.ReleaseTrainOffset > 5)) {
    return MakeErr("releaseTrainOffset", "'ReleaseTrainOffset' should be in the range 1-5.");
  }
  if (c.ReleaseTrain == AgentConfigReleaseTrainSpecificVersion) {
    if (c.ReleaseTrainVersion.empty()) {
      return MakeErr("releaseTrainVersion", "'releaseTrainVersion' must not be empty if specific version is selected");
    }
    if (!IsSemanticVersion(c.ReleaseTrainVersion)) {
      return MakeErr("releaseTrainVersion", "'releaseTrainVersion' must be a valid semantic version");
    }
  }
  if (c.DriverPortRanges) {
    for (size_t i = 0; i < c.DriverPortRanges->size(); ++i) {
      const DriverPortRange& r = (*c.DriverPortRanges)[i];
      if (r.Start < 1 || r.Start > 65534) {
        return MakeErr("driverPortRanges",
                       fmt::format("Invalid start port '{}' (position {}): must be within range of 0 and 65535", r.Start, i));
      }
      if (r.End < 1 || r.End > 65534) {
        return MakeErr("driverPortRanges",
                       fmt::format("Invalid end port '{}' (position {}): must be within range of 0 and 65535", r.End, i));
      }
      if (r.End < r.Start) {
        return MakeErr("driverPortRanges",
                       fmt::format("port start '{}' (position {}) must be less than or equal to port end '{}'", r.Start,
                                   i, r.End));
      }
    }
  }
  if (c.EndpointPolicies) {
    std::set<std::string> seen;
    for (size_t i = 0; i < c.EndpointPolicies->size(); ++i) {
      const std::string& name = (*c.EndpointPolicies)[i];
      if (!seen.insert(name).second) {
        return MakeErr(fmt::format("endpointPolicies/{}", i),
                       fmt::format("you cannot have duplicate endpoint policies applied ('{}')", name));
      }
    }
  }
  return std::nullopt;
}

}  // namespace corvane::backend
