/*
 * Copies the daemon's explicitly set options onto the agent configuration inside
 * config::Configuration. A table pairs each flag name with how its value is stored and which
 * member it fills, and UpdateConfigs walks it after setting the region. The proxy URL, the shim
 * address and the listening address are handled after the table.
 */
#include "base/duration.h"
#include "daemon/internal/runner/runner.h"
#include "internal/logging/configure.h"

namespace corvane::daemon::runner {
namespace {

// A duration setting as the agent configuration writes durations ("50ms", "48h0m0s").
std::string DurationText(const initializer::Binder& s, std::string_view key) {
  // A value that does not parse is written as the formatting of a zero duration.
  auto d = base::ParseDuration(s.GetString(key));
  return base::FormatDuration(d ? *d : base::Duration(0));
}

// How a setting lands in the agent configuration.
enum class Kind { kBool, kText, kDuration, kLogLevel };

// flag is used by kBool, and text by kText and kDuration; kLogLevel uses neither. Apply
// dereferences the one its kind names, so each entry must set it.
struct Override {
  const char* key;
  Kind kind;
  bool backend::AgentConfig::*flag = nullptr;
  std::string backend::AgentConfig::*text = nullptr;
};

using AC = backend::AgentConfig;

// In the order of the flag names, as the command's flag set is visited. "proxy-url" targets the
// configuration itself and is handled beside the table.
const Override kOverrides[] = {
    {"block-traffic-on-failure", Kind::kBool, &AC::BlockTrafficOnFailure},
    {"disable-manage-ca", Kind::kBool, &AC::ManagedCADisabled},
    {"disable-system-proxy-management", Kind::kBool, &AC::SystemProxyManagementDisabled},
    {"disable-url-discovery", Kind::kBool, &AC::DomainDiscoveryDisabled},
    {"dns-monitor-disabled", Kind::kBool, &AC::DNSMonitorDisabled},
    {"driver-dns-https-block-disabled", Kind::kBool, &AC::DriverDNSHTTPSBlockDisabled},
    {"driver-exclude-address-timeout", Kind::kText, nullptr, &AC::DriverExcludeAddressTimeout},
    {"driver-quic-block-disabled", Kind::kBool, &AC::DriverQUICBlockDisabled},
    {"listen-port", Kind::kText, nullptr, &AC::ListeningPort},
    {"log-level", Kind::kLogLevel},
    {"pac-name", Kind::kText, nullptr, &AC::PacName},
    {"ping-interval", Kind::kText, nullptr, &AC::PingInterval},
    {"scan-throttle", Kind::kDuration, nullptr, &AC::ScanThrottle},
    {"token-ttl-fetch-interval", Kind::kDuration, nullptr, &AC::TokenTTLFetchInterval},
    {"token-validity", Kind::kDuration, nullptr, &AC::TokenValidity},
    {"use-dynamic-port", Kind::kBool, &AC::UseDynamicPort},
};

void Apply(const Override& o, const initializer::Binder& s, backend::AgentConfig& agent) {
  switch (o.kind) {
    case Kind::kBool:
      agent.*o.flag = s.GetBool(o.key);
      break;
    case Kind::kText:
      agent.*o.text = s.GetString(o.key);
      break;
    case Kind::kDuration:
      agent.*o.text = DurationText(s, o.key);
      break;
    case Kind::kLogLevel:
      agent.LogLevel = logging::StringToLogLevel(s.GetString(o.key));
      break;
  }
}

// A setting that only has its default leaves the agent configuration's value as it was.
bool Explicit(const initializer::Binder& s, std::string_view key) { return s.Given(key) || s.InFile(key); }

}  // namespace

void UpdateConfigs(const initializer::Binder& settings, config::Configuration& cfg) {
  if (!cfg.agent) cfg.agent = backend::AgentConfig{};
  if (std::string region = settings.GetString("region"); !region.empty()) cfg.SetRegion(region);
  for (const auto& o : kOverrides) {
    if (Explicit(settings, o.key)) Apply(o, settings, *cfg.agent);
  }
  // The explicit gateway wins over the one the region chose.
  if (Explicit(settings, "proxy-url")) cfg.proxy_url = settings.GetString("proxy-url");
  // The shim address is rebuilt on every call, using kDefaultShimPort when listen-port-shim has no
  // value.
  cfg.listening_host_port_shim = "127.0.0.1:" + settings.Lookup("listen-port-shim").value_or(kDefaultShimPort);
  if (!cfg.agent->UseDynamicPort) cfg.SetListeningHostPort("127.0.0.1:" + cfg.agent->ListeningPort);
}

}  // namespace corvane::daemon::runner
