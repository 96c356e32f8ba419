/*
 * Checks AISettingsToAgentConfig and its two vocabulary mappers against settings text. One fully
 * populated document pins how each member lands in the configuration, including the negated
 * "Disabled" flags, ports turned into text and second or millisecond counts turned into duration
 * text. An empty object shows what every left-out member becomes, a table covers duration
 * formatting and vocabulary fallbacks, and a list of bad inputs checks how each error message
 * begins.
 */
#include "internal/qvt/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessary/codec.h"

namespace corvane::qvt {
namespace {

// A tenant's settings with every member set, and the configuration they must give.
constexpr const char* kFullSettings = R"({
  "configuration": {"managedCA": {"enabled": true}},
  "proxy": {
    "system": {"enabled": false, "dynamicPort": true, "listeningPort": 8181, "pacName": "corp"},
    "blockTrafficOnFailure": true,
    "driver": {"enabled": true, "portRanges": [{"start": 80, "end": 80}, {"start": 443, "end": 8443}],
               "excludeAddressTimeout": 600, "quicBlock": true, "excludedProcesses": ["ssh", "git"]}
  },
  "upgrades": {"releaseTrain": "  StableMinusN ", "releaseTrainOffset": 2, "releaseTrainVersion": "1.2.3",
               "attended": true},
  "scanning": {"enabled": true, "interval": 600, "report": {"interval": 43200}, "throttleMilliseconds": 1500},
  "monitoring": {"domainDiscovery": {"enabled": true, "reportInterval": 90},
                 "dns": {"enabled": true, "policy": "ENFORCE"}},
  "tunneling": {"enabled": true,
                "proxy": {"url": "https://tp.example:3128", "headers": {"X-Tenant": "t1"},
                          "auth": {"basic": {"username": "u", "password": "p"}}}},
  "advanced": {"pause": {"enabled": true}, "emergencyPause": {"enabled": true},
               "diagnosticUpload": {"enabled": true, "deadline": 14400}, "metrics": {"enabled": true},
               "ping": {"interval": 3600}, "systrayHidden": true,
               "endpointPolicies": ["p1"], "endpointPolicyComputed": "package x"},
  "unknownMember": {"ignored": true}
})";

TEST(Settings, FullDocument) {
  // The document also carries "unknownMember"; because this call succeeds, a member the decoder
  // does not know is ignored rather than rejected.
  auto c = AISettingsToAgentConfig("realm-1", kFullSettings);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Name, "realm-1");
  // Enabled flags in the settings become negated fields: managedCA enabled true gives
  // ManagedCADisabled false, and proxy.system enabled false gives SystemProxyManagementDisabled
  // true on the next line.
  EXPECT_FALSE(c->ManagedCADisabled);
  EXPECT_TRUE(c->SystemProxyManagementDisabled);
  EXPECT_TRUE(c->UseDynamicPort);
  // The numeric listeningPort 8181 comes back as the text "8181".
  EXPECT_EQ(c->ListeningPort, "8181");
  EXPECT_EQ(c->PacName, "corp");
  EXPECT_TRUE(c->BlockTrafficOnFailure);
  EXPECT_TRUE(c->DriverEnabled);
  ASSERT_TRUE(c->DriverPortRanges.has_value());
  ASSERT_EQ(c->DriverPortRanges->size(), 2u);
  EXPECT_EQ((*c->DriverPortRanges)[1].Start, 443);
  EXPECT_EQ((*c->DriverPortRanges)[1].End, 8443);
  // Timeouts and intervals given in seconds become duration text: excludeAddressTimeout 600 gives
  // "10m0s", and a report interval of 43200 gives "12h0m0s".
  EXPECT_EQ(c->DriverExcludeAddressTimeout, "10m0s");
  // quicBlock true is stored negated, so DriverQUICBlockDisabled is false.
  EXPECT_FALSE(c->DriverQUICBlockDisabled);
  EXPECT_EQ(c->DriverExcludedProcesses, (std::vector<std::string>{"ssh", "git"}));
  // The settings give "  StableMinusN " with blanks on both sides, so the release train is trimmed
  // before it is matched.
  EXPECT_EQ(c->ReleaseTrain, "StableMinusN");
  EXPECT_EQ(c->ReleaseTrainOffset, 2);
  EXPECT_EQ(c->ReleaseTrainVersion, "1.2.3");
  EXPECT_TRUE(c->AttendedUpgrades);
  EXPECT_FALSE(c->ScanDisabled);
  EXPECT_EQ(c->ScanInterval, "10m0s");
  EXPECT_EQ(c->ScanReportInterval, "12h0m0s");
  // throttleMilliseconds is counted in milliseconds, unlike the other intervals: 1500 gives
  // "1.5s".
  EXPECT_EQ(c->ScanThrottle, "1.5s");
  EXPECT_FALSE(c->DomainDiscoveryDisabled);
  // A reportInterval of 90 seconds gives "1m30s", so minutes are split out even below an hour.
  EXPECT_EQ(c->DomainReportInterval, "1m30s");
  EXPECT_FALSE(c->DNSMonitorDisabled);
  // The policy "ENFORCE" is matched without regard to case and written in the configuration's
  // spelling, "Enforce".
  EXPECT_EQ(c->DNSMonitorPolicy, "Enforce");
  EXPECT_TRUE(c->TunnelEnabled);
  EXPECT_EQ(c->TunnelProxyURL, "https://tp.example:3128");
  EXPECT_EQ(c->TunnelProxyHeaders, (std::map<std::string, std::string>{{"X-Tenant", "t1"}}));
  // Only the presence of basic credentials is checked here, not the username or password copied
  // into them.
  ASSERT_TRUE(c->TunnelProxyAuth.has_value() && c->TunnelProxyAuth->Basic.has_value());
  EXPECT_TRUE(c->PauseEnabled);
  EXPECT_TRUE(c->EmergencyPauseEnabled);
  EXPECT_FALSE(c->DiagnosticUploadDisabled);
  EXPECT_EQ(c->DiagnosticUploadDeadline, "4h0m0s");
  EXPECT_TRUE(c->MetricsEnabled);
  EXPECT_EQ(c->PingInterval, "1h0m0s");
  EXPECT_TRUE(c->SystrayGUIHide);
  EXPECT_EQ(c->EndpointPolicies, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(c->EndpointPolicyComputed, "package x");
  // Fields the settings do not carry stay at their zero values, not the record's defaults.
  EXPECT_EQ(c->Region, "");
  EXPECT_EQ(c->LogLevel, "");
  EXPECT_EQ(c->ConfigRefreshInterval, "");
  EXPECT_EQ(c->TokenValidity, "");
  EXPECT_FALSE(c->DriverDNSHTTPSBlockDisabled);
  EXPECT_FALSE(c->DriverExcludedAddresses.has_value());
}

// With nothing set, each enabled flag reads as false, so every negated field below comes out true.
// Each duration is "0s", the port is "0", and the empty release train and DNS policy take their
// fallbacks.
TEST(Settings, EmptyObjectGivesZeroValues) {
  auto c = AISettingsToAgentConfig("r", "{}");
  ASSERT_TRUE(c.has_value());
  for (bool negated : {c->ManagedCADisabled, c->SystemProxyManagementDisabled, c->DriverQUICBlockDisabled,
                       c->ScanDisabled, c->DomainDiscoveryDisabled, c->DNSMonitorDisabled, c->DiagnosticUploadDisabled}) {
    EXPECT_TRUE(negated);
  }
  for (const std::string* t : {&c->DriverExcludeAddressTimeout, &c->ScanInterval, &c->ScanReportInterval,
                               &c->ScanThrottle, &c->DomainReportInterval, &c->DiagnosticUploadDeadline,
                               &c->PingInterval}) {
    EXPECT_EQ(*t, "0s");
  }
  EXPECT_EQ(c->ListeningPort, "0");
  EXPECT_EQ(c->ReleaseTrain, "Stable");
  EXPECT_EQ(c->DNSMonitorPolicy, "Warn");
}

TEST(Settings, DurationsAndVocabulary) {
  auto scan = [](const std::string& scanning) {
    return AISettingsToAgentConfig("r", R"({"scanning":)" + scanning + "}");
  };
  EXPECT_EQ(scan(R"({"throttleMilliseconds":250})")->ScanThrottle, "250ms");
  // A negative count is kept rather than rejected or clamped: -1500 milliseconds gives "-1.5s".
  EXPECT_EQ(scan(R"({"throttleMilliseconds":-1500})")->ScanThrottle, "-1.5s");
  EXPECT_EQ(scan(R"({"interval":86400})")->ScanInterval, "24h0m0s");
  // Beyond the nanosecond range the value saturates instead of overflowing.
  EXPECT_EQ(scan(R"({"interval":9223372036854775807})")->ScanInterval, "2562047h47m16.854775807s");

  struct Train {
    const char* in;
    const char* want;
  } trains[] = {{"manual", "Manual"}, {"STABLE", "Stable"}, {" unstable ", "Unstable"},
                {"specificversion", "SpecificVersion"}, {"", "Stable"}, {"nightly", "Stable"}};
  // Matching trims blanks and ignores case. Both the empty text and the unknown "nightly" fall
  // back to "Stable".
  for (const auto& t : trains) EXPECT_EQ(qvtReleaseTrainToAgentConfigReleaseTrain(t.in), t.want) << t.in;
  EXPECT_EQ(qvtDNSMonitorPolicyToAgentConfigDNSMonitorPolicy(" Warn "), "Warn");
  // " Warn " matches after trimming, while the unknown "block" falls back to "Warn" as well.
  EXPECT_EQ(qvtDNSMonitorPolicyToAgentConfigDNSMonitorPolicy("block"), "Warn");
}

// A settings text of "null" fails the same way as an empty one. A member of the wrong type, such
// as a quoted port or a fractional interval, fails decoding instead of being coerced.
TEST(Settings, Failures) {
  struct Case {
    std::string realm, raw, want_prefix;
  } cases[] = {
      {"", "{}", "qvt agent realm is empty"},
      {"r", "", "qvt AI Security settings are empty"},
      {"r", "null", "qvt AI Security settings are empty"},
      {"r", "[1]", "unable to decode QVT AI Security settings: "},
      {"r", "{", "unable to decode QVT AI Security settings: "},
      {"r", R"({"proxy":{"system":{"listeningPort":"8080"}}})", "unable to decode QVT AI Security settings: "},
      {"r", R"({"scanning":{"interval":1.5}})", "unable to decode QVT AI Security settings: "},
      // Decoded records take a copy of their member, one call per level: a deep one is refused.
      {"r", R"({"tunneling":{"proxy":{"auth":{"x":)" + std::string(300000, '[') + std::string(300000, ']') + "}}}}",
       "unable to decode QVT AI Security settings: "},
  };
  for (const auto& c : cases) {
    auto r = AISettingsToAgentConfig(c.realm, c.raw);
    // ASSERT stops the test at the first case that unexpectedly succeeds, so a later case's error
    // message is never read on an empty result.
    ASSERT_FALSE(r.has_value()) << c.raw;
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
  }
}

}  // namespace
}  // namespace corvane::qvt
