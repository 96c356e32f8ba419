// Records the agent reports to the gateway: principals, the agent's status, visited domains,
// discovery reports, OS probes and user tokens.
#include <gtest/gtest.h>

#include <chrono>

#include "api/backend/agent.h"
#include "api/backend/agent_discovery.h"
#include "api/backend/domain_hits.h"
#include "api/backend/os_probe.h"
#include "api/backend/principal.h"
#include "api/backend/records_testing.h"
#include "api/backend/user_token.h"
#include "api/backend/validators.h"
#include "api/backend/visited_url.h"

namespace corvane::backend {
namespace {

using recordtest::Attributes;
using recordtest::ErrorsOf;
using recordtest::Json;

// The description of each validation error in order; like ErrorsOf, a passing status fails the
// test.
std::vector<std::string> Descriptions(const base::Status& s) {
  std::vector<std::string> out;
  for (const auto& e : ErrorsOf(s)) out.push_back(e.Description);
  return out;
}

// A fresh principal encodes only these four keys, each empty; tests splice it into the JSON of
// records that embed a default principal.
constexpr const char* kEmptyPrincipal = R"({"authType":"","tokenID":"","tokenName":"","type":""})";

// The smallest principal that passes Validate: User kind, user-token authentication and a user
// detail.
Principal UserPrincipal() {
  Principal p = NewPrincipal();
  p.Type = PrincipalTypeUser;
  p.AuthType = PrincipalAuthTypeUserToken;
  p.User = NewPrincipalUser();
  return p;
}

// A fresh principal is at model version 1 and has allocated but empty claims and teams, which the
// JSON leaves out.
TEST(PrincipalTest, NewPrincipalWritesOnlyTheFourAlwaysWrittenKeys) {
  Principal p = NewPrincipal();
  EXPECT_EQ(p.ModelVersion, 1);
  ASSERT_TRUE(p.Claims && p.Teams);
  EXPECT_EQ(Json(p), kEmptyPrincipal);
  EXPECT_EQ(p.Identifier(), "");
  p.SetIdentifier("x");  // no identifier attribute: nothing is kept
  EXPECT_EQ(p.Identifier(), "");
  EXPECT_EQ(p.String(), "<principal:>");
}

// Detail records encode only what they hold. An app or external detail with nothing set is "{}",
// while the user detail always writes name and untrusted.
TEST(PrincipalTest, DetailRecordsEncode) {
  EXPECT_EQ(Json(NewPrincipalUser()), R"({"name":"","untrusted":false})");
  EXPECT_EQ(Json(NewPrincipalApp()), "{}");
  EXPECT_EQ(Json(NewPrincipalExternal()), "{}");
  Principal p = UserPrincipal();
  p.IP = "10.0.0.1";
  p.Claims->push_back("@org=acme");
  EXPECT_EQ(Json(p), R"({"IP":"10.0.0.1","authType":"UserToken","claims":["@org=acme"],"tokenID":"","tokenName":"",)"
                     R"("type":"User","user":{"name":"","untrusted":false}})");
  // Attribute lookup accepts the field name or the lower-case JSON form, as "Type"/"type" and
  // "AuthType"/"authtype" show. IP is stored under the BSON name "ip".
  ASSERT_TRUE(p.SpecificationForAttribute("IP").Stored);
  EXPECT_EQ(p.SpecificationForAttribute("IP").BSONFieldName, "ip");
  EXPECT_EQ(p.SpecificationForAttribute("Type").Name, "type");
  EXPECT_EQ(p.SpecificationForAttribute("type").Name, "type");
  EXPECT_EQ(p.SpecificationForAttribute("authtype").Name, "authType");
  EXPECT_EQ(p.SpecificationForAttribute("AuthType").Name, "authType");
}

TEST(PrincipalTest, Validate) {
  // A fresh principal fails only on the required type, not on its empty auth type.
  EXPECT_EQ(Descriptions(NewPrincipal().Validate()), std::vector<std::string>{"Attribute 'type' is required"});

  Principal p = UserPrincipal();
  EXPECT_TRUE(p.Validate().has_value());
  p.AuthType = "";
  auto errs = ErrorsOf(p.Validate());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Description,
            "Data '' of attribute 'authType' is not in list "
            "'[Certificate UserToken AppToken Hostname Token ComponentToken External]'");
  // Choice errors carry the codec's subject, while the shape errors below carry the backend's own
  // "api" subject.
  EXPECT_EQ(errs[0].Subject, "tessary");

  // The kind decides which detail must be present, checked by the backend's principal rule.
  p = UserPrincipal();
  p.User.reset();
  errs = ErrorsOf(p.Validate());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Subject, "api");
  EXPECT_EQ(errs[0].Description, "'User' must have its information defined.");

  p = NewPrincipal();
  p.AuthType = PrincipalAuthTypeAppToken;
  p.Type = PrincipalTypeApp;
  p.App = NewPrincipalApp();
  p.User = NewPrincipalUser();
  // An App principal that also carries a User detail fails the exclusivity rule.
  EXPECT_EQ(Descriptions(p.Validate()), std::vector<std::string>{"'App' must not have 'User' or 'External' defined."});

  // Workload groups are checked in application details only.
  p = NewPrincipal();
  p.AuthType = PrincipalAuthTypeExternal;
  p.Type = PrincipalTypeExternal;
  p.External = NewPrincipalExternal();
  p.External->WorkloadGroupLabel = "team=web";
  // The external detail's label is not compared against a hash, so a label without a hash passes
  // here.
  EXPECT_TRUE(p.Validate().has_value());
  p.Type = PrincipalTypeApp;
  p.External.reset();
  p.App = NewPrincipalApp();
  p.App->WorkloadGroupLabel = "team=web";
  // An app label without its hash fails the both-or-neither rule.
  EXPECT_FALSE(p.Validate().has_value());
  // The hash computed from the label itself satisfies the match check.
  p.App->WorkloadGroupHash = WorkloadGroupHashFromLabel("team=web");
  EXPECT_TRUE(p.Validate().has_value());

  // An unknown kind gives the list error; the detail's workload check still runs after it.
  p.Type = "Robot";
  p.App->WorkloadGroupHash = "wg-00";
  // The second error is the app workload hash mismatch, because "wg-00" differs from the hash of
  // "team=web".
  EXPECT_EQ(Attributes(p.Validate()).size(), 2u);
  EXPECT_EQ(Attributes(p.Validate())[0], "type");
}

// Converting an empty sparse principal yields the same defaults as NewPrincipal: version 1, empty
// claims and teams, and no detail.
TEST(PrincipalTest, SparseToPlainStartsFromTheConstructor) {
  SparsePrincipal s;
  Principal p = s.ToPlain();
  EXPECT_EQ(p.ModelVersion, 1);
  ASSERT_TRUE(p.Claims && p.Teams);
  EXPECT_TRUE(p.Claims->empty());
  EXPECT_FALSE(p.App || p.User || p.External);
  EXPECT_EQ(SparsePrincipalUser().ToPlain().Name, "");
  EXPECT_FALSE(SparsePrincipalUser().ToPlain().Untrusted);
}

// Sets just the required attributes; the time is any non-zero instant. The principal is dropped
// because a default principal fails on its missing type.
Agent ValidAgent() {
  Agent a = NewAgent();
  a.CurrentVersion = "1.2.3 abc (linux/amd64)";
  a.Hostname = "host";
  a.Ping = base::TimePoint(std::chrono::seconds(1700000000));
  a.Start = a.Ping;
  a.Status = AgentStatusAlive;
  a.Principal.reset();
  return a;
}

// Unlike the principal, a fresh agent writes every key, null times and configuration included, and
// embeds the four-key empty principal.
TEST(AgentTest, NewAgentEncodes) {
  Agent a = NewAgent();
  EXPECT_EQ(a.ModelVersion, 1);
  EXPECT_EQ(Json(a), std::string(R"({"agentConfig":null,"currentVersion":"","hostname":"",)") +
                         R"("isVANTRYReachable":false,"isVANTRYTrusted":false,"managedCAState":false,)" +
                         R"("managedInterfaces":[],"ping":null,"principal":)" + kEmptyPrincipal +
                         R"(,"start":null,"status":"","statusMessage":"","systemProxyManagementState":false})");
}

TEST(AgentTest, Validate) {
  // The required attributes, reported in this order.
  EXPECT_EQ(Attributes(NewAgent().Validate()),
            (std::vector<std::string>{"currentVersion", "hostname", "ping", "start", "status"}));

  Agent a = ValidAgent();
  EXPECT_TRUE(a.Validate().has_value());  // an absent principal passes
  // The status choice is case-sensitive: "alive" fails where "Alive" passes.
  a.Status = "alive";
  auto errs = ErrorsOf(a.Validate());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Description, "Data 'alive' of attribute 'status' is not in list '[Alive Paused Error Stopped]'");

  // The nested configuration gets its defaults before it is checked, and keeps them.
  a = ValidAgent();
  a.AgentConfig = NewAgentConfig();
  a.AgentConfig->Name = "default";
  a.AgentConfig->PingInterval = "";
  EXPECT_TRUE(a.Validate().has_value()) << Json(ErrorsOf(a.Validate()));
  EXPECT_EQ(a.AgentConfig->PingInterval, "6h");

  // A missing host name hides the errors of the configuration and the principal.
  a.Hostname = "";
  a.AgentConfig->PingInterval = "often";
  a.Principal = NewPrincipal();
  EXPECT_EQ(Attributes(a.Validate()), std::vector<std::string>{"hostname"});
  a.Hostname = "host";
  auto attrs = Attributes(a.Validate());  // the configuration's own errors, then the principal's
  ASSERT_GE(attrs.size(), 2u);
  EXPECT_EQ(attrs.front(), "agentConfig/pingInterval");
  EXPECT_EQ(attrs.back(), "principal/type");
}

TEST(AgentTest, SpecificationsAndValues) {
  Agent a = NewAgent();
  EXPECT_EQ(a.SpecificationForAttribute("Status").Name, "status");
  EXPECT_EQ(a.SpecificationForAttribute("status").AllowedChoices,
            (std::vector<std::string>{"Alive", "Paused", "Error", "Stopped"}));
  // Unknown names give an empty specification. The camel-case "currentVersion" also finds nothing,
  // unlike the field name or the all-lower-case form.
  EXPECT_EQ(a.SpecificationForAttribute("zHash").Name, "");
  EXPECT_EQ(a.SpecificationForAttribute("currentVersion").Name, "");
  a.IsVANTRYReachable = true;
  a.Zone = 7;
  EXPECT_TRUE(std::any_cast<bool>(a.ValueForAttribute("isVANTRYReachable")));
  EXPECT_EQ(std::any_cast<int64_t>(a.ValueForAttribute("zone")), 7);
  // Only the listed attribute is copied into the sparse record; every other field stays unset.
  SparseAgent s = a.ToSparse({"principal"});
  EXPECT_TRUE(s.Principal.has_value());
  EXPECT_FALSE(s.Hostname.has_value());
  // The plain record starts from constructor defaults: interfaces and principal allocated, no
  // configuration, empty status.
  Agent plain = SparseAgent().ToPlain();
  ASSERT_TRUE(plain.ManagedInterfaces && plain.Principal);
  EXPECT_FALSE(plain.AgentConfig.has_value());
  EXPECT_EQ(plain.Status, "");
}

// A domain-hit record holding just the given domain and count.
DomainHits Hit(std::string domain, int64_t hits) {
  DomainHits h = NewDomainHits();
  h.Domain = std::move(domain);
  h.Hits = hits;
  return h;
}

// Domain hits start absent and encode as null, and an emplaced empty list encodes as []. A reset
// principal encodes as null rather than being omitted.
TEST(VisitedURLTest, NewVisitedURLEncodes) {
  VisitedURL v = NewVisitedURL();
  EXPECT_EQ(Json(v), std::string(R"({"domainHits":null,"origin":"Proxy","principal":)") + kEmptyPrincipal + "}");
  v.DomainHits.emplace();
  v.Principal.reset();
  EXPECT_EQ(Json(v), R"({"domainHits":[],"origin":"Proxy","principal":null})");
  EXPECT_TRUE(v.Validate().has_value());
  v.DomainHits->push_back(Hit("openai.com", 3));
  EXPECT_EQ(Json(v), R"({"domainHits":[{"domain":"openai.com","hits":3}],"origin":"Proxy","principal":null})");
}

TEST(VisitedURLTest, Validate) {
  VisitedURL v = NewVisitedURL();
  v.Principal.reset();
  v.Origin = "";
  // Validate fills an empty origin with its "Proxy" default before checking it, so the record
  // passes and keeps the new value.
  EXPECT_TRUE(v.Validate().has_value());
  EXPECT_EQ(v.Origin, "Proxy");

  // Domain-hit errors first, then the origin, then the principal.
  v.Origin = "Browser";
  v.DomainHits = {Hit("openai.com", 1), Hit("example.com", -1)};
  v.Principal = NewPrincipal();
  // Nested errors carry slash paths with the list index: the second hit's count fails as
  // "domainHits/1/hits".
  EXPECT_EQ(Attributes(v.Validate()), (std::vector<std::string>{"domainHits/1/hits", "origin", "principal/type"}));

  struct Case {
    DomainHits hit;
    std::vector<std::string> attributes;
  } cases[] = {
      {Hit("openai.com", 0), {"hits"}},  // required alone, without the minimum error
      {Hit("openai.com", -1), {"hits"}},
      {Hit("", 5), {"domain"}},
      {Hit("www.openai.com", 5), {"domain"}},
      {Hit("openai.com", 1), {}},
  };
  for (auto& c : cases) {
    auto s = c.hit.Validate();
    if (c.attributes.empty()) {
      EXPECT_TRUE(s.has_value()) << c.hit.Domain;
    } else {
      EXPECT_EQ(Attributes(s), c.attributes) << c.hit.Domain << " " << c.hit.Hits;
    }
  }
  EXPECT_EQ(Descriptions(Hit("openai.com", 0).Validate()), std::vector<std::string>{"Attribute 'hits' is required"});

  // Converting an empty sparse record applies the origin default and a default principal, but
  // leaves domain hits absent.
  VisitedURL plain = SparseVisitedURL().ToPlain();
  EXPECT_EQ(plain.Origin, "Proxy");
  EXPECT_TRUE(plain.Principal.has_value());
  EXPECT_FALSE(plain.DomainHits.has_value());
}

TEST(AgentDiscoveryTest, EncodesAndValidates) {
  AgentDiscovery d = NewAgentDiscovery();
  ASSERT_TRUE(d.RunningProcesses.has_value());
  EXPECT_EQ(Json(d), std::string(R"({"principal":)") + kEmptyPrincipal + "}");
  // The default embedded principal fails on its missing type, and the error is reported under the
  // nested path.
  EXPECT_EQ(Attributes(d.Validate()), std::vector<std::string>{"principal/type"});

  d.Principal.reset();
  EXPECT_EQ(Json(d), R"({"principal":null})");
  EXPECT_TRUE(d.Validate().has_value());

  d.OS = "linux";
  d.RunningProcesses = {"ollama"};
  AgentDiscoveredApp good;
  good.Name = "code";
  AgentDiscoveredApp bad;
  bad.Type = "Phone";
  d.InstalledApps = {good, bad};
  // The second application's unknown type fails under its list index, while the first, with an
  // empty type, passes.
  EXPECT_EQ(Attributes(d.Validate()), std::vector<std::string>{"installedApps/1/type"});
  d.InstalledApps->pop_back();
  EXPECT_TRUE(d.Validate().has_value());
  // Validate writes the "IDE" default into an application's empty type, and the JSON then includes
  // it.
  EXPECT_EQ((*d.InstalledApps)[0].Type, "IDE");  // the default reset reaches the applications
  EXPECT_EQ(Json(d), R"({"OS":"linux","installedApps":[{"name":"code","type":"IDE"}],"principal":null,)"
                     R"("runningProcesses":["ollama"]})");

  // Username is selected even though it was never set, so selection does not depend on a field
  // holding a value.
  SparseAgentDiscovery s = d.ToSparse({"OS", "username"});
  EXPECT_TRUE(s.OS && s.Username);
  EXPECT_FALSE(s.Hostname || s.Principal);
  AgentDiscovery plain = SparseAgentDiscovery().ToPlain();
  EXPECT_TRUE(plain.Principal && plain.RunningProcesses);
  EXPECT_FALSE(plain.InstalledApps.has_value());
}

TEST(OSProbeTest, NewOSProbeEncodes) {
  // A fresh probe defaults to type "App" with propagation on and writes empty lists, not nulls.
  EXPECT_EQ(Json(NewOSProbe()),
            R"({"aliases":[],"associatedAppName":"","createTime":null,"name":"","paths":[],"propagate":true,)"
            R"("type":"App","updateTime":null})");
  SparseOSProbe s;
  s.Name = "n";
  // Converting a sparse probe with only a name still gets the type and propagation defaults.
  OSProbe p = s.ToPlain();
  EXPECT_EQ(p.Type, "App");
  EXPECT_TRUE(p.Propagate);
}

TEST(OSProbeTest, Validate) {
  OSProbe p = NewOSProbe();
  p.Type = "Daemon";
  // With both names missing, only the required errors are reported, not the invalid "Daemon" type.
  EXPECT_EQ(Attributes(p.Validate()), (std::vector<std::string>{"associatedAppName", "name"}));
  p.AssociatedAppName = "cursor";
  p.Name = "cursor app";
  p.FileContentMatch = "(unclosed";
  auto errs = ErrorsOf(p.Validate());
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Data->at("attribute"), "fileContentMatch");
  // The regexp error comes before the type error, and its text begins with the fixed prefix
  // followed by the regex engine's message.
  EXPECT_TRUE(errs[0].Description.starts_with("Invalid regexp: ")) << errs[0].Description;
  EXPECT_EQ(errs[1].Description,
            "Data 'Daemon' of attribute 'type' is not in list '[App MCP PluginBrowser PluginIDE Process Skill]'");
  p.FileContentMatch = "";
  p.Type = "";
  p.Propagate = false;
  // Validate resets an empty type to "App" and turns propagation back on, overwriting the false
  // set just above.
  EXPECT_TRUE(p.Validate().has_value());
  EXPECT_EQ(p.Type, "App");
  EXPECT_TRUE(p.Propagate);
}

TEST(UserTokenTest, NewUserTokenEncodes) {
  UserToken t = NewUserToken();
  EXPECT_EQ(Json(t), R"({"clientType":"None","createTime":null,"email":"","expirationDate":null,"name":"",)"
                     R"("sourceIP":"","tokenID":"","type":"Default","updateTime":null,"validity":"8760h"})");
  // A converted empty sparse token encodes exactly like a fresh one, so both start from the same
  // defaults.
  EXPECT_EQ(Json(SparseUserToken().ToPlain()), Json(t));
}

TEST(UserTokenTest, AnswerWithAFarExpiryDecodes) {
  UserToken t = NewUserToken();
  // The year-9999 expiry and the zero-instant creation time must both decode. The zero instant
  // reads back as zero, not as a real date.
  std::string doc = R"({"name":"corvane","expirationDate":"9999-12-31T23:59:59Z","createTime":"0001-01-01T00:00:00Z"})";
  ASSERT_TRUE(tessary::Decode(tessary::kEncodingJSON, tessary::Bytes(doc.begin(), doc.end()), t).has_value());
  EXPECT_EQ(base::FormatRFC3339(t.ExpirationDate), "9999-12-31T23:59:59Z");
  EXPECT_TRUE(t.CreateTime.IsZero());
  UserToken back = NewUserToken();
  // A msgpack round trip keeps the far expiry unchanged.
  ASSERT_TRUE(tessary::Decode(tessary::kEncodingMsgpack, *tessary::Encode(tessary::kEncodingMsgpack, t), back)
                  .has_value());
  EXPECT_EQ(back.ExpirationDate, t.ExpirationDate);
}

TEST(UserTokenTest, Validate) {
  EXPECT_EQ(Descriptions(NewUserToken().Validate()), std::vector<std::string>{"Attribute 'name' is required"});

  // Default-constructed rather than built with NewUserToken; Validate itself fills the client
  // type, type and validity defaults.
  UserToken t;
  t.Name = "corvane";
  EXPECT_TRUE(t.Validate().has_value());
  EXPECT_EQ(t.ClientType, "None");
  EXPECT_EQ(t.Type, "Default");
  EXPECT_EQ(t.Validity, "8760h");

  // 8760h is the largest accepted validity, so one hour more fails.
  t.Validity = "8761h";
  EXPECT_EQ(Descriptions(t.Validate()), std::vector<std::string>{"Attribute 'validity' must be not exceed 1y (8760h)"});
  // Durations with minute and second parts are accepted as long as the total is within the limit.
  t.Validity = "720h0m0s";
  EXPECT_TRUE(t.Validate().has_value());

  t.ClientType = "Browser";
  t.Validity = "2 days";
  // Both a bad client type and an unparsable validity are reported, with the client type first.
  EXPECT_EQ(Attributes(t.Validate()), (std::vector<std::string>{"clientType", "validity"}));
  t.Name = "";
  // A missing name hides every other error.
  EXPECT_EQ(Attributes(t.Validate()), std::vector<std::string>{"name"});

  t = NewUserToken();
  t.Name = "n";
  // The type choice is case-sensitive, so "discovery" fails.
  t.Type = "discovery";
  EXPECT_EQ(Attributes(t.Validate()), std::vector<std::string>{"type"});
  t.ClientType = "corvane";
  t.Type = UserTokenTypeDiscovery;
  EXPECT_EQ(Attributes(t.Validate()), std::vector<std::string>{"clientType"});
}

// The BSON form drops the token and the validity, so both read back empty while the name survives.
TEST(UserTokenTest, StorageLeavesOutTokenAndValidity) {
  UserToken t = NewUserToken();
  t.Name = "n";
  t.Token = "secret-token";
  auto doc = t.GetBSON();
  ASSERT_TRUE(doc.has_value());
  UserToken back;
  ASSERT_TRUE(back.SetBSON(tessary::BSONRaw{tessary::BSONRaw::kDocument, *doc}));
  EXPECT_EQ(back.Name, "n");
  EXPECT_EQ(back.Token, "");
  EXPECT_EQ(back.Validity, "");
}

}  // namespace
}  // namespace corvane::backend
