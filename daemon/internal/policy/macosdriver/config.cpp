/*
 * Converts the extension configuration between the Config struct and its JSON document, and
 * expands the organisation's port ranges into the list of steered ports. ToJSON writes keys in
 * insertion order through an ordered JSON object. ParseConfig leaves all checks to the extension's
 * own decoder and fills defaults for missing members. PortRangesToPorts validates each range
 * before enumerating it into a set.
 */
#include "daemon/internal/policy/macosdriver/config.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "extension/messages/messages.h"

namespace corvane::daemon::policy::macosdriver {

namespace {

using OJson = nlohmann::ordered_json;

// An empty list leaves its key out entirely, and ParseConfig reads a missing key back as the same
// empty vector, so a round trip compares equal.
void PutList(OJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

std::string Config::ToJSON() const {
  OJson j;
  // Keys are inserted in alphabetical order, and ordered_json keeps that order in the output.
  j["blockQUIC"] = BlockQUIC;
  j["dnsProxy"] = DNSProxy;
  PutList(j, "excludedCIDRs", ExcludedCIDRs);
  PutList(j, "excludedHosts", ExcludedHosts);
  PutList(j, "excludedProcessNames", ExcludedProcessNames);
  PutList(j, "managedHosts", ManagedHosts);
  if (Ports) {
    j["ports"] = *Ports;
  } else {
    // Absent ports are written as null so readers can tell them from an empty list; both mean
    // teardown.
    j["ports"] = nullptr;
  }
  PutList(j, "selfExecutablePaths", SelfExecutablePaths);
  PutList(j, "selfSigningIDs", SelfSigningIDs);
  j["shimPort"] = ShimPort;
  j["version"] = Version;
  // Compact output with no indentation; invalid UTF-8 in any string is replaced rather than making
  // dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Config TemplateConfig() { return Config{}; }

base::Result<Config> ParseConfig(std::string_view text) {
  // One reader for the document, the extension's own.
  auto d = extension::messages::ExtensionConfig::Decode(text);
  if (!d) return base::Fail(d.error());
  Config c;
  c.Version = d->version;
  c.ShimPort = d->shimPort;
  // Kept optional, so a missing or null ports member stays absent instead of becoming an empty
  // list.
  c.Ports = d->ports;
  c.BlockQUIC = d->blockQUIC.value_or(false);
  c.DNSProxy = d->dnsProxy.value_or(false);
  c.ExcludedCIDRs = d->excludedCIDRs.value_or(std::vector<std::string>{});
  c.ExcludedHosts = d->excludedHosts.value_or(std::vector<std::string>{});
  c.ExcludedProcessNames = d->excludedProcessNames.value_or(std::vector<std::string>{});
  c.ManagedHosts = d->managedHosts.value_or(std::vector<std::string>{});
  c.SelfExecutablePaths = d->selfExecutablePaths.value_or(std::vector<std::string>{});
  c.SelfSigningIDs = d->selfSigningIDs.value_or(std::vector<std::string>{});
  return c;
}

base::Result<std::vector<uint16_t>> PortRangesToPorts(const std::vector<backend::DriverPortRange>& ranges) {
  if (ranges.empty()) return std::vector<uint16_t>{80, 443};
  std::set<uint16_t> ports;
  for (const auto& r : ranges) {
    // The order check runs first, so 443-80 reports the order, while INT64_MIN-INT64_MAX passes it
    // and fails the bounds check below.
    if (r.End < r.Start) return base::Fail(fmt::format("invalid port range {}-{}: start is above end", r.Start, r.End));
    if (r.Start <= 0 || r.End > 65535) return base::Fail(fmt::format("invalid port range {}-{}: outside 1-65535", r.Start, r.End));
    // The counter is int64_t and End is at most 65535 here, so the loop cannot overflow.
    for (int64_t p = r.Start; p <= r.End; ++p) {
      if (p == 53) continue;
      // Only a newly inserted port is counted, so overlapping ranges are not charged twice;
      // enumeration stops at the 65th distinct port, so 1-65535 fails quickly.
      if (ports.insert(static_cast<uint16_t>(p)).second && ports.size() > kMaxPorts) {
        return base::Fail(fmt::format("port ranges enumerate to more than {} ports", kMaxPorts));
      }
    }
  }
  // Reached when every listed port was 53.
  if (ports.empty()) return base::Fail("port ranges enumerate to no usable ports");
  return std::vector<uint16_t>(ports.begin(), ports.end());
}

}  // namespace corvane::daemon::policy::macosdriver
