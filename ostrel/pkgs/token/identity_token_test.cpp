/*
 * Tests identity tokens, the base64url helpers and the Fprint printer. Unsigned builds tokens by
 * hand, so parsing runs without keys because ParseUnverified only checks that the signature text
 * decodes. Signing is checked end to end by verifying a token with Python's jwt module in a
 * subprocess and parsing it back. Further tables cover malformed input, cloaking and derived
 * claims, restriction narrowing, subject hashing, and expiry times beyond the usual clock range.
 */
#include "ostrel/pkgs/token/identity_token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timetext.h"
#include "ostrel/pkgs/token/jwt.h"
#include "ostrel/pkgs/token/print.h"

namespace corvane::token {
namespace {

using nlohmann::json;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Generates a fresh EC key on the named curve; the Key frees it, and it holds null if generation
// fails.
Key NewKey(const char* curve) {
  return Key(EVP_EC_gen(curve), EVP_PKEY_free);
}

// Joins header, payload and signature text. The default signature is valid base64url, which is all
// parsing checks.
std::string Unsigned(const json& payload, const json& header = {{"alg", "ES256"}, {"typ", "JWT"}},
                     std::string sig = "c2ln") {
  return Base64URLEncode(header.dump()) + "." + Base64URLEncode(payload.dump()) + "." + sig;
}

// Runs the command through a shell and collects its output. A non-zero exit status is appended so
// that a failed JSON parse shows it.
std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) out += "\nexit status " + std::to_string(rc);
  return out;
}

// Lengths 0 to 39 cover every remainder modulo 3, and i*37 spreads the byte values. '-' and '_'
// are the URL alphabet, while '+', '=' padding and a lone character are refused.
TEST(Base64URL, RoundTripsEveryLengthAndRefusesForeignBytes) {
  std::string data;
  for (int i = 0; i < 40; ++i) {
    auto back = Base64URLDecode(Base64URLEncode(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    data += char(i * 37);
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64URLDecode("ab+c"));
  EXPECT_FALSE(Base64URLDecode("abc="));
  EXPECT_FALSE(Base64URLDecode("a"));
}

// Shows that a header without "typ" is accepted, an expired exp still parses, "Scope" is found
// regardless of case, and aud may be a bare string.
TEST(ParseUnverified, ReadsClaimsAndFieldsFromIdentity) {
  json p = {{"identity", {"@source:type=MTLS", "@org=acme", "@source:type=HTTP", "@source:name=corp",
                          "@oauthclient:clientid=cli"}},
            {"iss", "https://api.example"},
            {"aud", "single"},
            {"exp", 1},  // long expired: parsing does not care
            {"Scope", "s1"},
            {"source", {{"type", "OIDC"}, {"namespace", "/orgs/acme"}}}};
  auto t = ParseUnverified(Unsigned(p, {{"alg", "ES256"}}, "d3Jvbmc"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->source.type, "HTTP");  // the last claim wins over earlier ones and the JSON object
  EXPECT_EQ(t->source.namespace_, "/orgs/acme");
  EXPECT_EQ(t->source.name, "corp");
  EXPECT_EQ(t->oauth_client.client_id, "cli");
  EXPECT_EQ(t->scope, "s1");
  EXPECT_EQ(t->iss, "https://api.example");
  EXPECT_EQ(t->aud, std::vector<std::string>{"single"});
  ASSERT_TRUE(t->GetExpirationTime());
  EXPECT_FALSE(t->GetNotBefore());

  // The type from the JSON object alone is enough.
  auto j = ParseUnverified(Unsigned({{"identity", json::array()}, {"source", {{"type", "SAML"}}}}));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->source.type, "SAML");
}

// Every failure before the source-type check carries the "unable to parse unverified jwt: "
// prefix, and only the missing type has its own message. "" splits into one segment.
TEST(ParseUnverified, RefusesMalformedTokens) {
  json ok = {{"identity", {"@source:type=MTLS"}}};
  struct Case {
    std::string name, token, err;
  } cases[] = {
      {"two segments", "a.b", "unable to parse unverified jwt: "},
      {"bad signature text", Unsigned(ok, {{"alg", "ES256"}}, "not*base64"), "unable to parse unverified jwt: "},
      {"unknown alg", Unsigned(ok, {{"alg", "XS999"}}), "unable to parse unverified jwt: "},
      {"alg not text", Unsigned(ok, {{"alg", 7}}), "unable to parse unverified jwt: "},
      {"payload not JSON", Base64URLEncode(R"({"alg":"ES256"})") + "." + Base64URLEncode("{") + ".c2ln",
       "unable to parse unverified jwt: "},
      {"identity not a list", Unsigned({{"identity", "x"}}), "unable to parse unverified jwt: "},
      {"no source type", Unsigned({{"identity", {"@org=acme"}}}),
       "invalid token: missing @source:type in identity claims"},
      {"empty", "", "unable to parse unverified jwt: "},
  };
  for (const auto& c : cases) {
    auto t = ParseUnverified(c.token);
    ASSERT_FALSE(t) << c.name;
    EXPECT_TRUE(t.error().Message().starts_with(c.err)) << c.name << ": " << t.error().Message();
  }
}

// "x" has no '=' and is dropped, and the three "a" claims keep their order under one key.
TEST(IdentityToken, MapSkipsClaimsWithoutEqualSign) {
  IdentityToken t;
  t.identity = {"a=b=c", "x", "a=", "a=d"};
  auto m = t.Map();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["a"], (std::vector<std::string>{"b=c", "", "d"}));
}

// Needs /usr/bin/python3 with the jwt module. The public key and token go to a per-process temp
// directory, and Python checks the signature, audience and issuer before printing the header and
// claims as JSON. The sorted identity must hold the added derived claims and "@issuer=".
TEST(IdentityToken, SignedTokenVerifiesInPythonJWT) {
  auto key = NewKey("P-256");
  ASSERT_TRUE(key);
  IdentityToken t;
  t.identity = {"@org=acme", "@region=eu", "email=a@b.c"};
  t.source = {"MTLS", "/orgs/acme", "certs"};
  auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto signed_token = t.JWT(key.get(), "key-1", "https://api.example", {"aud1"}, expiry, {});
  ASSERT_TRUE(signed_token) << signed_token.error().Message();

  auto dir = std::filesystem::temp_directory_path() /
             ("token-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen((dir / "pub.pem").c_str(), "w"), fclose);
    ASSERT_TRUE(PEM_write_PUBKEY(f.get(), key.get()));
  }
  std::ofstream(dir / "token") << *signed_token;
  std::string script =
      "import jwt,json,sys\n"
      "d=sys.argv[1]\n"
      "tok=open(d+'/token').read(); pub=open(d+'/pub.pem').read()\n"
      "print(json.dumps({'header': jwt.get_unverified_header(tok),"
      " 'claims': jwt.decode(tok, pub, algorithms=['ES256'], audience='aud1', issuer='https://api.example')}))\n";
  std::ofstream(dir / "verify.py") << script;
  std::string out = RunCapture("/usr/bin/python3 " + (dir / "verify.py").string() + " " + dir.string() + " 2>&1");
  // Removed before any output check, so failing assertions below leave nothing behind.
  std::filesystem::remove_all(dir);
  json got = json::parse(out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << out;
  EXPECT_EQ(got["header"]["kid"], "key-1");
  EXPECT_EQ(got["header"]["typ"], "JWT");
  auto identity = got["claims"]["identity"].get<std::vector<std::string>>();
  EXPECT_EQ(identity, (std::vector<std::string>{"@issuer=https://api.example", "@org=acme", "@region=eu",
                                                "@source:name=certs", "@source:namespace=/orgs/acme",
                                                "@source:type=MTLS", "email=a@b.c"}));
  EXPECT_EQ(got["claims"]["jti"].get<std::string>().size(), 36u);
  EXPECT_EQ(got["claims"]["source"]["type"], "MTLS");

  // Our own parser reads back what we signed.
  auto back = ParseUnverified(*signed_token);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identity, identity);
}

// "@org" and "@o" both match "@org=acme", so it is kept twice, while "@region=eu" and "email=x"
// are dropped. The empty issuer still adds "@issuer=". Stripping removes only the two derived
// claims.
TEST(IdentityToken, JWTCloaksDerivesAndStripsBack) {
  auto key = NewKey("P-256");
  IdentityToken t;
  t.identity = {"@org=acme", "email=x", "@region=eu"};
  t.source.type = "HTTP";
  ASSERT_TRUE(t.JWT(key.get(), "", "", {}, std::nullopt, {"@org", "@o"}));
  EXPECT_EQ(t.identity, (std::vector<std::string>{"@issuer=", "@org=acme", "@org=acme", "@source:type=HTTP"}));
  EXPECT_FALSE(t.exp);
  t.StripDerivedClaims();
  EXPECT_EQ(t.identity, (std::vector<std::string>{"@org=acme", "@org=acme"}));

  // A prefix that matches nothing drops every claim, leaving only the derived ones.
  IdentityToken none;
  none.identity = {"email=x"};
  none.source.type = "HTTP";
  auto tok = none.JWT(key.get(), "", "iss", {}, std::nullopt, {"@zzz"});
  ASSERT_TRUE(tok);
  auto parsed = ParseUnverified(*tok);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->identity, (std::vector<std::string>{"@issuer=iss", "@source:type=HTTP"}));
}

// The missing type is found after stamping, so iss already holds "i". P-384 and RSA keys are
// refused by the signer.
TEST(IdentityToken, JWTFailuresLeaveTheirMarks) {
  IdentityToken t;
  t.identity = {"a=b"};
  auto key = NewKey("P-256");
  auto r = t.JWT(key.get(), "", "i", {}, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid identity token: missing source type");
  EXPECT_EQ(t.iss, "i");

  t.source.type = "MTLS";
  auto p384 = NewKey("P-384");
  EXPECT_FALSE(t.JWT(p384.get(), "", "i", {}, std::nullopt, {}));
  Key rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  EXPECT_FALSE(t.JWT(rsa.get(), "", "i", {}, std::nullopt, {}));
}

// Each case runs on a copy. A rejected request leaves the restrictions equal to before. Only
// "restriction violation" messages come as RestrictionsViolation, while a bad CIDR is a plain
// error.
TEST(IdentityToken, RestrictNarrowsOrLeavesUnchanged) {
  IdentityToken t;
  ASSERT_TRUE(t.Restrict({}));
  EXPECT_FALSE(t.restrictions);  // all empty: absent

  ASSERT_TRUE(t.Restrict({"/orgs/acme", {"agent:get,put"}, {"10.0.0.0/8"}}));
  ASSERT_TRUE(t.restrictions);
  Restrictions before = *t.restrictions;

  struct Case {
    Restrictions req;
    std::string err;  // empty: accepted
  } cases[] = {
      {{"/orgs/acme/team", {"agent:get"}, {"10.1.0.0/16"}}, ""},
      {{"/orgs/acme2", {}, {}}, "restriction violation: restricted namespace must be empty, '/orgs/acme' or one of its children"},
      {{"", {}, {"10.0.0.0/7"}}, "restriction violation: restricted networks must not overlap the current ones"},
      {{"", {}, {"11.0.0.0/8"}}, "restriction violation: restricted networks must not overlap the current ones"},
      {{"", {}, {"bad"}}, "invalid CIDR address: bad"},
      {{"", {"agent:delete"}, {}}, "restriction violation: restricted permissions must not be more permissive than the current ones"},
      {{"", {"user:get"}, {}}, "restriction violation: restricted permissions must not be more permissive than the current ones"},
      {{"", {"agent:get:id1"}, {}}, "restriction violation: restricted permissions must not be more permissive than the current ones"},
  };
  for (const auto& c : cases) {
    IdentityToken copy = t;
    auto st = copy.Restrict(c.req);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_EQ(copy.restrictions->namespace_, "/orgs/acme/team");
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(st.error().Message(), c.err);
      EXPECT_EQ(*copy.restrictions, before);
      EXPECT_EQ(base::As<RestrictionsViolation>(st.error()) != nullptr, c.err.starts_with("restriction"));
    }
  }
}

// SAML defaults to "nameid". The empty value is dropped, and "b" and "a" are sorted before
// hashing. The expected value is rebuilt here with EVP_Digest.
TEST(IdentityToken, DeriveSubjectClaim) {
  IdentityToken saml;
  saml.source = {"SAML", "/orgs/acme", "idp"};
  saml.identity = {"nameid=b", "nameid=", "nameid=a"};
  saml.DeriveSubjectClaim("");
  // Independently computed: sha256 over the length-prefixed texts.
  std::string buf = "ostrel/oidc-sub/v1";
  for (std::string s : {"saml", "/orgs/acme", "idp", "a", "b"}) {
    uint32_t n = uint32_t(s.size());
    buf += char(n >> 24);
    buf += char(n >> 16);
    buf += char(n >> 8);
    buf += char(n);
    buf += s;
  }
  std::string digest(32, '\0');
  unsigned int len = 0;
  EVP_Digest(buf.data(), buf.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_sha256(), nullptr);
  EXPECT_EQ(saml.sub, Base64URLEncode(digest));
  EXPECT_EQ(saml.sub.size(), 43u);

  // MTLS has no default claim, so nothing happens. An explicit claim name with an empty source
  // name also leaves sub empty.
  IdentityToken mtls = saml;
  mtls.sub.clear();
  mtls.source.type = "MTLS";
  mtls.DeriveSubjectClaim("");
  EXPECT_EQ(mtls.sub, "");
  mtls.source.name.clear();
  mtls.DeriveSubjectClaim("nameid");
  EXPECT_EQ(mtls.sub, "");
}

// The decoded form prints alg and kid, "<nil>" when absent, then the payload pretty-printed with
// keys sorted, then a blank line and the raw token. Decoded output comes first even though Raw is
// listed first. No options print nothing, and "x.y" fails before writing anything.
TEST(Fprint, FormsAndOrder) {
  json p = {{"identity", {"@source:type=MTLS"}}, {"b", 1}, {"a", "x"}};
  std::string tok = Unsigned(p);
  std::ostringstream both;
  ASSERT_TRUE(Fprint(both, tok, {PrintOptionRaw(), PrintOptionDecoded()}));
  EXPECT_EQ(both.str(),
            "alg: ES256\nkid: <nil>\n{\n  \"a\": \"x\",\n  \"b\": 1,\n  \"identity\": [\n    \"@source:type=MTLS\"\n  ]\n}\n\n" +
                tok + "\n");

  std::ostringstream nothing;
  ASSERT_TRUE(Fprint(nothing, tok, {}));
  EXPECT_EQ(nothing.str(), "");

  std::ostringstream bad;
  EXPECT_FALSE(Fprint(bad, "x.y", {PrintOptionDecoded(), PrintOptionRaw()}));
  EXPECT_EQ(bad.str(), "");

  // One hour past prints how long ago the token expired. Two hours ahead prints the remaining
  // wait, and matching "1h59m5" allows for seconds lost since now was read.
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::ostringstream expired;
  ASSERT_TRUE(Fprint(expired, Unsigned({{"exp", secs - 3600}}, {{"alg", "ES256"}, {"kid", "k1"}}), {PrintOptionDecoded()}));
  EXPECT_NE(expired.str().find("kid: k1\nexp: the token has expired 1h0m"), std::string::npos) << expired.str();
  std::ostringstream valid;
  ASSERT_TRUE(Fprint(valid, Unsigned({{"exp", secs + 7200}}), {PrintOptionDecoded()}));
  EXPECT_NE(valid.str().find("exp: 1h59m5"), std::string::npos) << valid.str();

  // Expiries past 2262 print with their real date; the wait saturates as Go's does.
  std::ostringstream far;
  ASSERT_TRUE(Fprint(far, Unsigned({{"exp", 253402300799LL}}), {PrintOptionDecoded()}));
  EXPECT_NE(far.str().find("exp: 2562047h47m16s (9999-12-31T"), std::string::npos) << far.str();
  std::ostringstream huge;
  ASSERT_TRUE(Fprint(huge, Unsigned({{"exp", 1e300}}), {PrintOptionDecoded()}));
  EXPECT_NE(huge.str().find("exp: 2562047h47m16s ("), std::string::npos) << huge.str();
  // Above the signed range as an integer: the far future, not a negative time.
  std::ostringstream unsigned_far;
  // 2^64-1 arrives as an unsigned JSON integer.
  ASSERT_TRUE(Fprint(unsigned_far, Unsigned({{"exp", 18446744073709551615ULL}}), {PrintOptionDecoded()}));
  EXPECT_NE(unsigned_far.str().find("exp: 2562047h47m16s ("), std::string::npos) << unsigned_far.str();
  std::ostringstream ancient;
  // A time far in the past saturates the same way, as an expiry that long ago.
  ASSERT_TRUE(Fprint(ancient, Unsigned({{"exp", -1e300}}), {PrintOptionDecoded()}));
  EXPECT_NE(ancient.str().find("exp: the token has expired 2562047h47m16s ago"), std::string::npos) << ancient.str();
}

// iat 1e300 clamps to the int64 maximum, while exp keeps its exact date beyond the clock range.
TEST(ParseUnverified, ExpiryAfter2262KeepsItsDate) {
  auto t = ParseUnverified(Unsigned({{"identity", {"@source:type=MTLS"}}, {"exp", 253402300799LL}, {"iat", 1e300}}));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(base::FormatRFC3339(*t->GetExpirationTime()), "9999-12-31T23:59:59Z");
  EXPECT_GT(*t->GetExpirationTime(), base::Time(std::chrono::system_clock::now()));
  EXPECT_EQ(t->GetIssuedAt()->Unix(), std::numeric_limits<int64_t>::max());
}

// "hello" fits a version 1 code: 21 modules plus two quiet ones give 23 columns. 23 rows in
// half-block pairs take 12 lines.
TEST(Fprint, QRCodeIsDecodableShape) {
  auto qr = RenderQRCode("hello");
  ASSERT_TRUE(qr);
  // Version 1 is 21 modules, plus a quiet module per side: 23 columns, 12 half-block lines.
  std::istringstream lines(*qr);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    std::size_t cells = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx), so each block character counts once.
    for (unsigned char c : line) cells += (c & 0xC0) != 0x80;  // count characters, not bytes
    EXPECT_EQ(cells, 23u);
  }
  EXPECT_EQ(n, 12);
  // The top quiet row is light and the first code row starts with a dark finder edge.
  EXPECT_TRUE(qr->starts_with("\u2588\u2580"));

  // An 8000-character claim is too long for a QR code; Fprint still succeeds and says "too long".
  std::ostringstream out;
  std::string huge(8000, 'x');
  ASSERT_TRUE(Fprint(out, Unsigned({{"identity", {huge}}}), {PrintOptionQRCode(), PrintOptionRaw()}));
  EXPECT_NE(out.str().find("too long"), std::string::npos);
}

}  // namespace
}  // namespace corvane::token
