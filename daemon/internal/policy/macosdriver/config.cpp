#include "daemon/internal/policy/macosdriver/config.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::daemon::policy::macosdriver {

namespace {

using OJson = nlohmann::ordered_json;

void PutList(OJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

base::Status ReadList(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail(fmt::format("\"{}\" is not a list", key));
  for (const auto& e : *it) {
    if (!e.is_string()) return base::Fail(fmt::format("\"{}\" holds a value that is not a text", key));
    out.push_back(e.get<std::string>());
  }
  return base::Ok();
}

base::Status ReadBool(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail(fmt::format("\"{}\" is not a boolean", key));
  out = it->get<bool>();
  return base::Ok();
}

base::Result<uint16_t> ReadPort(const nlohmann::json& v, const char* key) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 65535) return static_cast<uint16_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535) {
    return static_cast<uint16_t>(v.get<int64_t>());
  }
  return base::Fail(fmt::format("\"{}\" holds {}, not a port", key, v.dump()));
}

}  // namespace

std::string Config::ToJSON() const {
  OJson j;
  j["blockQUIC"] = BlockQUIC;
  j["dnsProxy"] = DNSProxy;
  PutList(j, "excludedCIDRs", ExcludedCIDRs);
  PutList(j, "excludedHosts", ExcludedHosts);
  PutList(j, "excludedProcessNames", ExcludedProcessNames);
  PutList(j, "managedHosts", ManagedHosts);
  if (Ports) {
    j["ports"] = *Ports;
  } else {
    j["ports"] = nullptr;
  }
  PutList(j, "selfExecutablePaths", SelfExecutablePaths);
  PutList(j, "selfSigningIDs", SelfSigningIDs);
  j["shimPort"] = ShimPort;
  j["version"] = Version;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Config TemplateConfig() { return Config{}; }

base::Result<Config> ParseConfig(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("extension configuration is not a JSON object");
  Config c;
  auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer()) return base::Fail("extension configuration has no version");
  c.Version = version->get<int64_t>();
  if (c.Version != 1 && c.Version != 2) return base::Fail(fmt::format("unsupported extension configuration version {}", c.Version));
  auto shim = j.find("shimPort");
  if (shim == j.end() || shim->is_null()) return base::Fail("extension configuration has no shimPort");
  auto port = ReadPort(*shim, "shimPort");
  if (!port) return base::Fail(port.error());
  c.ShimPort = *port;
  for (auto [key, out] : {std::pair{"blockQUIC", &c.BlockQUIC}, std::pair{"dnsProxy", &c.DNSProxy}}) {
    if (auto s = ReadBool(j, key, *out); !s) return base::Fail(s.error());
  }
  for (auto [key, out] : {std::pair{"excludedCIDRs", &c.ExcludedCIDRs}, std::pair{"excludedHosts", &c.ExcludedHosts},
                          std::pair{"excludedProcessNames", &c.ExcludedProcessNames},
                          std::pair{"managedHosts", &c.ManagedHosts},
                          std::pair{"selfExecutablePaths", &c.SelfExecutablePaths},
                          std::pair{"selfSigningIDs", &c.SelfSigningIDs}}) {
    if (auto s = ReadList(j, key, *out); !s) return base::Fail(s.error());
  }
  if (auto ports = j.find("ports"); ports != j.end() && !ports->is_null()) {
    if (!ports->is_array()) return base::Fail("\"ports\" is not a list");
    c.Ports.emplace();
    for (const auto& p : *ports) {
      auto v = ReadPort(p, "ports");
      if (!v) return base::Fail(v.error());
      c.Ports->push_back(*v);
    }
  }
  return c;
}

base::Result<std::vector<uint16_t>> PortRangesToPorts(const std::vector<backend::DriverPortRange>& ranges) {
  if (ranges.empty()) return std::vector<uint16_t>{80, 443};
  std::set<uint16_t> ports;
  for (const auto& r : ranges) {
    if (r.End < r.Start) return base::Fail(fmt::format("invalid port range {}-{}: start is above end", r.Start, r.End));
    if (r.Start <= 0 || r.End > 65535) return base::Fail(fmt::format("invalid port range {}-{}: outside 1-65535", r.Start, r.End));
    for (int64_t p = r.Start; p <= r.End; ++p) {
      if (p == 53) continue;
      if (ports.insert(static_cast<uint16_t>(p)).second && ports.size() > kMaxPorts) {
        return base::Fail(fmt::format("port ranges enumerate to more than {} ports", kMaxPorts));
      }
    }
  }
  if (ports.empty()) return base::Fail("port ranges enumerate to no usable ports");
  return std::vector<uint16_t>(ports.begin(), ports.end());
}

}  // namespace corvane::daemon::policy::macosdriver
