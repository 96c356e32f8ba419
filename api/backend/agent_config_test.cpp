#include <bson/bson.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/backend/agent_config.h"
#include "api/backend/agent_config_gateway.h"
#include "api/backend/agent_config_validation.h"
#include "tessary/python_msgpack.h"

namespace corvane::backend {
namespace {

using namespace std::chrono;

const char* const kDefaultsJson =
    R"({"DNSMonitorDisabled":false,"DNSMonitorPolicy":"Warn","attendedUpgrades":false,"blockTrafficOnFailure":false,)"
    R"("configRefreshInterval":"1h","createTime":null,"description":"","diagnosticUploadDeadline":"4h",)"
    R"("diagnosticUploadDisabled":false,"domainDiscoveryDisabled":false,"domainReportInterval":"10m",)"
    R"("driverDNSHTTPSBlockDisabled":false,"driverEnabled":false,"driverExcludeAddressTimeout":"1h",)"
    R"("driverExcludedAddresses":[],"driverExcludedProcesses":[],"driverPortRanges":null,)"
    R"("driverQUICBlockDisabled":false,"emergencyPauseEnabled":false,"endpointPolicies":[],"listeningPort":"8081",)"
    R"("logLevel":"Info","managedCADisabled":false,"metricsEnabled":false,"name":"","pacName":"","pauseEnabled":false,)"
    R"("pingInterval":"6h","priority":0,"region":"","releaseTrain":"Stable","releaseTrainOffset":0,)"
    R"("releaseTrainVersion":"","scanDisabled":false,"scanInstalledApps":null,"scanInterval":"5m",)"
    R"("scanReportInterval":"12h","scanThrottle":"50ms","subject":[],"systemProxyManagementDisabled":false,)"
    R"("systrayGUIHide":false,"tokenTTLFetchInterval":"4h","tokenValidity":"48h","tunnelEnabled":false,)"
    R"("tunnelProxyAuth":null,"tunnelProxyHeaders":{},"tunnelProxyURL":"","updateTime":null,"useDynamicPort":false})";

std::string Json(const tessary::Encodable& r) {
  auto out = tessary::Encode(tessary::kEncodingJSON, r);
  EXPECT_TRUE(out.has_value());
  return out ? tessary::ToString(*out) : "";
}

tessary::Errors ErrorsOf(const base::Status& s) {
  if (s) return {};
  const auto* errs = base::As<tessary::Errors>(s.error());
  EXPECT_NE(errs, nullptr) << s.error().Message();
  return errs ? *errs : tessary::Errors{};
}

std::vector<std::string> Descriptions(const tessary::Errors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Description);
  return out;
}

AgentConfig Valid() {
  AgentConfig c = NewAgentConfig();
  c.Name = "default config";
  return c;
}

TEST(AgentConfigTest, ConstructorEncodesEveryDefault) {
  AgentConfig c = NewAgentConfig();
  EXPECT_EQ(c.ModelVersion, 1);
  EXPECT_EQ(Json(c), kDefaultsJson);
  EXPECT_EQ(c.Identity().String(), "<Identity agentconfig|agentconfigs>");
  EXPECT_EQ(c.String(), "<agentconfig:>");
  EXPECT_EQ(c.AttributeSpecifications().size(), 55u);
  int defaults = 0;
  for (const auto& [field, spec] : c.AttributeSpecifications()) defaults += spec.DefaultValue.has_value();
  EXPECT_EQ(defaults, 14);
  EXPECT_NO_THROW(std::any_cast<AgentConfigLogLevelValue>(c.SpecificationForAttribute("loglevel").DefaultValue));
  EXPECT_EQ(std::any_cast<std::string>(c.SpecificationForAttribute("PingInterval").DefaultValue), "6h");
  EXPECT_EQ(c.SpecificationForAttribute("ID").BSONFieldName, "_id");
  EXPECT_EQ(c.SpecificationForAttribute("scanrunningprocesses").BSONFieldName, "");
  EXPECT_EQ(c.SpecificationForAttribute("logLevel").Name, "");  // exposed names are not keys

  // Built without the constructor: no defaults at all.
  AgentConfig bare;
  EXPECT_EQ(bare.LogLevel, "");
  EXPECT_EQ(bare.PingInterval, "");
  EXPECT_FALSE(bare.Subject.has_value());
}

TEST(AgentConfigTest, GatewayDocumentDecodesOverDefaults) {
  auto plain = DecodeAgentConfigDocument("{}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Json(*plain), kDefaultsJson);

  auto c = DecodeAgentConfigDocument(R"({"pingInterval":"30m","LOGLEVEL":"Debug","unknown":[1,2]})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  nlohmann::json want = nlohmann::json::parse(kDefaultsJson);
  want["pingInterval"] = "30m";
  want["logLevel"] = "Debug";
  EXPECT_EQ(nlohmann::json::parse(Json(*c)), want);

  c = DecodeAgentConfigDocument(
      R"({"listeningPort":"","logLevel":null,"driverExcludedAddresses":null,"tunnelProxyHeaders":{"X-A":"1"},)"
      R"("tunnelProxyAuth":{"basic":{"username":"u","password":"p"}},"driverPortRanges":[{"start":1,"end":2},null],)"
      R"("subject":[["a=b"]],"endpointPolicies":["x"],"createTime":"2025-05-01T12:00:00.5Z"})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->ListeningPort, "");
  EXPECT_EQ(c->LogLevel, "Info");
  EXPECT_FALSE(c->DriverExcludedAddresses.has_value());
  EXPECT_EQ(*c->TunnelProxyHeaders, (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_EQ(c->TunnelProxyAuth->Basic->Username, "u");
  ASSERT_EQ(c->DriverPortRanges->size(), 1u);  // the null entry is dropped
  EXPECT_EQ((*c->DriverPortRanges)[0].End, 2);
  EXPECT_EQ(*c->EndpointPolicies, std::vector<std::string>{"x"});
  EXPECT_EQ(base::FormatRFC3339(c->GetCreateTime()), "2025-05-01T12:00:00.5Z");
  std::string text = Json(*c);
  EXPECT_NE(text.find(R"("driverExcludedAddresses":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("createTime":"2025-05-01T12:00:00.5Z")"), std::string::npos);
}

TEST(AgentConfigTest, GatewayDocumentFailures) {
  for (const char* doc : {"null", "[]", "\"x\"", "1", R"({"priority":"1"})", R"({"priority":1.5})",
                          R"({"driverEnabled":"true"})", R"({"endpointPolicies":{}})", R"({"name":7})", "{"}) {
    auto c = DecodeAgentConfigDocument(doc);
    ASSERT_FALSE(c.has_value()) << doc;
    EXPECT_EQ(c.error().Message().rfind("unable to decode application/json: ", 0), 0u) << c.error().Message();
  }
}

TEST(AgentConfigTest, ValidateAcceptsDefaultsAndRestoresThem) {
  AgentConfig c = Valid();
  EXPECT_TRUE(c.Validate().has_value());

  c.PingInterval = "";
  c.ListeningPort = "";
  c.LogLevel = "";
  EXPECT_TRUE(c.Validate().has_value());
  EXPECT_EQ(c.PingInterval, "6h");
  EXPECT_EQ(c.ListeningPort, "8081");
  EXPECT_EQ(c.LogLevel, "Info");
}

TEST(AgentConfigTest, MissingNameGivesOnlyTheRequiredError) {
  AgentConfig c = NewAgentConfig();
  c.LogLevel = "Verbose";
  tessary::Errors errs = ErrorsOf(c.Validate());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Description, "Attribute 'name' is required");
  EXPECT_EQ(errs[0].Data->at("attribute"), "name");

  c.Name = " x";
  EXPECT_EQ(Descriptions(ErrorsOf(c.Validate())),
            (std::vector<std::string>{"Data 'Verbose' of attribute 'logLevel' is not in list '[Info Warn Error Debug]'",
                                      "name must not contain any leading or trailing spaces."}));
  c.Name = "bad!name";
  c.LogLevel = "Info";
  EXPECT_EQ(Descriptions(ErrorsOf(c.Validate())),
            (std::vector<std::string>{"Data 'bad!name' of attribute 'name' must only contain alpha numerical "
                                      "characters, '-', '_', '@', '.' or space."}));
}

TEST(AgentConfigTest, UnparsableIntervalGivesTwoErrorsInOrder) {
  AgentConfig c = Valid();
  c.PingInterval = "10";
  tessary::Errors errs = ErrorsOf(c.Validate());
  EXPECT_EQ(Descriptions(errs),
            (std::vector<std::string>{"Attribute 'pingInterval' must be valid duration (example: 1h or 30s)",
                                      "'PingInterval' cannot be lower than 5m"}));
  EXPECT_EQ(errs[0].Subject, "api");
}

// The limits, each alone on an otherwise valid configuration.
TEST(AgentConfigTest, Limits) {
  struct Case {
    std::function<void(AgentConfig&)> change;
    std::string error;  // empty: passes
    std::string attribute;
  } cases[] = {
      {[](AgentConfig& c) { c.PingInterval = "5m"; }, "", ""},
      {[](AgentConfig& c) { c.PingInterval = "4m59s"; }, "'PingInterval' cannot be lower than 5m", "pingInterval"},
      {[](AgentConfig& c) { c.ConfigRefreshInterval = "1m"; }, "'ConfigRefreshInterval' cannot be lower than 5m",
       "configRefreshInterval"},
      {[](AgentConfig& c) { c.DiagnosticUploadDeadline = "59m"; }, "'DiagnosticUploadDeadline' cannot be lower than 1h",
       "diagnosticUploadDeadline"},
      {[](AgentConfig& c) { c.DomainReportInterval = "-10m"; }, "'DomainReportInterval' cannot be lower than 5m",
       "domainReportInterval"},
      {[](AgentConfig& c) { c.ScanInterval = "29s"; }, "'ScanInterval' cannot be lower than 30s", "scanInterval"},
      {[](AgentConfig& c) { c.ScanReportInterval = "1m"; }, "'ScanReportInterval' cannot be lower than 5m",
       "scanReportInterval"},
      {[](AgentConfig& c) { c.TokenTTLFetchInterval = "9m"; }, "'TokenTTLFetchInterval' cannot be lower than 10m",
       "tokenTTLFetchInterval"},
      {[](AgentConfig& c) { c.TokenValidity = "30s"; }, "", ""},
      {[](AgentConfig& c) { c.TokenValidity = "720h"; }, "", ""},
      {[](AgentConfig& c) { c.TokenValidity = "29s"; },
       "'TokenValidity' cannot be lower than 30s or greater than 720h", "tokenValidity"},
      {[](AgentConfig& c) { c.TokenValidity = "720h0m1s"; },
       "'TokenValidity' cannot be lower than 30s or greater than 720h", "tokenValidity"},
      {[](AgentConfig& c) { c.TokenValidity = "-1h"; },
       "'TokenValidity' cannot be lower than 30s or greater than 720h", "tokenValidity"},
      {[](AgentConfig& c) { c.ListeningPort = "1024"; }, "", ""},
      {[](AgentConfig& c) { c.ListeningPort = "+049151"; }, "", ""},
      {[](AgentConfig& c) { c.ListeningPort = "1023"; }, "'ListeningPort' should be in the range 1024-49151.",
       "listeningPort"},
      {[](AgentConfig& c) { c.ListeningPort = "49152"; }, "'ListeningPort' should be in the range 1024-49151.",
       "listeningPort"},
      {[](AgentConfig& c) { c.ListeningPort = "80 80"; },
       "Invalid 'ListeningPort'. It should be in the range 1024-49151.", "listeningPort"},
      {[](AgentConfig& c) { c.ListeningPort = "99999999999999999999"; },
       "Invalid 'ListeningPort'. It should be in the range 1024-49151.", "listeningPort"},
      {[](AgentConfig& c) {
         c.ReleaseTrain = AgentConfigReleaseTrainStableMinusN;
         c.ReleaseTrainOffset = 1;
       },
       "", ""},
      {[](AgentConfig& c) {
         c.ReleaseTrain = AgentConfigReleaseTrainStableMinusN;
         c.ReleaseTrainOffset = 5;
       },
       "", ""},
      {[](AgentConfig& c) {
         c.ReleaseTrain = AgentConfigReleaseTrainStableMinusN;
         c.ReleaseTrainOffset = 6;
       },
       "'ReleaseTrainOffset' should be in the range 1-5.", "releaseTrainOffset"},
      {[](AgentConfig& c) { c.ReleaseTrainOffset = 9; }, "", ""},
      {[](AgentConfig& c) { c.ReleaseTrain = AgentConfigReleaseTrainSpecificVersion; },
       "'releaseTrainVersion' must not be empty if specific version is selected", "releaseTrainVersion"},
      {[](AgentConfig& c) {
         c.ReleaseTrain = AgentConfigReleaseTrainSpecificVersion;
         c.ReleaseTrainVersion = "1.2.3";
       },
       "", ""},
      {[](AgentConfig& c) {
         c.ReleaseTrain = AgentConfigReleaseTrainSpecificVersion;
         c.ReleaseTrainVersion = "v2-rc.1";
       },
       "", ""},
      {[](AgentConfig& c) {
         c.ReleaseTrain = AgentConfigReleaseTrainSpecificVersion;
         c.ReleaseTrainVersion = "latest";
       },
       "'releaseTrainVersion' must be a valid semantic version", "releaseTrainVersion"},
      {[](AgentConfig& c) { c.DriverPortRanges = std::vector<DriverPortRange>{{}}; },
       "Invalid start port '0' (position 0): must be within range of 0 and 65535", "driverPortRanges"},
      {[](AgentConfig& c) {
         DriverPortRange ok, bad;
         ok.Start = bad.Start = 1;
         ok.End = 65534;
         bad.End = 65535;
         c.DriverPortRanges = std::vector<DriverPortRange>{ok, bad};
       },
       "Invalid end port '65535' (position 1): must be within range of 0 and 65535", "driverPortRanges"},
      {[](AgentConfig& c) {
         DriverPortRange r;
         r.Start = 100;
         r.End = 99;
         c.DriverPortRanges = std::vector<DriverPortRange>{r};
       },
       "port start '100' (position 0) must be less than or equal to port end '99'", "driverPortRanges"},
      {[](AgentConfig& c) { c.EndpointPolicies = std::vector<std::string>{"a", "b", "a"}; },
       "you cannot have duplicate endpoint policies applied ('a')", "endpointPolicies/2"},
      {[](AgentConfig& c) {
         c.PingInterval = "1m";
         c.ScanInterval = "1s";
       },
       "'PingInterval' cannot be lower than 5m", "pingInterval"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    AgentConfig c = Valid();
    cases[i].change(c);
    MaybeError limit = ValidateAgentConfig(c);
    EXPECT_EQ(limit ? limit->Description : "", cases[i].error) << "case " << i;
    if (limit) {
      EXPECT_EQ(limit->Data->at("attribute"), cases[i].attribute);
      EXPECT_EQ(limit->Subject, "api");
      // Validate reports the same limit as its last error.
      tessary::Errors errs = ErrorsOf(c.Validate());
      ASSERT_FALSE(errs.empty());
      EXPECT_EQ(errs[errs.size() - 1].Description, cases[i].error);
    } else {
      EXPECT_TRUE(c.Validate().has_value()) << "case " << i << ": " << c.Validate().error().Message();
    }
  }
}

TEST(AgentConfigTest, NestedAndAttributeErrorsCarryPaths) {
  AgentConfig c = Valid();
  TunnelProxyAuth auth;
  auth.Basic = TunnelProxyAuthBasic{};
  auth.Basic->Password = "p";
  c.TunnelProxyAuth = auth;
  AgentDiscoveredApp app;
  app.Type = "Phone";
  c.ScanInstalledApps = std::vector<AgentDiscoveredApp>{AgentDiscoveredApp{}, app};
  c.TunnelProxyURL = "ftp:";
  c.DriverExcludedAddresses = std::vector<std::string>{"10.0.0.0/33"};
  c.Subject = std::vector<std::vector<std::string>>{{}};
  tessary::Errors errs = ErrorsOf(c.Validate());
  std::vector<std::string> attributes;
  for (const auto& e : errs) attributes.push_back(e.Data->at("attribute"));
  EXPECT_EQ(attributes, (std::vector<std::string>{"driverExcludedAddresses", "scanInstalledApps/1/type", "subject",
                                                  "tunnelProxyAuth/basic/username", "tunnelProxyURL",
                                                  "tunnelProxyURL"}));
  EXPECT_EQ(errs[4].Description, "invalid url: missing hostname");
  EXPECT_EQ(errs[5].Description, "invalid url: invalid scheme 'ftp'. Must be 'http', 'https', 'ws' or 'wss'");
  EXPECT_EQ((*c.ScanInstalledApps)[0].Type, "IDE");  // defaults reach nested records
}

TEST(AgentConfigTest, SparseTwinAndPatch) {
  AgentConfig c = NewAgentConfig();
  c.ID = "5f0c1a2b3c4d5e6f70819203";
  SparseAgentConfig some = c.ToSparse({"pingInterval", "zone", "ID"});
  EXPECT_EQ(Json(some), R"({"ID":"5f0c1a2b3c4d5e6f70819203","pingInterval":"6h"})");
  EXPECT_EQ(*some.Zone, 0);
  EXPECT_FALSE(c.ToSparse().TunnelProxyAuth.has_value());

  SparseAgentConfig empty_ping;
  empty_ping.PingInterval = "";
  AgentConfig plain = empty_ping.ToPlain();
  EXPECT_EQ(plain.PingInterval, "");
  EXPECT_EQ(plain.LogLevel, "Info");
  EXPECT_EQ(plain.ModelVersion, 1);

  empty_ping.SetIdentifier("");
  EXPECT_FALSE(empty_ping.ID.has_value());
  EXPECT_EQ(empty_ping.GetNamespace(), "");
  empty_ping.SetNamespace("/org");
  EXPECT_EQ(*empty_ping.Namespace, "/org");

  c.Patch(empty_ping);
  EXPECT_EQ(c.PingInterval, "");
  EXPECT_EQ(c.Namespace, "/org");
  EXPECT_EQ(c.ListeningPort, "8081");

  EXPECT_EQ(std::any_cast<int64_t>(c.ValueForAttribute("zone")), 0);
  EXPECT_NO_THROW(std::any_cast<AgentConfigReleaseTrainValue>(c.ValueForAttribute("releaseTrain")));
  EXPECT_FALSE(c.ValueForAttribute("nothing").has_value());
}

TEST(AgentConfigTest, DeepCopySharesNothing) {
  AgentConfig c = NewAgentConfig();
  c.TunnelProxyAuth = TunnelProxyAuth{};
  c.TunnelProxyAuth->Basic = TunnelProxyAuthBasic{};
  c.TunnelProxyAuth->Basic->Password = "a";
  AgentConfig copy = c.DeepCopy();
  copy.TunnelProxyAuth->Basic->Password = "b";
  (*copy.TunnelProxyHeaders)["x"] = "y";
  EXPECT_EQ(c.TunnelProxyAuth->Basic->Password, "a");
  EXPECT_TRUE(c.TunnelProxyHeaders->empty());
}

TEST(AgentConfigTest, RedactedCopyHasNoProxyCredentials) {
  AgentConfig c = Valid();
  c.TunnelProxyAuth = TunnelProxyAuth{};
  c.TunnelProxyAuth->Basic = TunnelProxyAuthBasic{};
  c.TunnelProxyAuth->Basic->Password = "hunter2";
  c.TunnelProxyHeaders = std::map<std::string, std::string>{{"Proxy-Authorization", "Bearer abc"}};
  c.TunnelProxyURL = "http://user:hunter2@proxy.corp:3128";
  AgentConfig shown = RedactedAgentConfig(c);
  std::string text = Json(shown);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
  EXPECT_NE(text.find(R"("tunnelProxyAuth":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("tunnelProxyHeaders":null)"), std::string::npos);
  EXPECT_EQ(shown.TunnelProxyURL, "http://user:xxxxx@proxy.corp:3128");
  // The source is untouched.
  EXPECT_EQ(c.TunnelProxyAuth->Basic->Password, "hunter2");
  EXPECT_EQ(RedactedAgentConfig(Valid()).TunnelProxyURL, "");
}

TEST(AgentConfigTest, EncryptionWalksNestedRecords) {
  struct Failing : tessary::AttributeEncrypter {
    base::Result<std::string> EncryptString(const std::string&) override { return base::Fail("no key"); }
    base::Result<std::string> DecryptString(const std::string&) override { return base::Fail("no key"); }
  } failing;
  AgentConfig c = NewAgentConfig();
  EXPECT_TRUE(c.EncryptAttributes(failing).has_value());
  c.ID = "abc";
  c.TunnelProxyAuth = TunnelProxyAuth{};
  c.TunnelProxyAuth->Basic = TunnelProxyAuthBasic{};
  c.TunnelProxyAuth->Basic->Password = "p";
  auto s = c.DecryptAttributes(failing);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "unable to decrypt ref attribute 'TunnelProxyAuth' for 'AgentConfig' (abc): unable to decrypt ref "
            "attribute 'Basic' for 'TunnelProxyAuth' (): unable to decrypt attribute 'Password' for "
            "'TunnelProxyAuthBasic' (): no key");
  EXPECT_EQ(c.TunnelProxyAuth->Basic->Password, "p");
}

TEST(AgentConfigTest, StorageForm) {
  AgentConfig c = Valid();
  c.ID = "not-hex";
  EXPECT_FALSE(c.GetBSON().has_value());
  c.ID = "5f0c1a2b3c4d5e6f70819203";
  c.EndpointPolicyComputed = "package x";
  c.ZHash = 7;
  auto doc = c.GetBSON();
  ASSERT_TRUE(doc.has_value());
  bson_t b;
  ASSERT_TRUE(bson_init_static(&b, doc->data(), doc->size()));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, &b, "_id"));
  EXPECT_TRUE(BSON_ITER_HOLDS_OID(&it));
  EXPECT_FALSE(bson_has_field(&b, "endpointpolicycomputed"));
  EXPECT_FALSE(bson_has_field(&b, "namespace"));  // empty, left out
  EXPECT_TRUE(bson_has_field(&b, "pinginterval"));
  EXPECT_TRUE(bson_has_field(&b, "zhash"));

  AgentConfig back;
  ASSERT_TRUE(back.SetBSON({tessary::BSONRaw::kDocument, *doc}).has_value());
  EXPECT_EQ(back.ID, c.ID);
  EXPECT_EQ(back.ZHash, 7);
  EXPECT_EQ(back.Name, c.Name);
  EXPECT_EQ(back.Subject, c.Subject);
  EXPECT_EQ(back.EndpointPolicyComputed, "");

  // A stored list of records with a null element reads back without it.
  bson_t* stored = BCON_NEW("driverportranges", "[", BCON_NULL, "{", "start", BCON_INT64(1), "end", BCON_INT64(2), "}",
                            "]");
  tessary::Bytes raw(bson_get_data(stored), bson_get_data(stored) + stored->len);
  bson_destroy(stored);
  ASSERT_TRUE(back.SetBSON({tessary::BSONRaw::kDocument, raw}).has_value());
  ASSERT_EQ(back.DriverPortRanges->size(), 1u);
  EXPECT_EQ((*back.DriverPortRanges)[0].End, 2);
  EXPECT_EQ(back.ID, "");
}

// Go writes any time from year 1 to 9999, and its zero time where it means "unset".
TEST(AgentConfigTest, GatewayTimesOutsideTheClockRangeDecode) {
  auto c = DecodeAgentConfigDocument(R"({"createTime":"0001-01-01T00:00:00Z","updateTime":"2300-01-01T00:00:00Z"})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE(c->GetCreateTime().IsZero());
  nlohmann::json j = nlohmann::json::parse(Json(*c));
  EXPECT_TRUE(j["createTime"].is_null());
  EXPECT_EQ(j["updateTime"], "2300-01-01T00:00:00Z");
  auto first = DecodeAgentConfigDocument(R"({"createTime":"0001-01-01T00:00:01Z"})");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(nlohmann::json::parse(Json(*first))["createTime"], "0001-01-01T00:00:01Z");
}

TEST(AgentConfigTest, MessagePackReadsInPython) {
  AgentConfig c = Valid();
  c.ID = "5f0c1a2b3c4d5e6f70819203";
  c.SetCreateTime(base::Time::FromUnix(1746100800, 5));
  c.Priority = -3;
  c.Subject = std::vector<std::vector<std::string>>{{"org=a", "team=b"}};
  c.TunnelProxyHeaders = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  auto packed = tessary::Encode(tessary::kEncodingMsgpack, c);
  ASSERT_TRUE(packed.has_value());
  nlohmann::json want = nlohmann::json::parse(Json(c));
  want["createTime"] = nlohmann::json::array({1746100800, 5});
  EXPECT_EQ(tessary::testing::DecodeWithPythonMsgpack(*packed), want.dump());
  // Attributes are declared in byte order of their keys, so the sorted dump above also checks
  // the written order. Our own decoder reads the same record back.
  AgentConfig back = NewAgentConfig();
  ASSERT_TRUE(tessary::Decode(tessary::kEncodingMsgpack, *packed, back).has_value());
  EXPECT_EQ(Json(back), Json(c));
}

}  // namespace
}  // namespace corvane::backend
