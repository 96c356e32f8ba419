// The network-extension facility as the control library sees it: saved transparent-proxy and
// DNS proxy configurations, the state of the transparent proxy's tunnel with its connect
// time, starting and stopping the tunnel, and one message to the running provider with one
// reply.
//
// Here the extension's own service keeps all of that and answers on a Unix socket, the
// broker. Frames are a 4-byte big-endian length and one JSON object:
//   request  {"id": n, "method": "...", "params": {...}}
//   answer   {"id": n, "result": {...}}  or  {"id": n, "error": {"domain", "code", "message"}}
//   event    {"event": "status", "params": {"status": s, "connectedDate": seconds or null}}
// Events are sent only to connections that asked for them with "subscribe".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/net.h"

namespace corvane::netext {

// The extension's identifier, its unit's provider name for both configurations.
inline constexpr std::string_view kProviderBundleIdentifier = "corvane.proxy";
// The broker's socket name in the agent's socket folder.
inline constexpr std::string_view kBrokerSocketName = "corvane-extension";
// The most a frame may carry.
inline constexpr std::size_t kMaxFrame = 1 << 20;
// How deeply a frame's JSON may nest. Copying and writing out a JSON value recurse once per
// level, on the small stacks that serve peers; nothing the two sides exchange nests anywhere
// near this deep.
inline constexpr std::size_t kMaxFrameDepth = 64;

// The tunnel's status, numbered as the platform numbers it.
enum class TunnelStatus : int {
  kInvalid = 0,
  kDisconnected = 1,
  kConnecting = 2,
  kConnected = 3,
  kReasserting = 4,
  kDisconnecting = 5,
};

// Why a provider is stopped.
inline constexpr int kStopReasonUserInitiated = 1;

// Error domains and codes. The configuration errors of kVPNErrorDomain refuse to save a
// configuration that an administrator manages (clients then only talk to the running
// provider); the broker's own failures are of kBrokerErrorDomain.
inline constexpr std::string_view kVPNErrorDomain = "NEVPNErrorDomain";
inline constexpr int kVPNConfigurationInvalid = 1;
inline constexpr int kVPNConfigurationDisabled = 2;
inline constexpr int kVPNConfigurationReadWriteFailed = 5;
inline constexpr std::string_view kBrokerErrorDomain = "corvane.netext";

// An error the broker answered with; carried as the payload of a base::Error.
struct BrokerError {
  std::string domain;
  int code = 0;
};
base::Error MakeBrokerError(std::string domain, int code, std::string message);

struct OnDemandRule {
  std::string action = "connect";
  bool operator==(const OnDemandRule&) const = default;
};

// The application's saved transparent-proxy configuration.
struct TunnelConfiguration {
  std::string provider_bundle_identifier;
  std::string server_address;
  std::string localized_description;
  bool enabled = false;
  bool on_demand_enabled = false;
  std::vector<OnDemandRule> on_demand_rules;
  bool operator==(const TunnelConfiguration&) const = default;
};

// The application's saved DNS proxy configuration.
struct DNSProxyConfiguration {
  std::string provider_bundle_identifier;
  std::string server_address;
  std::string localized_description;
  bool enabled = false;
  bool operator==(const DNSProxyConfiguration&) const = default;
};

nlohmann::json ToJSON(const TunnelConfiguration& c);
nlohmann::json ToJSON(const DNSProxyConfiguration& c);
base::Result<TunnelConfiguration> TunnelConfigurationFromJSON(const nlohmann::json& j);
base::Result<DNSProxyConfiguration> DNSProxyConfigurationFromJSON(const nlohmann::json& j);

// The status and connect time (seconds since the Unix epoch) of the tunnel.
struct TunnelState {
  TunnelStatus status = TunnelStatus::kInvalid;
  std::optional<double> connected_date;
  bool operator==(const TunnelState&) const = default;
};
nlohmann::json ToJSON(const TunnelState& s);
TunnelState TunnelStateFromJSON(const nlohmann::json& j);

// One frame. Reading fails on a length above kMaxFrame, text nested deeper than kMaxFrameDepth
// or text that is no JSON object.
base::Status WriteFrame(base::Conn& conn, const nlohmann::json& j);
base::Result<nlohmann::json> ReadFrame(base::Conn& conn);

// The broker's socket: SocketDir of the agent's local channels + kBrokerSocketName + ".sock".
std::string BrokerSocketPath();

}  // namespace corvane::netext
