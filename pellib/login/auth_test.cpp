/*
 * Tests the login flow end to end against a loopback HTTPS platform. Auth and Reissue are driven
 * with option lists, and each test checks which requests reach the platform, their bodies and
 * headers, the error text, and what ends up in the keychain. AuthTest builds platforms whose
 * /issue answers follow a scripted status list and whose /usertokens mints a user token echoing
 * the requested type and name. It also builds a standard option set for a certificate login. A
 * token saved by one Auth call is found by the next call for the same client name, URL and
 * account, so the tests keep each platform on its own port.
 */
#include "pellib/login/login.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "pellib/login/fakeplatform_test.h"
#include "pellib/login/testutil_test.h"

namespace corvane::login {
namespace {

using nlohmann::json;
using testing::FakePlatform;
using testing::LoginTest;
using testing::Reply;
using testing::Request;
using testing::SignedToken;
using namespace std::chrono_literals;

class AuthTest : public LoginTest {
 protected:
  // A platform whose /issue answers with `issue_status` in turn (200 gives a token) and whose
  // /usertokens makes a user token carrying the request's type and name.
  std::unique_ptr<FakePlatform> Platform(std::vector<int> issue_status = {200}, bool require_cert = true) {
    // The statuses, call count and issuer live in shared pointers so the handler copy held by
    // FakePlatform keeps them alive and sees the issuer filled in after construction.
    auto statuses = std::make_shared<std::vector<int>>(std::move(issue_status));
    auto n = std::make_shared<std::size_t>(0);
    auto self = std::make_shared<std::string>();
    auto p = std::make_unique<FakePlatform>(
        [statuses, n, self](const Request& r) -> Reply {
          if (r.path == "/issue") {
            // Once the list is used up its last status repeats: with {401, 200} the first call
            // gets 401 and every later one gets 200.
            int s = (*statuses)[std::min(*n, statuses->size() - 1)];
            ++*n;
            // The count is already incremented, so the third failing call answers "failure 3", the
            // text the retry cases expect.
            if (s != 200) return {s, "failure " + std::to_string(*n)};
            return {200, json{{"token", SignedToken({"@org=acme", "@source:type=MTLS"}, "ostrel")}}.dump()};
          }
          if (r.path == "/usertokens") {
            json req = json::parse(r.body);
            std::vector<std::string> claims = {"@org=acme", "@usertoken:type=" + req["type"].get<std::string>(),
                                               "@usertoken:name=" + req["name"].get<std::string>()};
            // User tokens name the platform's own URL as issuer, read through self when the
            // request arrives.
            return {200, json{{"token", SignedToken(claims, *self)}, {"ID", "ut1"}}.dump()};
          }
          return {404, "not found"};
        },
        require_cert);
    *self = p->URL();
    return p;
  }

  // Options for a certificate login that trusts only the platform's test CA. With with_cert false
  // there is no client certificate, so a platform that requires one refuses the handshake.
  std::vector<Option> MTLSOptions(const FakePlatform& p, bool with_cert = true) {
    TLSConfig tls;
    tls.ca_pem = p.CAPem();
    tls.system_roots = false;
    if (with_cert) {
      auto c = p.ClientCert();
      tls.client_cert_pem = c.cert_pem;
      tls.client_key_pem = c.key_pem;
    }
    // Client type, machine ID, token name, transient and region reappear in the /usertokens body
    // checked below; user 501 becomes the keychain account.
    return {OptionClientName("corvane"), OptionClientType("Corvane"), OptionPeformAuthIfNeeded(true),
            OptionMachineID("m-1"), OptionUser("501"), OptionTargetMTLSAuth(true, true, "certs", "/orgs/acme"),
            OptionTLSConfig(tls), OptionTokenName("laptop-42"), OptionTransient(true), OptionRegion("eu")};
  }
};

TEST_F(AuthTest, DecidesFromTheKeychainWithoutLoggingIn) {
  auto ctx = base::Context::Background();
  // An empty option list fails on the missing client name.
  auto missing = Auth(ctx, "https://api", "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing clientName");

  auto none = Auth(ctx, "https://api", "", {OptionClientName("corvane")});
  ASSERT_FALSE(none);
  // With nothing stored and no login allowed, the keychain's not-found error comes back wrapped
  // twice and still matches with base::Is.
  EXPECT_EQ(none.error().Message(),
            "unable to read token from keyring: unable to retrieve token from keyring: secret not found in keyring");
  EXPECT_TRUE(base::Is(none.error(), keychain::ErrNotFound()));

  // Logins may run, but no login method is enabled.
  auto dance = Auth(ctx, "https://api", "", {OptionClientName("corvane"), OptionPeformAuthIfNeeded(true)});
  ASSERT_FALSE(dance);
  EXPECT_EQ(dance.error().Message(), "unable to perform any auth dance");

  // A token that expired an hour ago, stored under the default account user, is returned unchanged
  // although web login is enabled.
  std::string expired = SignedToken({"@org=acme"}, "https://api", -1h);
  ASSERT_TRUE(TokenToKeyring("corvane", "https://api", "user", expired));
  auto reused = Auth(ctx, "https://api", "", {OptionClientName("corvane"), OptionWebAuth(true, true)});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->raw, expired);

  auto before = keychain_->Items();
  // Overwriting asks for a fresh login, but logins are not allowed here, so the call fails and the
  // keychain keeps its items.
  auto not_auth = Auth(ctx, "https://api", "", {OptionClientName("corvane"), OptionOverwriteToken(true)});
  ASSERT_FALSE(not_auth);
  EXPECT_EQ(not_auth.error().Message(), "not authenticated");
  EXPECT_EQ(keychain_->Items(), before);
}

TEST(Options, LaterOptionsWinAndTheTLSConfigIsReplacedWhole) {
  // The second config has no client certificate; options apply in order and replace the TLS config
  // whole, so the first one's certificate must be gone.
  TLSConfig a{.ca_pem = "A", .client_cert_pem = "cert-a", .client_key_pem = "key-a"};
  TLSConfig b{.ca_pem = "B", .system_roots = false};
  Config c = NewConfig({OptionTLSConfig(a), OptionUser("x"), OptionTLSConfig(b), OptionUser("y"),
                        OptionQvtAuth(true, false, "qvt", "/"), OptionTargetMTLSAuth(false, true, "certs", "/orgs/a")});
  EXPECT_EQ(c.http.ca_pem, "B");
  EXPECT_EQ(c.http.client_cert_pem, "");
  EXPECT_FALSE(c.http.system_roots);
  EXPECT_EQ(c.user, "y");
  EXPECT_EQ(c.source_name, "certs");
  EXPECT_TRUE(c.try_qvt_auth);
  EXPECT_TRUE(c.must_mtls_auth);
  // Default listening address of the callback server when no option sets it.
  EXPECT_EQ(c.callback_server_listen, "127.0.0.1:6754");
  // With no user option the account defaults to user.
  EXPECT_EQ(NewConfig({}).user, "user");
  // Like a default HTTP client, the login takes the environment's proxy, unless it was given
  // a TLS configuration: that makes a transport of its own, which takes none.
  EXPECT_TRUE(NewConfig({}).http.proxy_from_environment);
  EXPECT_FALSE(c.http.proxy_from_environment);
}

TEST_F(AuthTest, CertificateLoginIssuesCreatesAndStores) {
  auto p = Platform();
  auto ctx = base::Context::Background();
  auto got = Auth(ctx, p->URL(), "", MTLSOptions(*p));
  ASSERT_TRUE(got) << got.error().Message();
  // One issue made with the client certificate, then one user-token request authorised by the
  // issued token.
  EXPECT_EQ(p->Paths(), (std::vector<std::string>{"POST /issue", "POST /usertokens"}));
  auto reqs = p->Requests();
  EXPECT_TRUE(reqs[0].client_certificate);
  EXPECT_EQ(reqs[0].body,
            R"({"expirationTime":null,"sourceName":"certs","sourceNamespace":"/orgs/acme","sourceType":"MTLS","tokenType":"Identity","validity":"1h"})");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  // With an empty namespace argument the header is /orgs/acme/employees, matching the issued
  // token's @org=acme claim.
  EXPECT_EQ(reqs[1].headers["x-namespace"], "/orgs/acme/employees");
  // A JWT starts with ey, the base64url form of its header's opening {".
  EXPECT_TRUE(reqs[1].headers["authorization"].starts_with("Bearer ey"));
  // Compared as parsed JSON, so key order does not matter; the default validity 8760h is 365 × 24
  // hours.
  EXPECT_EQ(json::parse(reqs[1].body),
            json::parse(R"({"clientType":"Corvane","createTime":null,"email":"","expirationDate":null,"machineID":"m-1",
                            "name":"laptop-42","region":"eu","sourceIP":"","tokenID":"","transient":true,
                            "type":"Default","updateTime":null,"validity":"8760h"})"));
  // The returned token is the user token, not the one from /issue.
  EXPECT_NE(std::find(got->token.identity.begin(), got->token.identity.end(), "@usertoken:type=Default"),
            got->token.identity.end());
  // Stored under the account given by OptionUser.
  auto stored = TokenFromKeyring("corvane", p->URL(), "501");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->raw, got->raw);

  // The next call reuses it without a request.
  ASSERT_TRUE(Auth(ctx, p->URL(), "", MTLSOptions(*p)));
  EXPECT_EQ(p->Requests().size(), 2u);

  // A validity of 720 hours is asked of both endpoints; an explicit namespace is sent as is.
  auto opts = MTLSOptions(*p);
  opts.push_back(OptionValidity(720h));
  // Overwrite makes the call log in again although a token is stored.
  opts.push_back(OptionOverwriteToken(true));
  ASSERT_TRUE(Auth(ctx, p->URL(), "/orgs/acme/team", opts));
  reqs = p->Requests();
  // 720h is written as 720h0m0s in both bodies.
  EXPECT_EQ(json::parse(reqs[2].body)["validity"], "720h0m0s");
  EXPECT_EQ(json::parse(reqs[3].body)["validity"], "720h0m0s");
  EXPECT_EQ(reqs[3].headers["x-namespace"], "/orgs/acme/team");
}

TEST_F(AuthTest, IssueIsTriedThreeTimesExceptOnUnauthorized) {
  // Each case scripts the /issue statuses, the number of /issue requests expected and the final
  // error.
  struct Case {
    std::vector<int> statuses;
    std::size_t issue_requests;
    std::string err;  // empty: success
  } cases[] = {
      {{500, 500, 200}, 3, ""},
      {{500, 502, 503}, 3, "unable to perform mtls auth: invalid status code for /issue. must be 200, got 503: failure 3"},
      {{401, 200}, 1, "unable to perform mtls auth: invalid status code for /issue. must be 200, got 401: failure 1"},
  };
  // Every platform stays up to the end, so no case gets an earlier case's port: its address
  // would find that case's stored token.
  std::vector<std::unique_ptr<FakePlatform>> platforms;
  for (const auto& c : cases) {
    auto& p = platforms.emplace_back(Platform(c.statuses));
    auto got = Auth(base::Context::Background(), p->URL(), "", MTLSOptions(*p));
    std::size_t issues = 0;
    // Only /issue is counted, since a success adds one /usertokens request.
    for (const auto& path : p->Paths()) issues += path == "POST /issue";
    // Server errors are retried up to three attempts in all, while a 401 is not retried; the error
    // quotes the last status and body.
    EXPECT_EQ(issues, c.issue_requests);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST_F(AuthTest, AnswersWithoutTokenAreFailures) {
  // which outlives p in each iteration, so the handler's capture by reference stays valid.
  for (std::string which : {"/issue", "/usertokens"}) {
    FakePlatform p(
        [&](const Request& r) -> Reply {
          // A 200 whose token is empty, on one endpoint at a time.
          if (r.path == which) return {200, R"({"token":""})"};
          if (r.path == "/issue") return {200, json{{"token", SignedToken({"@org=acme"}, "o")}}.dump()};
          return {200, json{{"token", SignedToken({"@org=acme"}, "o")}}.dump()};
        },
        true);
    auto got = Auth(base::Context::Background(), p.URL(), "", MTLSOptions(p));
    ASSERT_FALSE(got) << which;
    EXPECT_TRUE(got.error().Message().starts_with(which == "/issue" ? "unable to perform mtls auth: unable to decode issue response: "
                                                                    : "unable to perform mtls auth: unable to parse token: "))
        << got.error().Message();
    // A failed login stores nothing, whichever endpoint failed.
    EXPECT_TRUE(keychain_->Items().empty());
  }
}

TEST_F(AuthTest, MustMethodEndsTheCallTryMethodContinues) {
  auto p = Platform({200}, true);
  // Counts browser openings to show that web login is never started.
  std::atomic<int> browser_opened{0};
  SetEnvironmentForTesting({.open_browser = [&](std::string_view) {
    ++browser_opened;
    return base::Fail("no browser");
  }});
  // No client certificate: the handshake is refused, the must login ends the call.
  auto opts = MTLSOptions(*p, false);
  opts.push_back(OptionWebAuth(true, false));
  auto got = Auth(base::Context::Background(), p->URL(), "", opts);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("unable to perform mtls auth: unable to send request to /issue: "))
      << got.error().Message();
  // Web login was enabled but never started: the failed must login ended the call first.
  EXPECT_EQ(browser_opened.load(), 0);

  // A gateway-token login that is only tried and fails (401): the certificate login still runs.
  auto p2 = Platform({401, 200});
  auto opts2 = MTLSOptions(*p2);
  // With statuses {401, 200}, the gateway-token /issue gets the 401, logged as failed, and the
  // certificate /issue then gets the 200.
  opts2.insert(opts2.begin() + 3, OptionQvtAuth(true, false, "certs", "/orgs/acme"));
  auto got2 = Auth(base::Context::Background(), p2->URL(), "", opts2);
  ASSERT_TRUE(got2) << got2.error().Message();
  EXPECT_TRUE(Logged("QVT auto auth failed, continuing"));
  EXPECT_EQ(p2->Paths(), (std::vector<std::string>{"POST /issue", "POST /issue", "POST /usertokens"}));
  EXPECT_TRUE(TokenFromKeyring("corvane", p2->URL(), "501"));
}

TEST_F(AuthTest, GatewayTokenLoginStoresUnderTheMachineID) {
  // No client certificate is required: this login authenticates with user and password.
  auto p = Platform({200}, false);
  TLSConfig tls;
  tls.ca_pem = p->CAPem();
  tls.system_roots = false;
  std::vector<Option> opts = {OptionClientName("corvane"), OptionPeformAuthIfNeeded(true), OptionQvtAuth(true, true, "qvt", "/"),
                              OptionClientType("Corvane"), OptionMachineID("machine-9"), OptionUser("bearer"),
                              OptionPassword("installation.jwt.value"), OptionTLSConfig(tls),
                              OptionTokenName("QVT-Light-Discovery"), OptionTransient(true), OptionValidity(48h),
                              OptionRegion("us")};
  auto got = Auth(base::Context::Background(), p->URL(), "", opts);
  ASSERT_TRUE(got) << got.error().Message();
  auto reqs = p->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // User and password go as HTTP input and the machine ID as opaque data; unlike the certificate
  // login the issue body has no validity, though OptionValidity is set.
  EXPECT_EQ(reqs[0].body,
            R"({"expirationTime":null,"inputHTTP":{"password":"installation.jwt.value","username":"bearer"},"opaque":{"machine-id":"machine-9"},"sourceName":"qvt","sourceNamespace":"/","sourceType":"HTTP","tokenType":"Identity"})");
  json ut = json::parse(reqs[1].body);
  // This login asks for a Discovery user token, and the validity and region options go into this
  // request.
  EXPECT_EQ(ut["type"], "Discovery");
  EXPECT_EQ(ut["name"], "QVT-Light-Discovery");
  EXPECT_EQ(ut["validity"], "48h0m0s");
  EXPECT_EQ(ut["region"], "us");
  // The account is the machine ID, not the user name.
  EXPECT_TRUE(TokenFromKeyring("corvane", p->URL(), "machine-9"));
  EXPECT_FALSE(TokenFromKeyring("corvane", p->URL(), "bearer"));
}

TEST_F(AuthTest, EveryRequestHasItsOwnTimeLimit) {
  // Every request hangs until the platform is destroyed.
  FakePlatform p([](const Request&) { return Reply{.hang = true}; }, false);
  SetEnvironmentForTesting({.request_timeout = 300ms});
  TLSConfig tls;
  tls.ca_pem = p.CAPem();
  tls.system_roots = false;
  auto start = std::chrono::steady_clock::now();
  auto got = Auth(base::Context::Background(), p.URL(), "/orgs/a",
                  {OptionClientName("corvane"), OptionPeformAuthIfNeeded(true), OptionQvtAuth(true, true, "qvt", "/"),
                   OptionTLSConfig(tls)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("unable to perform qvt auth: unable to send request to /issue: "))
      << got.error().Message();
  // Finishing well under 20 s shows the 300 ms limit ends each hung request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The shorter limit comes from the test environment; the configured HTTP timeout stays
  // kRequestTimeout.
  EXPECT_EQ(Config().http.timeout, kRequestTimeout);
}

TEST_F(AuthTest, ReissueAsksForTheRemainingValidity) {
  base::FakeClock clock;
  // Reissue measures the remaining validity against this fake clock.
  SetEnvironmentForTesting({.clock = &clock});
  auto p = Platform({200}, false);
  TLSConfig tls;
  tls.ca_pem = p->CAPem();
  tls.system_roots = false;
  std::vector<Option> opts = {OptionClientName("corvane"), OptionUser("501"), OptionTLSConfig(tls), OptionRegion("eu")};

  // Builds an old DISCOVERY user token named old-name that expires at the fake clock's time, cut
  // to seconds, plus the given offset.
  auto make = [&](std::chrono::seconds left_from_clock) {
    token::IdentityToken t;
    t.identity = {"@org=acme", "@usertoken:type=DISCOVERY", "@usertoken:name=old-name"};
    t.source.type = "MTLS";
    // static: the key is made once and reused by every call of the lambda.
    static std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    auto exp = std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()) + left_from_clock;
    return *t.JWT(key.get(), "", p->URL(), {}, exp, {});
  };
  // 30 s left: nothing is sent.
  auto soon = Reissue(base::Context::Background(), p->URL(), "", make(30s), opts);
  ASSERT_FALSE(soon);
  EXPECT_EQ(soon.error().Message(), "the token to reissue has expired or is about to");
  EXPECT_TRUE(p->Requests().empty());

  // 2h0m30.5s left: asks for 1h59m30s.
  std::string tok = make(2h + 31s);
  // The half-second advance leaves 2h0m30.5s, and the asked validity comes out in whole seconds.
  clock.Advance(500ms);
  auto got = Reissue(base::Context::Background(), p->URL(), "", tok, opts);
  ASSERT_TRUE(got) << got.error().Message();
  json body = json::parse(p->Requests().back().body);
  EXPECT_EQ(body["validity"], "1h59m30s");
  // Type and name come from the old token's claims, with DISCOVERY sent as Discovery.
  EXPECT_EQ(body["type"], "Discovery");
  EXPECT_EQ(body["name"], "old-name");
  EXPECT_EQ(body["region"], "eu");
  EXPECT_EQ(p->Requests().back().headers["x-namespace"], "/orgs/acme/employees");
  EXPECT_TRUE(TokenFromKeyring("corvane", p->URL(), "501"));

  // An explicit validity wins, even over an expired token.
  auto explicit_opts = opts;
  explicit_opts.push_back(OptionValidity(24h));
  explicit_opts.push_back(OptionTokenName("new-name"));
  // make(-10s) is already expired, yet OptionValidity(24h) is accepted and the name option
  // replaces old-name.
  ASSERT_TRUE(Reissue(base::Context::Background(), p->URL(), "/orgs/x", make(-10s), explicit_opts));
  body = json::parse(p->Requests().back().body);
  EXPECT_EQ(body["validity"], "24h0m0s");
  EXPECT_EQ(body["name"], "new-name");

  // A token valid until 9999: the remaining time is the longest duration, not an overflow.
  {
    token::IdentityToken t;
    t.identity = {"@org=acme", "@usertoken:name=far"};
    t.source.type = "MTLS";
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    auto far = *t.JWT(key.get(), "", p->URL(), {}, base::Time::FromUnix(253402300799), {});
    ASSERT_TRUE(Reissue(base::Context::Background(), p->URL(), "", far, opts));
    body = json::parse(p->Requests().back().body);
    // 2562047h47m16s is 2^63−1 nanoseconds cut to whole seconds.
    EXPECT_EQ(body["validity"], "2562047h47m16s");
  }

  auto no_client = Reissue(base::Context::Background(), p->URL(), "", tok, {});
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().Message(), "missing clientName");
  // A malformed token fails with the parse prefix.
  auto bad = Reissue(base::Context::Background(), p->URL(), "", "x.y", opts);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("unable to parse the token to reissue: "));
}

}  // namespace
}  // namespace corvane::login
