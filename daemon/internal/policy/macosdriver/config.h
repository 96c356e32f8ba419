// The extension configuration document (version 2): what the network extension must steer.
// The daemon writes it; the menu-bar client, the control library and the extension read it.
//
// A document with shimPort 0, or with no ports, means teardown: stop steering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend/driver_port_range.h"
#include "base/error.h"

namespace corvane::daemon::policy::macosdriver {

inline constexpr int64_t kConfigVersion = 2;
// The extension refuses more usable ports than this.
inline constexpr std::size_t kMaxPorts = 64;

struct Config {
  bool BlockQUIC = false;
  bool DNSProxy = false;
  std::vector<std::string> ExcludedCIDRs;
  std::vector<std::string> ExcludedHosts;
  std::vector<std::string> ExcludedProcessNames;
  std::vector<std::string> ManagedHosts;
  // Absent is written as null; an empty list as [].
  std::optional<std::vector<uint16_t>> Ports;
  std::vector<std::string> SelfExecutablePaths;
  std::vector<std::string> SelfSigningIDs;
  uint16_t ShimPort = 0;
  int64_t Version = kConfigVersion;

  bool operator==(const Config&) const = default;

  // Teardown: no shim port or no ports to steer.
  bool IsTeardown() const { return ShimPort == 0 || !Ports || Ports->empty(); }
  // Keys in this order; lists left out when empty, "ports" always (null when absent).
  std::string ToJSON() const;
};

// The template every document starts from, and the whole stop document.
Config TemplateConfig();

// Reads a document as its readers do: "version" (1 or 2) and "shimPort" are required, every
// other member may be missing.
base::Result<Config> ParseConfig(std::string_view json);

// The steered ports of the organisation's ranges: 80 and 443 without ranges; never 53; sorted,
// each once, at most 64.
base::Result<std::vector<uint16_t>> PortRangesToPorts(const std::vector<backend::DriverPortRange>& ranges);

}  // namespace corvane::daemon::policy::macosdriver
