/*
 * Turns the AI Security settings JSON that the registration service sends for a realm into a
 * backend::AgentConfig. AISettingsToAgentConfig reads every group with json::Reader into local
 * values that start at zero, false or empty, with all nested readers reporting into the top
 * reader's single error record. It checks that error once and then copies the values into the
 * config. Enabled switches become the config's Disabled flags by negation, whole-number intervals
 * become duration text through DurationText, and release train and DNS policy strings map to fixed
 * values with a logged fallback.
 */
#include "internal/qvt/settings.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "internal/logging/log.h"
#include "internal/qvt/jsonread.h"

namespace corvane::qvt {

namespace {

// Trims surrounding whitespace before lowercasing, so " StableMinusN " compares as "stableminusn";
// text of only whitespace gives "".
std::string Lower(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  std::string out(s.substr(b, e - b + 1));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A count of `unit_ns` nanoseconds as duration text; counts beyond the 64-bit nanosecond range
// (about 292 years) saturate.
std::string DurationText(int64_t count, int64_t unit_ns) {
  int64_t ns;
  // For example, 300 seconds is 300000000000 ns. A count of 10000000000 seconds overflows the
  // multiply and becomes the int64 maximum, and a negative overflowing count saturates to the
  // minimum.
  if (__builtin_mul_overflow(count, unit_ns, &ns)) {
    ns = count < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return base::FormatDuration(std::chrono::nanoseconds(ns));
}

std::string Seconds(int64_t s) { return DurationText(s, 1'000'000'000); }
std::string Millis(int64_t ms) { return DurationText(ms, 1'000'000); }

// Reads one "a.b.enabled"-style switch.
bool Switch(json::Reader& parent, const nlohmann::json* obj, const char* key) {
  bool v = false;
  // An absent group leaves the switch false, and a non-boolean "enabled" is recorded as an error
  // in the parent's record.
  if (obj) json::Reader(*obj, parent).Bool(key, v);
  return v;
}

}  // namespace

backend::AgentConfigReleaseTrainValue qvtReleaseTrainToAgentConfigReleaseTrain(std::string_view text) {
  std::string t = Lower(text);
  if (t == "manual") return "Manual";
  if (t == "stable") return "Stable";
  if (t == "unstable") return "Unstable";
  if (t == "stableminusn") return "StableMinusN";
  if (t == "specificversion") return "SpecificVersion";
  // Any other text, including an empty or absent releaseTrain, logs a warning and falls back to
  // Stable.
  logging::Warn("Unknown release train provided by QVT; defaulting to Stable", {{"value", text}});
  return "Stable";
}

backend::AgentConfigDNSMonitorPolicyValue qvtDNSMonitorPolicyToAgentConfigDNSMonitorPolicy(std::string_view text) {
  std::string t = Lower(text);
  if (t == "warn") return "Warn";
  if (t == "enforce") return "Enforce";
  // Unmatched text, an absent policy included, falls back to Warn.
  logging::Warn("Unknown DNS monitor policy provided by QVT; defaulting to Warn", {{"value", text}});
  return "Warn";
}

base::Result<backend::AgentConfig> AISettingsToAgentConfig(std::string_view realm, std::string_view raw) {
  if (realm.empty()) return base::Fail("qvt agent realm is empty");
  // The literal "null" is refused here with the emptiness message, rather than reaching the
  // not-an-object check.
  if (raw.empty() || raw == "null") return base::Fail("qvt AI Security settings are empty");
  auto fail = [](std::string why) {
    return base::Fail(base::Errorf("unable to decode QVT AI Security settings: {}", base::MakeError(std::move(why))));
  };
  auto parsed = json::Parse(raw);
  // Parse errors cover both invalid JSON and nesting beyond json::kMaxNesting.
  if (!parsed) return fail(parsed.error().Message());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return fail("settings are not a JSON object");

  json::Reader top(doc);
  // Every group may be absent; an absent member reads as its zero value.
  auto obj = [](json::Reader& r, const nlohmann::json* parent, const char* key) -> const nlohmann::json* {
    if (!parent) return nullptr;
    return json::Reader(*parent, r).Object(key);
  };

  bool managed_ca = false, sys_enabled = false, dynamic_port = false, block = false, drv_enabled = false,
       quic = false, attended = false, scan_enabled = false, dd_enabled = false, dns_enabled = false,
       tun_enabled = false, pause = false, emergency = false, diag_enabled = false, metrics = false,
       systray_hidden = false;
  int64_t listening_port = 0, exclude_timeout = 0, train_offset = 0, scan_interval = 0, report_interval = 0,
          throttle_ms = 0, domain_interval = 0, diag_deadline = 0, ping_interval = 0;
  std::string pac_name, train, train_version, dns_policy, tun_url, computed;
  std::vector<std::string> excluded_processes, endpoint_policies;
  std::map<std::string, std::string> tun_headers;
  // Stays empty when portRanges is absent or null, and is engaged (possibly with no entries) when
  // it is an array, so the config can tell the two apart.
  std::optional<std::vector<backend::DriverPortRange>> port_ranges;
  std::optional<backend::TunnelProxyAuth> tun_auth;

  const auto* configuration = top.Object("configuration");
  managed_ca = Switch(top, obj(top, configuration, "managedCA"), "enabled");

  if (const auto* proxy = top.Object("proxy")) {
    json::Reader pr(*proxy, top);
    pr.Bool("blockTrafficOnFailure", block);
    if (const auto* system = pr.Object("system")) {
      // Nested readers take top as their parent and share its single error record, so the final
      // top.Error() check covers every level.
      json::Reader sr(*system, top);
      sr.Bool("enabled", sys_enabled);
      sr.Bool("dynamicPort", dynamic_port);
      sr.Int("listeningPort", listening_port);
      sr.String("pacName", pac_name);
    }
    if (const auto* driver = pr.Object("driver")) {
      json::Reader dr(*driver, top);
      dr.Bool("enabled", drv_enabled);
      dr.Int("excludeAddressTimeout", exclude_timeout);
      dr.Bool("quicBlock", quic);
      dr.StringList("excludedProcesses", excluded_processes);
      if (const auto* ranges = dr.Array("portRanges")) {
        port_ranges.emplace();
        for (const auto& r : *ranges) {
          // Port ranges and tunnel auth are decoded by their own types and return at once on
          // failure, ahead of any type error the readers have recorded so far.
          if (!r.is_object()) return fail("port range is not an object");
          backend::DriverPortRange range{};
          if (auto s = range.DecodeValue(tessary::codec::Value(r), tessary::Format::kJSON); !s) {
            return fail(s.error().Message());
          }
          port_ranges->push_back(std::move(range));
        }
      }
    }
  }
  if (const auto* upgrades = top.Object("upgrades")) {
    json::Reader ur(*upgrades, top);
    ur.String("releaseTrain", train);
    ur.Int("releaseTrainOffset", train_offset);
    ur.String("releaseTrainVersion", train_version);
    ur.Bool("attended", attended);
  }
  if (const auto* scanning = top.Object("scanning")) {
    json::Reader sr(*scanning, top);
    sr.Bool("enabled", scan_enabled);
    sr.Int("interval", scan_interval);
    sr.Int("throttleMilliseconds", throttle_ms);
    if (const auto* report = sr.Object("report")) json::Reader(*report, top).Int("interval", report_interval);
  }
  if (const auto* monitoring = top.Object("monitoring")) {
    json::Reader mr(*monitoring, top);
    if (const auto* dd = mr.Object("domainDiscovery")) {
      json::Reader dr(*dd, top);
      dr.Bool("enabled", dd_enabled);
      dr.Int("reportInterval", domain_interval);
    }
    if (const auto* dns = mr.Object("dns")) {
      json::Reader dr(*dns, top);
      dr.Bool("enabled", dns_enabled);
      dr.String("policy", dns_policy);
    }
  }
  if (const auto* tunneling = top.Object("tunneling")) {
    json::Reader tr(*tunneling, top);
    tr.Bool("enabled", tun_enabled);
    if (const auto* proxy = tr.Object("proxy")) {
      json::Reader pr(*proxy, top);
      pr.String("url", tun_url);
      pr.StringMap("headers", tun_headers);
      if (const auto* auth = pr.Object("auth")) {
        backend::TunnelProxyAuth a{};
        if (auto s = a.DecodeValue(tessary::codec::Value(*auth), tessary::Format::kJSON); !s) {
          return fail(s.error().Message());
        }
        tun_auth = std::move(a);
      }
    }
  }
  if (const auto* advanced = top.Object("advanced")) {
    json::Reader ar(*advanced, top);
    pause = Switch(top, ar.Object("pause"), "enabled");
    emergency = Switch(top, ar.Object("emergencyPause"), "enabled");
    if (const auto* diag = ar.Object("diagnosticUpload")) {
      json::Reader dr(*diag, top);
      dr.Bool("enabled", diag_enabled);
      dr.Int("deadline", diag_deadline);
    }
    metrics = Switch(top, ar.Object("metrics"), "enabled");
    if (const auto* ping = ar.Object("ping")) json::Reader(*ping, top).Int("interval", ping_interval);
    ar.Bool("systrayHidden", systray_hidden);
    ar.StringList("endpointPolicies", endpoint_policies);
    ar.String("endpointPolicyComputed", computed);
  }
  // Only the first type error recorded anywhere in the document is reported.
  if (auto err = top.Error()) return fail(*err);

  backend::AgentConfig c{};
  c.Name = std::string(realm);
  // The settings state what is enabled while the config stores what is disabled, so an absent
  // switch leaves its feature disabled.
  c.ManagedCADisabled = !managed_ca;
  c.SystemProxyManagementDisabled = !sys_enabled;
  c.UseDynamicPort = dynamic_port;
  // An absent listeningPort becomes the text "0".
  c.ListeningPort = std::to_string(listening_port);
  c.PacName = pac_name;
  c.BlockTrafficOnFailure = block;
  c.DriverEnabled = drv_enabled;
  c.DriverPortRanges = std::move(port_ranges);
  c.DriverExcludeAddressTimeout = Seconds(exclude_timeout);
  c.DriverQUICBlockDisabled = !quic;
  // Empty lists and maps leave their config fields at their defaults rather than setting them
  // empty.
  if (!excluded_processes.empty()) c.DriverExcludedProcesses = std::move(excluded_processes);
  c.ReleaseTrain = qvtReleaseTrainToAgentConfigReleaseTrain(train);
  c.ReleaseTrainOffset = train_offset;
  c.ReleaseTrainVersion = train_version;
  c.AttendedUpgrades = attended;
  c.ScanDisabled = !scan_enabled;
  // An absent interval reads as 0 and becomes the duration text for zero.
  c.ScanInterval = Seconds(scan_interval);
  c.ScanReportInterval = Seconds(report_interval);
  c.ScanThrottle = Millis(throttle_ms);
  c.DomainDiscoveryDisabled = !dd_enabled;
  c.DomainReportInterval = Seconds(domain_interval);
  c.DNSMonitorDisabled = !dns_enabled;
  c.DNSMonitorPolicy = qvtDNSMonitorPolicyToAgentConfigDNSMonitorPolicy(dns_policy);
  c.TunnelEnabled = tun_enabled;
  c.TunnelProxyURL = tun_url;
  if (!tun_headers.empty()) c.TunnelProxyHeaders = std::move(tun_headers);
  // This stays empty unless an auth object was present and decoded.
  c.TunnelProxyAuth = std::move(tun_auth);
  c.PauseEnabled = pause;
  c.EmergencyPauseEnabled = emergency;
  c.DiagnosticUploadDisabled = !diag_enabled;
  c.DiagnosticUploadDeadline = Seconds(diag_deadline);
  c.MetricsEnabled = metrics;
  c.PingInterval = Seconds(ping_interval);
  c.SystrayGUIHide = systray_hidden;
  if (!endpoint_policies.empty()) c.EndpointPolicies = std::move(endpoint_policies);
  c.EndpointPolicyComputed = computed;
  return c;
}

}  // namespace corvane::qvt
