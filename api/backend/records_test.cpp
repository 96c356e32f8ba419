/*
 * Tests the generated backend records through their shared surface: which keys each form always
 * writes, sparse twins and patching, ordered required and choice errors, specification and value
 * lookups, BSON storage, nested validation paths, attribute encryption through a counting fake
 * cipher, list decoding, and MessagePack read by Python. BsonJson turns stored documents into
 * relaxed extended JSON, so BSON field names and contents can be compared as text.
 */
#include <bson/bson.h>
#include <gtest/gtest.h>

#include "api/backend/agent_discovered_app.h"
#include "api/backend/agent_discovered_mcp.h"
#include "api/backend/agent_discovered_skill.h"
#include "api/backend/driver_port_range.h"
#include "api/backend/policy_ref.h"
#include "api/backend/records_testing.h"
#include "api/backend/tunnel_proxy_auth.h"
#include "api/backend/tunnel_proxy_auth_basic.h"
#include "tessary/python_msgpack.h"

namespace corvane::backend {
namespace {

using recordtest::Attributes;
using recordtest::ErrorsOf;
using recordtest::Json;

// Wraps the bytes without copying them, so doc must outlive b; the JSON text is allocated by
// libbson and freed with bson_free.
std::string BsonJson(const tessary::Bytes& doc) {
  bson_t b;
  EXPECT_TRUE(bson_init_static(&b, doc.data(), doc.size()));
  char* s = bson_as_relaxed_extended_json(&b, nullptr);
  std::string out = s;
  bson_free(s);
  return out;
}

// Encrypt adds the "enc:" prefix and decrypt strips it when present, leaving other text as is;
// every call is counted, and with fail set each call returns kCipherDown instead.
class FakeEncrypter : public tessary::AttributeEncrypter {
 public:
  bool fail = false;
  int calls = 0;
  base::Result<std::string> EncryptString(const std::string& v) override { return Run("enc:" + v); }
  base::Result<std::string> DecryptString(const std::string& v) override {
    return Run(v.rfind("enc:", 0) == 0 ? v.substr(4) : v);
  }

 private:
  base::Result<std::string> Run(std::string v) {
    ++calls;
    if (fail) return base::Fail(kCipherDown);
    return v;
  }

 public:
  static inline const base::Error kCipherDown = base::Error::New("cipher down");
};

// MatchingTeams starts present but empty and is still not written, nor are the empty app-policy
// fields; only the four required keys always appear, in sorted order.
TEST(PolicyRefTest, ConstructorEncodesRequiredKeysOnly) {
  PolicyRef r = NewPolicyRef();
  EXPECT_EQ(r.ModelVersion, 1);
  ASSERT_TRUE(r.MatchingTeams.has_value());
  EXPECT_EQ(Json(r), R"({"policyID":"","policyIdentity":"","policyName":"","policyNamespace":""})");
  r.AppPolicyName = "app";
  r.MatchingTeams->push_back("t1");
  EXPECT_EQ(Json(r),
            R"({"appPolicyName":"app","matchingTeams":["t1"],"policyID":"","policyIdentity":"","policyName":"",)"
            R"("policyNamespace":""})");
}

TEST(PolicyRefTest, IdentityAndIdentifier) {
  PolicyRef r = NewPolicyRef();
  // Setting an identifier has no effect on this record, so Identifier and String keep an empty ID.
  r.SetIdentifier("abc");
  EXPECT_EQ(r.Identifier(), "");
  EXPECT_EQ(r.String(), "<policyref:>");
  EXPECT_EQ(r.Identity().String(), "<Identity policyref|policyrefs>");
  EXPECT_EQ(r.BleveType(), "policyref");
  EXPECT_EQ(r.Doc(), "Reference a policy.");
  EXPECT_EQ(r.Version(), 1);
}

TEST(PolicyRefTest, SparseTwin) {
  PolicyRef r = NewPolicyRef();
  r.PolicyName = "p";
  r.PolicyID = "id";
  // With no names every attribute is copied, so even empty values are present and written.
  SparsePolicyRef all = r.ToSparse();
  EXPECT_EQ(Json(all), R"({"appPolicyID":"","appPolicyName":"","appPolicyType":"","matchingTeams":[],)"
                       R"("policyID":"id","policyIdentity":"","policyName":"p","policyNamespace":""})");
  EXPECT_TRUE(all.AppPolicyID.has_value());
  EXPECT_TRUE(all.MatchingTeams.has_value());

  // Unknown names are skipped without error.
  SparsePolicyRef some = r.ToSparse({"policyName", "noSuchAttribute"});
  EXPECT_EQ(Json(some), R"({"policyName":"p"})");

  PolicyRef target = NewPolicyRef();
  target.PolicyName = "keep";
  SparsePolicyRef patch;
  patch.PolicyID = "new-id";
  // Patch copies only the twin's present attributes; absent ones leave the target's values.
  target.Patch(patch);
  EXPECT_EQ(target.PolicyID, "new-id");
  EXPECT_EQ(target.PolicyName, "keep");

  // An empty twin gives the constructor defaults, including model version 1 and a present empty
  // team list.
  PolicyRef plain = SparsePolicyRef{}.ToPlain();
  EXPECT_EQ(plain.ModelVersion, 1);
  ASSERT_TRUE(plain.MatchingTeams.has_value());
  EXPECT_TRUE(plain.MatchingTeams->empty());
  EXPECT_EQ(Json(plain), R"({"policyID":"","policyIdentity":"","policyName":"","policyNamespace":""})");

  std::unique_ptr<tessary::PlainIdentifiable> generic = some.ToPlainIdentifiable();
  EXPECT_EQ(dynamic_cast<PolicyRef&>(*generic).PolicyName, "p");
}

TEST(PolicyRefTest, ValidateGivesRequiredErrorsInOrder) {
  PolicyRef r = NewPolicyRef();
  tessary::Errors errs = ErrorsOf(r.Validate());
  ASSERT_EQ(errs.size(), 4u);
  // Errors follow attribute order, each naming its attribute with the subject "tessary".
  EXPECT_EQ(Attributes(errs), (std::vector<std::string>{"policyID", "policyIdentity", "policyName", "policyNamespace"}));
  EXPECT_EQ(errs[0].Description, "Attribute 'policyID' is required");
  EXPECT_EQ(errs[0].Subject, "tessary");

  r.PolicyID = "x";
  EXPECT_EQ(Attributes(ErrorsOf(r.Validate())),
            (std::vector<std::string>{"policyIdentity", "policyName", "policyNamespace"}));
  r.PolicyIdentity = r.PolicyName = r.PolicyNamespace = "x";
  EXPECT_TRUE(r.Validate().has_value());
}

TEST(PolicyRefTest, AttributeSpecifications) {
  PolicyRef r;
  // Specification lookup takes the field name or its all-lower-case form; the exposed camel-case
  // name finds nothing and returns an empty specification.
  EXPECT_EQ(r.SpecificationForAttribute("AppPolicyID").Name, "appPolicyID");
  EXPECT_EQ(r.SpecificationForAttribute("apppolicyid").Name, "appPolicyID");
  EXPECT_EQ(r.SpecificationForAttribute("appPolicyID").Name, "");
  EXPECT_EQ(r.SpecificationForAttribute("nothing").Name, "");
  EXPECT_EQ(r.AttributeSpecifications().size(), 8u);
  auto teams = r.SpecificationForAttribute("MatchingTeams");
  EXPECT_EQ(teams.Type, "list");
  EXPECT_EQ(teams.SubType, "string");
  EXPECT_EQ(teams.BSONFieldName, "matchingteams");
  EXPECT_TRUE(r.SpecificationForAttribute("PolicyName").Required);

  r.PolicyName = "n";
  // Value lookup works the other way round: it takes only the exposed name, and "zone" has no
  // value for this record.
  EXPECT_EQ(std::any_cast<std::string>(r.ValueForAttribute("policyName")), "n");
  EXPECT_FALSE(r.ValueForAttribute("PolicyName").has_value());
  EXPECT_FALSE(r.ValueForAttribute("zone").has_value());
}

TEST(PolicyRefTest, StorageForm) {
  PolicyRef r = NewPolicyRef();
  r.PolicyID = "p1";
  auto doc = r.GetBSON();
  ASSERT_TRUE(doc.has_value());
  // BSON field names are the lower-cased attribute names; the empty optional fields and the empty
  // team list are left out.
  EXPECT_EQ(BsonJson(*doc),
            R"({ "policyid" : "p1", "policyidentity" : "", "policyname" : "", "policynamespace" : "" })");
  r.AppPolicyType = "t";
  r.MatchingTeams = std::vector<std::string>{"a"};
  PolicyRef back;
  back.PolicyName = "stale";
  ASSERT_TRUE(back.SetBSON({tessary::BSONRaw::kDocument, *r.GetBSON()}).has_value());
  EXPECT_EQ(back.AppPolicyType, "t");
  EXPECT_EQ(back.MatchingTeams, r.MatchingTeams);
  EXPECT_EQ(back.PolicyName, "");  // the document replaces every stored attribute

  SparsePolicyRef sparse;
  sparse.PolicyName = "only";
  EXPECT_EQ(BsonJson(*sparse.GetBSON()), R"({ "policyname" : "only" })");
  SparsePolicyRef sparse_back;
  ASSERT_TRUE(sparse_back.SetBSON({tessary::BSONRaw::kDocument, *sparse.GetBSON()}).has_value());
  EXPECT_EQ(sparse_back.PolicyName, "only");
  EXPECT_FALSE(sparse_back.PolicyID.has_value());
  // A sparse twin accepts a null BSON value.
  EXPECT_TRUE(sparse_back.SetBSON({tessary::BSONRaw::kNull, {}}).has_value());
}

TEST(DriverPortRangeTest, EncodesAndValidatesAsItIs) {
  DriverPortRange r = NewDriverPortRange();
  r.Start = 443;
  r.End = 443;
  EXPECT_EQ(Json(r), R"({"end":443,"start":443})");
  // Validate does not compare the bounds, so a start above the end passes.
  r.Start = 9000;
  r.End = 80;
  EXPECT_TRUE(r.Validate().has_value());
  EXPECT_TRUE(r.Identity().IsEmpty());
  EXPECT_EQ(r.BleveType(), "driverportrange");
  // Unlike the sparse policy twin, this record refuses a null BSON value with kErrSetZero.
  auto zero = r.SetBSON({tessary::BSONRaw::kNull, {}});
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(base::Is(zero.error(), tessary::kErrSetZero));
}

TEST(DriverPortRangeDeathTest, SetIdentifierOnDetachedRecord) {
  DriverPortRange r;
  // The record has no identity, so setting an identifier aborts the process with this message.
  EXPECT_DEATH(r.SetIdentifier("x"), "you cannot set identifier on a detached object");
}

TEST(TunnelProxyAuthTest, NestedValidationPaths) {
  TunnelProxyAuth auth = NewTunnelProxyAuth();
  EXPECT_EQ(Json(auth), R"({"basic":null})");
  EXPECT_TRUE(auth.Validate().has_value());

  TunnelProxyAuthBasic basic = NewTunnelProxyAuthBasic();
  basic.Password = "pw";
  tessary::Errors errs = ErrorsOf(basic.Validate());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(Attributes(errs)[0], "username");

  auth.Basic = basic;
  // Errors from a nested record are reported with the parent attribute as a path prefix.
  EXPECT_EQ(Attributes(ErrorsOf(auth.Validate())), (std::vector<std::string>{"basic/username"}));

  basic.Username = "u";
  // Only the user name is required; an empty password passes.
  basic.Password = "";
  EXPECT_TRUE(basic.Validate().has_value());
}

TEST(TunnelProxyAuthTest, EncryptionChangesValuesOnlyOnSuccess) {
  TunnelProxyAuth auth;
  FakeEncrypter enc;
  // With no Basic value there is nothing to encrypt, and the cipher is never called.
  EXPECT_TRUE(auth.EncryptAttributes(enc).has_value());
  EXPECT_EQ(enc.calls, 0);

  auth.Basic = TunnelProxyAuthBasic{};
  auth.Basic->Username = "u";
  auth.Basic->Password = "secret";
  // Only the password goes through the cipher; the user name stays plain text.
  ASSERT_TRUE(auth.EncryptAttributes(enc).has_value());
  EXPECT_EQ(auth.Basic->Password, "enc:secret");
  EXPECT_EQ(auth.Basic->Username, "u");
  ASSERT_TRUE(auth.DecryptAttributes(enc).has_value());
  EXPECT_EQ(auth.Basic->Password, "secret");

  enc.fail = true;
  auto failed = auth.EncryptAttributes(enc);
  ASSERT_FALSE(failed.has_value());
  // The failure is wrapped once per nesting level with the attribute and record names, and
  // base::Is still finds the cipher's own error underneath.
  EXPECT_EQ(failed.error().Message(),
            "unable to encrypt ref attribute 'Basic' for 'TunnelProxyAuth' (): unable to encrypt attribute "
            "'Password' for 'TunnelProxyAuthBasic' (): cipher down");
  EXPECT_TRUE(base::Is(failed.error(), FakeEncrypter::kCipherDown));
  EXPECT_EQ(auth.Basic->Password, "secret");  // a failing cipher leaves the value alone
  auto dfail = auth.DecryptAttributes(enc);
  ASSERT_FALSE(dfail.has_value());
  EXPECT_EQ(dfail.error().Message().rfind("unable to decrypt ref attribute 'Basic' for 'TunnelProxyAuth' (): ", 0), 0u);
  EXPECT_EQ(auth.Basic->Password, "secret");
}

TEST(TunnelProxyAuthTest, DeepCopyIsIndependent) {
  TunnelProxyAuth auth;
  auth.Basic = TunnelProxyAuthBasic{};
  auth.Basic->Password = "a";
  // The nested value is copied, so changing the copy's password leaves the original alone.
  TunnelProxyAuth copy = auth.DeepCopy();
  copy.Basic->Password = "b";
  EXPECT_EQ(auth.Basic->Password, "a");
  EXPECT_EQ(BsonJson(*auth.GetBSON()), R"({ "basic" : { "password" : "a", "username" : "" } })");
}

TEST(DiscoveredAppTest, NewRecordsEncodeTheirAlwaysWrittenKeys) {
  EXPECT_EQ(Json(AgentDiscoveredApp{}), R"({"type":""})");
  EXPECT_EQ(Json(AgentDiscoveredMCP{}), R"({"name":"","type":""})");
  EXPECT_EQ(Json(AgentDiscoveredSkill{}), R"({"name":"","path":""})");
  EXPECT_EQ(BsonJson(*AgentDiscoveredApp{}.GetBSON()), R"({ "type" : "" })");
  // The always-written keys differ by format: the MCP record writes name and type in JSON but
  // nothing in BSON.
  EXPECT_EQ(BsonJson(*AgentDiscoveredMCP{}.GetBSON()), "{ }");
  EXPECT_EQ(AgentDiscoveredApp{}.BleveType(), "agentdiscoveredapp");
  EXPECT_EQ(AgentDiscoveredMCP{}.Doc(), "Represents an MCP server that the agent discovered.");
}

TEST(DiscoveredAppTest, ValidateDefaultsTypesAndChecksOnlyTheApp) {
  AgentDiscoveredApp app;
  AgentDiscoveredMCP mcp;
  app.MCPServers = std::vector<AgentDiscoveredMCP>{mcp};
  // Validate fills empty types, "IDE" for the app and "Local" for each server.
  EXPECT_TRUE(app.Validate().has_value());
  EXPECT_EQ(app.Type, "IDE");
  EXPECT_EQ((*app.MCPServers)[0].Type, "Local");

  (*app.MCPServers)[0].Type = "Cloud";
  EXPECT_TRUE(app.Validate().has_value());  // servers are defaulted, never checked, by the app
  // Checking the server on its own reports the choice error.
  tessary::Errors mcp_errs = ErrorsOf((*app.MCPServers)[0].Validate());
  ASSERT_EQ(mcp_errs.size(), 1u);
  EXPECT_EQ(mcp_errs[0].Description, "Data 'Cloud' of attribute 'type' is not in list '[Local Container Remote]'");

  app.Type = "Editor";
  tessary::Errors errs = ErrorsOf(app.Validate());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Description, "Data 'Editor' of attribute 'type' is not in list '[IDE Browser Native]'");
  EXPECT_EQ(errs[0].Subject, "tessary");
  EXPECT_EQ(Attributes(errs)[0], "type");
  // A rejected value is left in place, not reset to the default.
  EXPECT_EQ(app.Type, "Editor");

  AgentDiscoveredSkill skill;
  EXPECT_TRUE(skill.Validate().has_value());
  EXPECT_EQ(Json(skill), R"({"name":"","path":""})");
}

TEST(DiscoveredAppTest, DecodeDropsNullListElements) {
  AgentDiscoveredApp app;
  // The decoder accepts the key "MCPServers" as written and drops null entries from lists.
  ASSERT_TRUE(tessary::Decode(tessary::kEncodingJSON,
                              std::string_view(R"({"MCPServers":[null,{"name":"m","env":{"B":"1","A":"2"}},null],)"
                                               R"("skills":[null],"plugins":["p"],"type":"Native"})"),
                              app));
  ASSERT_EQ(app.MCPServers->size(), 1u);
  EXPECT_EQ((*app.MCPServers)[0].Name, "m");
  EXPECT_TRUE(app.Skills->empty());
  // On output the map keys are sorted, the emptied skills list is left out, and the server type
  // stays empty because decoding does not fill the default.
  EXPECT_EQ(Json(app), R"({"MCPServers":[{"env":{"A":"2","B":"1"},"name":"m","type":""}],"plugins":["p"],)"
                       R"("type":"Native"})");
}

TEST(DiscoveredAppTest, MessagePackReadsInPython) {
  AgentDiscoveredApp app;
  app.Name = "Cursor";
  app.PathInstall = "/Applications/Cursor.app";
  app.Plugins = std::vector<std::string>{"a", "b"};
  AgentDiscoveredMCP mcp;
  mcp.Name = "fs";
  mcp.Args = std::vector<std::string>{"--root", "/"};
  mcp.Env = std::map<std::string, std::string>{{"Z", "1"}, {"A", "2"}};
  mcp.Type = "Local";
  app.MCPServers = std::vector<AgentDiscoveredMCP>{mcp};
  app.Type = "IDE";
  auto packed = tessary::Encode(tessary::kEncodingMsgpack, app);
  ASSERT_TRUE(packed.has_value());
  // The Python-side decode of the MessagePack bytes must match this JSON text, covering nested
  // lists and maps.
  EXPECT_EQ(tessary::testing::DecodeWithPythonMsgpack(*packed), Json(app));
}

}  // namespace
}  // namespace corvane::backend
