/*
 * Tests the token-issue request type: its JSON form and key order, its identity and sparse twin,
 * its Validate rules for each source type, the CIDR and duration checks, and the input
 * sub-objects. Json encodes a record and records a test failure when encoding fails. ErrorsOf and
 * Members turn a failed Status first into the framework's error list and then into comparable
 * description, attribute and subject triples. This lets each Validate case list the exact errors
 * it expects, in order.
 */
#include <gtest/gtest.h>

#include "ostrel/pkgs/api/issue.h"
#include "ostrel/pkgs/api/validators.h"
#include "tessary/codec.h"

namespace corvane::ostrel::api {
namespace {

// Returns the JSON text. When encoding fails it returns the empty string after recording a
// failure, so later comparisons fail instead of dereferencing an empty result.
std::string Json(const tessary::Encodable& r) {
  auto out = tessary::Encode(tessary::kEncodingJSON, r);
  EXPECT_TRUE(out.has_value());
  return out ? tessary::ToString(*out) : "";
}

// Expects s to be a failure whose payload is tessary::Errors. On success, or with a different
// payload, it records a failure and returns an empty list.
tessary::Errors ErrorsOf(const base::Status& s) {
  EXPECT_FALSE(s.has_value());
  if (s) return {};
  const auto* errs = base::As<tessary::Errors>(s.error());
  EXPECT_NE(errs, nullptr);
  return errs ? *errs : tessary::Errors{};
}

// One validation error reduced to the three fields the cases compare; the defaulted == lets
// EXPECT_EQ compare whole vectors of them.
struct Member {
  std::string description;
  std::string attribute;
  std::string subject;
  bool operator==(const Member&) const = default;
};

// gtest finds this overload and uses it to print mismatched Members readably.
void PrintTo(const Member& m, std::ostream* os) { *os << m.description << " @" << m.attribute << " (" << m.subject << ")"; }

std::vector<Member> Members(const base::Status& s) {
  std::vector<Member> out;
  // The attribute comes from the error's data map; an error without data yields an empty
  // attribute.
  for (const auto& e : ErrorsOf(s)) out.push_back({e.Description, e.Data ? e.Data->at("attribute") : "", e.Subject});
  return out;
}

// A fresh NewIssue with only the source type changed, so every other field keeps its default.
Issue WithSource(const char* type) {
  Issue i = NewIssue();
  i.SourceType = type;
  return i;
}

// expirationTime is written as null and tokenType defaults to Identity; fields left unset, such as
// validity on the HTTP issue, are left out of the text.
TEST(IssueTest, EncodesAsTheLoginSendsIt) {
  Issue i = WithSource("MTLS");
  i.Validity = "1h";
  EXPECT_EQ(Json(i), R"({"expirationTime":null,"sourceType":"MTLS","tokenType":"Identity","validity":"1h"})");

  i = WithSource("HTTP");
  i.InputHTTP = NewIssueHTTP();
  i.InputHTTP->Username = "user";
  i.InputHTTP->Password = "pass";
  // Opaque is already present on a new issue, so emplace fills it; an empty opaque map is not
  // written, a filled one is.
  i.Opaque->emplace("machine-id", "m1");
  EXPECT_EQ(Json(i), R"({"expirationTime":null,"inputHTTP":{"password":"pass","username":"user"},)"
                     R"("opaque":{"machine-id":"m1"},"sourceType":"HTTP","tokenType":"Identity"})");
  // Once set, source name and namespace are written, placed between opaque and sourceType.
  i.SourceName = "qvt";
  i.SourceNamespace = "/orgs/acme";
  EXPECT_EQ(Json(i), R"({"expirationTime":null,"inputHTTP":{"password":"pass","username":"user"},)"
                     R"("opaque":{"machine-id":"m1"},"sourceName":"qvt","sourceNamespace":"/orgs/acme",)"
                     R"("sourceType":"HTTP","tokenType":"Identity"})");

  // The answer carries the token back.
  Issue answer = NewIssue();
  // Decoding fills Token from the token field that the service sends back.
  ASSERT_TRUE(tessary::Decode(tessary::kEncodingJSON, std::string_view(R"({"token":"t0k","sourceType":"HTTP"})"),
                              answer));
  EXPECT_EQ(answer.Token, "t0k");
}

// inputOstrel is declared right after expirationTime, ahead of the other inputs, and written
// there; alphabetical order would put it after inputOIDC.
TEST(IssueTest, WritesInputsInDeclaredOrder) {
  // The inputs are assigned in a different order from the expected output, which shows the order
  // comes from the declaration and not from assignment.
  Issue i = WithSource("OIDC");
  i.InputOIDC = NewIssueOIDC();
  i.InputOstrel = NewIssueOstrel();
  i.InputAWS = NewIssueAWS();
  std::string text = Json(i);
  // Searching for the quoted key keeps one key from matching inside a longer one.
  auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
  ASSERT_NE(at("inputOstrel"), std::string::npos);
  EXPECT_LT(at("expirationTime"), at("inputOstrel"));
  EXPECT_LT(at("inputOstrel"), at("inputAWS"));
  EXPECT_LT(at("inputAWS"), at("inputOIDC"));
  // Round trip: every input that is written is read back.
  Issue back = NewIssue();
  ASSERT_TRUE(tessary::Decode(tessary::kEncodingJSON, std::string_view(text), back));
  EXPECT_TRUE(back.InputOstrel.has_value());
  EXPECT_TRUE(back.InputOIDC.has_value());
}

TEST(IssueTest, IdentityAndSparseTwin) {
  Issue i = NewIssue();
  // A new issue has an empty identifier, so String prints "<issue:>"; the SetIdentifier call below
  // leaves it empty.
  EXPECT_EQ(i.String(), "<issue:>");
  i.SetIdentifier("x");
  EXPECT_EQ(i.Identifier(), "");
  // The sparse form turned plain has the same defaults: Identity, plus present but empty audience,
  // opaque and restricted networks, none of which are encoded.
  Issue plain = SparseIssue().ToPlain();
  EXPECT_EQ(plain.TokenType, "Identity");
  ASSERT_TRUE(plain.Audience && plain.Opaque && plain.RestrictedNetworks);
  EXPECT_EQ(Json(plain), R"({"expirationTime":null,"sourceType":"","tokenType":"Identity"})");
  // WaiveValiditySecret is marked secret; attribute lookup ignores case and returns the canonical
  // name.
  EXPECT_TRUE(i.SpecificationForAttribute("WaiveValiditySecret").Secret);
  EXPECT_EQ(i.SpecificationForAttribute("inputremoteostrel").Name, "inputRemoteOstrel");
}

TEST(IssueTest, Validate) {
  // Subject of errors raised by the records framework itself, as opposed to "ostrel" from the
  // service's own checks.
  const std::string kOther = "tessary";
  struct Case {
    const char* name;
    Issue issue;
    std::vector<Member> want;
  };
  // Builds an issue of the given source type and lets f adjust it before it is stored in a case.
  auto with = [](const char* type, auto&& f) {
    Issue i = WithSource(type);
    f(i);
    return i;
  };
  auto none = [](Issue&) {};
  // Where several checks could fail, each case records the single error that wins: a framework
  // error such as a missing sourceType hides the service checks, and only the first bad network is
  // reported.
  std::vector<Case> cases = {
      {"mtls", WithSource("MTLS"), {}},
      {"empty token type filled", with("MTLS", [](Issue& i) { i.TokenType = ""; }), {}},
      {"missing source type", WithSource(""), {{"Attribute 'sourceType' is required", "sourceType", kOther}}},
      {"lower-case source type",
       WithSource("mtls"),
       {{"Data 'mtls' of attribute 'sourceType' is not in list "
         "'[Ostrel AWS Azure GCP HTTP LDAP MTLS OIDC RemoteOstrel SAML OAuth2]'",
         "sourceType", kOther}}},
      {"oauth2 needs no input", with("OAuth2", none), {}},
      {"aws input missing",
       with("AWS", none),
       {{"You must set inputAWS for the requested sourceType", "inputAWS", "ostrel"}}},
      {"gcp text keeps its spelling",
       with("GCP", none),
       {{"You must set inputCGP for the requested sourceType", "inputGCP", "ostrel"}}},
      {"ostrel refresh",
       with("Ostrel",
            [](Issue& i) {
              // With its input present, the Ostrel rule goes on to refuse a Refresh token; without
              // the input (next case) the missing input is the only error.
              i.InputOstrel = NewIssueOstrel();
              i.TokenType = "Refresh";
            }),
       {{"You cannot ask for a resfresh token for the request source type", "tokenType", "ostrel"}}},
      {"ostrel refresh without input",
       with("Ostrel", [](Issue& i) { i.TokenType = "Refresh"; }),
       {{"You must set inputOstrel for the requested sourceType", "inputOstrel", "ostrel"}}},
      {"http refresh",
       with("HTTP",
            [](Issue& i) {
              // HTTP allows a refresh token once its input is set.
              i.InputHTTP = NewIssueHTTP();
              i.InputHTTP->Username = "u";
              i.InputHTTP->Password = "p";
              i.TokenType = "Refresh";
            }),
       {}},
      {"empty aws input",
       with("AWS", [](Issue& i) { i.InputAWS = NewIssueAWS(); }),
       {{"Attribute 'ID' is required", "inputAWS/ID", kOther},
        {"Attribute 'secret' is required", "inputAWS/secret", kOther},
        {"Attribute 'token' is required", "inputAWS/token", kOther}}},
      {"present inputs are always checked",
       with("MTLS",
            [](Issue& i) {
              // An LDAP input on an MTLS issue is still validated, so the missing username is
              // reported under the inputLDAP/ prefix.
              i.InputLDAP = NewIssueLDAP();
              i.InputLDAP->Password = "p";
            }),
       {{"Attribute 'username' is required", "inputLDAP/username", kOther}}},
      {"first bad network only",
       with("MTLS", [](Issue& i) { i.RestrictedNetworks = {"10.0.0.0/8", "nonsense", ""}; }),
       {{"Attribute 'restrictedNetworks' must be a CIDR", "restrictedNetworks", "ostrel"}}},
      {"empty network",
       with("MTLS", [](Issue& i) { i.RestrictedNetworks = {""}; }),
       {{"Attribute 'restrictedNetworks' must be a CIDR", "restrictedNetworks", "ostrel"}}},
      {"good networks", with("MTLS", [](Issue& i) { i.RestrictedNetworks = {"10.1.0.0/16", "fd00::/8"}; }), {}},
      {"validity", with("MTLS", [](Issue& i) { i.Validity = "90m"; }), {}},
      {"bad validity",
       with("MTLS", [](Issue& i) { i.Validity = "1d"; }),
       {{"Attribute 'validity' must be a validation duration", "validity", "ostrel"}}},
      {"required hides the rest",
       with("", [](Issue& i) { i.Validity = "1d"; }),
       {{"Attribute 'sourceType' is required", "sourceType", kOther}}},
      {"bad token type",
       with("MTLS", [](Issue& i) { i.TokenType = "Access"; }),
       {{"Data 'Access' of attribute 'tokenType' is not in list '[Identity Refresh]'", "tokenType", kOther}}},
  };
  // Members itself expects a failure, so a non-empty want also checks that Validate failed.
  for (auto& c : cases) {
    auto s = c.issue.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << c.name;
    } else {
      EXPECT_EQ(Members(s), c.want) << c.name;
    }
  }
  // Validate writes Identity into an empty TokenType on the issue itself, so it changes its
  // receiver.
  Issue i = WithSource("MTLS");
  i.TokenType = "";
  ASSERT_TRUE(i.Validate());
  EXPECT_EQ(i.TokenType, "Identity");
}

TEST(IssueValidatorsTest, CIDRAndDuration) {
  for (const char* ok : {"10.0.0.0/8", "10.0.0.1/32", "::/0", "2001:db8::/128", "10.1.2.3/8"}) {
    EXPECT_FALSE(ValidateCIDR("n", ok)) << ok;
  }
  // A bare address, a prefix out of range or negative, a host name and a trailing space all fail.
  for (const char* bad : {"", "10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "host/8", "10.0.0.0/8 "}) {
    EXPECT_TRUE(ValidateCIDR("n", bad)) << bad;
  }
  // With an empty attribute the error carries no data, yet it is still a 422 validation error.
  auto e = ValidateCIDR("", "bad");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Data.has_value());
  EXPECT_EQ(e->Code, 422);
  EXPECT_EQ(e->Title, "Validation Error");
  // An empty duration passes; a bare number without a unit fails.
  EXPECT_FALSE(ValidateDuration("validity", ""));
  EXPECT_FALSE(ValidateDuration("validity", "2h45m"));
  EXPECT_TRUE(ValidateDuration("validity", "10"));
}

TEST(IssueInputsTest, EncodeAndValidate) {
  // Inputs encode every field, including empty strings and false, unlike the optional fields of
  // Issue.
  EXPECT_EQ(Json(NewIssueOAuth2()),
            R"({"code":"","noAuthRedirect":false,"redirectErrorURL":"","redirectURL":"","state":""})");
  EXPECT_EQ(Json(NewIssueSAML()), R"({"noAuthRedirect":false,"redirectErrorURL":"","redirectURL":""})");
  IssueHTTP http = NewIssueHTTP();
  http.Username = "u";
  http.Password = "p";
  EXPECT_EQ(Json(http), R"({"password":"p","username":"u"})");
  // DeepCopy yields an independent object: changing the copy leaves the original as it was.
  IssueHTTP copy = http.DeepCopy();
  copy.Username = "other";
  EXPECT_EQ(http.Username, "u");

  // These inputs have no required fields, so a new one validates.
  EXPECT_TRUE(NewIssueOstrel().Validate());
  EXPECT_TRUE(NewIssueOAuth2().Validate());
  EXPECT_TRUE(NewIssueOIDC().Validate());
  EXPECT_TRUE(NewIssueSAML().Validate());
  std::vector<std::string> aws;
  // AWS reports all three missing attributes in one pass, named without the inputAWS/ prefix that
  // Issue's validation adds.
  for (const auto& m : Members(NewIssueAWS().Validate())) aws.push_back(m.attribute);
  EXPECT_EQ(aws, (std::vector<std::string>{"ID", "secret", "token"}));
  IssueGCP gcp = NewIssueGCP();
  // GCP requires only Token.
  EXPECT_EQ(Members(gcp.Validate()).size(), 1u);
  gcp.Token = "t";
  EXPECT_TRUE(gcp.Validate());

  IssueAWS a = NewIssueAWS();
  a.ID = "key";
  // ValueForAttribute needs the exact name and returns an empty any for a different case, while
  // SpecificationForAttribute matches in any case.
  EXPECT_EQ(std::any_cast<std::string>(a.ValueForAttribute("ID")), "key");
  EXPECT_FALSE(a.ValueForAttribute("id").has_value());
  EXPECT_EQ(a.SpecificationForAttribute("id").Name, "ID");
  EXPECT_EQ(a.BleveType(), "issueaws");
}

// Inputs have no identifier of their own; trying to set one ends the process with this message.
TEST(IssueInputsDeathTest, SetIdentifierIsAProgrammingError) {
  IssueHTTP h = NewIssueHTTP();
  EXPECT_DEATH(h.SetIdentifier("x"), "you cannot set identifier on a detached object");
}

}  // namespace
}  // namespace corvane::ostrel::api
