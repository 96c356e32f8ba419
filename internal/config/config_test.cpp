/*
 * Tests the configuration package against local test gateways, with a fake clock, a fake keychain
 * and captured logs. GetTest runs Get and GetMyVantryInfo against two TLS gateways, one standing
 * for the platform API and one for a region. The plain tests cover Configuration's helpers, token
 * claims and token time checks. TokenFileTest points the token file at a temporary path.
 * AllowHostsTest drives the allow-list retry loop by moving the fake clock forward.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/syserror.h"
#include "internal/xdg/xdg.h"
#include "ipctransport/testutil.h"
#include "ostrel/pkgs/token/jwt.h"
#include "pellib/login/keyring.h"
#include "platform/keychain/keychain.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipctransport::testing::LogCapture;
using testgateway::Gateway;
using testgateway::Response;

// An unsigned token with the given payload; nothing here checks signatures.
std::string MakeToken(const nlohmann::json& payload) {
  // A base64url header and payload joined with a fixed third segment. The code under test reads
  // only the claims.
  return token::Base64URLEncode(R"({"alg":"ES256","typ":"JWT"})") + "." + token::Base64URLEncode(payload.dump()) +
         ".c2lnbmF0dXJl";
}

// Whole seconds since the epoch, the unit of the exp, iat and nbf claims.
int64_t Secs(base::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::unique_ptr<Gateway> StartGateway(bool tls = true) {
  testgateway::Options o;
  o.tls = tls;
  auto g = Gateway::Start(o);
  // EXPECT rather than ASSERT: a gateway that fails to start yields nullptr, and the test then
  // fails at its first use.
  EXPECT_TRUE(g.has_value());
  return g ? std::move(*g) : nullptr;
}

class GetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = StartGateway();
    region_ = StartGateway();
    api_->RequireToken("tok");
    region_->RequireToken("tok");
    // The client trusts only the two gateways' CAs, joined into one PEM bundle, with system roots
    // turned off.
    tls_.ca_pem = api_->CAPem() + region_->CAPem();
    tls_.system_roots = false;
    // Get discovers the gateway from the issuer, so the issuer must name the API gateway.
    identity_.iss = api_->URL();
    // A 1 ms pause keeps retried failures fast.
    opts_.retry.pause = 1ms;
  }
  std::unique_ptr<Gateway> api_;
  std::unique_ptr<Gateway> region_;
  base::HttpClientOptions tls_;
  token::IdentityToken identity_;
  Options opts_;
};

TEST_F(GetTest, AssemblesTheRunningConfiguration) {
  LogCapture logs;
  // Port 0 leaves the gateway URLs without a port, so proxy_url can equal region_->URL() exactly.
  // The "eu" region maps to the second gateway.
  api_->SetDocument(testgateway::kDocDiscovery,
                    nlohmann::json{{"url", api_->URL()}, {"port", 0}, {"CAs", "GATEWAY-PEM"},
                                   {"regions", {{"eu", region_->URL()}}}}
                        .dump());
  // A mixed-case header name and secret values let the test check canonicalisation and check that
  // no log line carries the secrets.
  api_->SetDocument(testgateway::kDocAgentConfig, nlohmann::json{{"region", "eu"},
                                                                 {"tunnelEnabled", true},
                                                                 {"tunnelProxyURL", "http://proxy.corp:3128"},
                                                                 {"tunnelProxyHeaders", {{"x-org-ID", "hdr-secret"}}},
                                                                 {"tunnelProxyAuth", {{"basic", {{"username", "u"}, {"password", "s3cret-pass"}}}}}}
                                                      .dump());
  region_->SetDocument(testgateway::kDocOSProbes, R"([{"name":"cursor"}])");
  Configuration cfg;
  auto st = Get(base::Context::Background(), "alice@host", tls_, identity_, "tok", &cfg, nullptr, opts_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(cfg.agent.has_value());
  EXPECT_EQ(cfg.agent->Region, "eu");
  EXPECT_EQ(cfg.proxy_url, region_->URL()) << "the region's gateway";
  EXPECT_EQ(cfg.cas, "GATEWAY-PEM");
  EXPECT_EQ(cfg.os_probes.size(), 1u) << "probes come from the region's gateway";
  // The discovery user travels as a header on the probe request.
  EXPECT_EQ(region_->RequestsFor("GET", "/_pellory/osprobes")[0].Header("X-Pellory-Discovery-User"), "alice@host");
  EXPECT_EQ(api_->RequestsFor("GET", "/_pellory/agentconfig").size(), 1u) << "configuration from the default gateway";
  EXPECT_TRUE(cfg.tunnel_enabled);
  ASSERT_TRUE(cfg.tunnel_proxy.has_value());
  EXPECT_EQ(cfg.tunnel_proxy->url, "http://proxy.corp:3128");
  EXPECT_EQ(cfg.tunnel_proxy->connect_headers.Get("X-Org-Id"), "hdr-secret");
  // Checks that the stored name itself is canonical, not just that a lookup finds it.
  EXPECT_EQ(cfg.tunnel_proxy->connect_headers.Fields()[0].name, "X-Org-Id");
  ASSERT_NE(cfg.tunnel_proxy->auth.basic, nullptr);
  EXPECT_EQ(cfg.tunnel_proxy->auth.basic->username, "u");
  EXPECT_EQ(cfg.tunnel_proxy->auth.basic->password, "s3cret-pass");
  // Get leaves the tunnel proxy's TLS settings unset.
  EXPECT_FALSE(cfg.tunnel_proxy->tls_config.has_value());

  EXPECT_TRUE(logs.Has("Configuration agent"));
  // The agent configuration is logged, yet neither the basic-auth password nor the header value
  // may appear in any captured line.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
    EXPECT_EQ(line.find("hdr-secret"), std::string::npos) << line;
  }
}

TEST_F(GetTest, AGivenAgentConfigurationIsNotFetched) {
  api_->SetDocument(testgateway::kDocDiscovery, nlohmann::json{{"url", api_->URL()}, {"port", 0}}.dump());
  backend::AgentConfig given = backend::NewAgentConfig();
  // The discovery record lists no regions, so proxy_url falls back to the API gateway.
  given.Region = "nowhere";
  given.TunnelEnabled = false;
  // A proxy URL while the tunnel is off must not produce a tunnel proxy.
  given.TunnelProxyURL = "http://ignored";
  Configuration cfg;
  ASSERT_TRUE(Get(base::Context::Background(), "u", tls_, identity_, "tok", &cfg, &given, opts_).has_value());
  EXPECT_TRUE(api_->RequestsFor("GET", "/_pellory/agentconfig").empty());
  EXPECT_EQ(cfg.proxy_url, api_->URL());
  EXPECT_FALSE(cfg.tunnel_proxy.has_value()) << "no tunnel proxy while the tunnel is off";
}

TEST_F(GetTest, Failures) {
  Configuration cfg;
  EXPECT_EQ(Get(base::Context::Background(), "u", tls_, identity_, "tok", nullptr, nullptr, opts_).error().Message(),
            "invalid configuration");

  // The 500 is retried and the 401 then ends the fetch at once: two requests, and the error chain
  // still holds ErrUnauthorized.
  api_->Script("GET", "/.well-known/pellory/my-vantry.json", {Response::Status(500, "busy"), Response::Status(401, "expired")});
  auto st = Get(base::Context::Background(), "u", tls_, identity_, "tok", &cfg, nullptr, opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to get vantry info: unauthorized: expired");
  EXPECT_TRUE(base::Is(st.error(), pellib::vantry::ErrUnauthorized()));
  EXPECT_EQ(api_->RequestsFor("GET", "/.well-known/pellory/my-vantry.json").size(), 2u) << "no try after a rejection";

  // Discovery succeeds here, and the 403 on the agent configuration is reported under its own
  // prefix.
  api_->Script("GET", "/_pellory/agentconfig", {Response::Status(403, "no")});
  st = Get(base::Context::Background(), "u", tls_, identity_, "tok", &cfg, nullptr, opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to get agent config: forbidden: no");
  EXPECT_TRUE(base::Is(st.error(), pellib::vantry::ErrForbidden()));

  // A failed probe request still fails Get, after cfg has already been partly filled.
  api_->Script("GET", "/_pellory/osprobes", {Response::Status(401, "x")});
  st = Get(base::Context::Background(), "u", tls_, identity_, "tok", &cfg, nullptr, opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to get agent scanner config: unauthorized: x");
}

TEST_F(GetTest, RedirectsKeepTheTokenButNeverDropToPlainHTTP) {
  // The platform API sends discovery to another origin, which insists on the token.
  api_->Handle("GET", "/.well-known/pellory/my-vantry.json", [&](const testgateway::Request&) {
    Response r = Response::Status(302);
    r.headers.emplace_back("Location", region_->URL() + "/.well-known/pellory/my-vantry.json");
    return r;
  });
  region_->SetDocument(testgateway::kDocDiscovery, nlohmann::json{{"url", region_->URL()}, {"port", 0}}.dump());
  auto info = GetMyVantryInfo(base::Context::Background(), api_->URL(), "tok", NewClient(tls_), opts_);
  ASSERT_TRUE(info.ok()) << info.errors[0].Message();
  EXPECT_EQ(info.value->url, region_->URL());
  auto reqs = region_->RequestsFor("GET", "/.well-known/pellory/my-vantry.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");

  auto plain = StartGateway(false);
  api_->Handle("GET", "/.well-known/pellory/my-vantry.json", [&](const testgateway::Request&) {
    Response r = Response::Status(301);
    r.headers.emplace_back("Location", plain->URL() + "/.well-known/pellory/my-vantry.json");
    return r;
  });
  // One try, so the refused redirect is not retried.
  opts_.retry.tries = 1;
  info = GetMyVantryInfo(base::Context::Background(), api_->URL(), "tok", NewClient(tls_), opts_);
  ASSERT_FALSE(info.ok());
  // The plain-http gateway must see no request at all, not merely a request without the token.
  EXPECT_TRUE(plain->Requests().empty()) << "the token never goes out over plain http";
}

TEST(ConfigurationTest, RegionsPortsAndListeningAddress) {
  LogCapture logs;
  Configuration cfg;
  cfg.agent = backend::NewAgentConfig();
  cfg.SetRegion("eu");
  EXPECT_EQ(cfg.agent->Region, "eu");
  // There is no discovery record yet, so SetRegion sets only the region.
  EXPECT_EQ(cfg.proxy_url, "") << "no discovery record yet";

  pellib::vantry::Info info;
  info.url = "https://gw.test";
  info.port = 8443;
  // "us" maps to an empty URL, which is covered below.
  info.regions = {{"eu", "https://eu.gw.test"}, {"us", ""}};
  cfg.SetDiscoveryRecord(info);
  cfg.SetRegion("eu");
  EXPECT_EQ(cfg.proxy_url, "https://eu.gw.test:8443");
  cfg.SetRegion("ap");
  EXPECT_EQ(cfg.proxy_url, "https://gw.test:8443");
  // The warning logs the default URL before the port is added.
  EXPECT_TRUE(logs.Has("No vantry for the region. Using the global vantry region=ap vantry=https://gw.test"));
  cfg.SetRegion("us");
  EXPECT_EQ(cfg.proxy_url, "https://gw.test:8443") << "a region whose URL is empty";

  EXPECT_EQ(WithPort("https://a", 0), "https://a");
  EXPECT_EQ(WithPort("https://a", -1), "https://a");
  EXPECT_EQ(WithPort("https://a", 8443), "https://a:8443");

  // The listening port from NewAgentConfig applies while dynamic ports are off.
  EXPECT_EQ(cfg.RequestedListeningHostPort(), "127.0.0.1:8081");
  cfg.agent->UseDynamicPort = true;
  EXPECT_EQ(cfg.RequestedListeningHostPort(), "127.0.0.1:0");
  // No agent configuration at all also asks for port 0.
  EXPECT_EQ(Configuration{}.RequestedListeningHostPort(), "127.0.0.1:0");
  cfg.SetListeningHostPort("127.0.0.1:40001");
  EXPECT_EQ(cfg.listening_host_port, "127.0.0.1:40001");
  // SetListeningHostPort derives the PAC URL from the same address.
  EXPECT_EQ(cfg.pac, "http://127.0.0.1:40001/_pellory/proxy.pac");
}

TEST(ConfigurationTest, CanonicalHeaderKeys) {
  EXPECT_EQ(CanonicalHeaderKey("x-pellory-ID"), "X-Pellory-Id");
  EXPECT_EQ(CanonicalHeaderKey("PROXY-AUTHORIZATION"), "Proxy-Authorization");
  EXPECT_EQ(CanonicalHeaderKey("a--b"), "A--B");
  // The space is not a token character, so the name comes back as given.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

TEST(TokenClaimsTest, RegionOrgAndPrincipal) {
  token::IdentityToken t;
  t.identity = {"@org=org1", "@apptoken:name=app1", "@usertoken:name=user1", "@region=eu", "@region=us"};
  // The app token comes first in the list, so it is the principal even though a user token
  // follows.
  EXPECT_EQ(Principal(t), "app1");
  // The first region claim wins.
  EXPECT_EQ(Region(t), "eu");
  EXPECT_EQ(Org(t), "org1");
  t.restrictions = token::Restrictions{};
  t.restrictions->namespace_ = "/a/b";
  EXPECT_EQ(Org(t), "org1") << "three parts name no organisation";
  t.restrictions->namespace_ = "/a/org2/b";
  // The namespace "/a/org2/b" gives "org2", which takes precedence over the @org claim.
  EXPECT_EQ(Org(t), "org2");
  EXPECT_EQ(Org(token::IdentityToken{}), "");
  EXPECT_EQ(Region(token::IdentityToken{}), "");
  EXPECT_EQ(Principal(token::IdentityToken{}), "");
}

TEST(TokenTimesTest, LeewayOnEveryCheck) {
  base::FakeClock clock;
  const int64_t now = Secs(clock.Now());
  struct Case {
    nlohmann::json payload;
    std::string error;  // "" for valid
  };
  // Each case uses a 60 s leeway. exp 30 s past passes, while 61 s past fails and reports the full
  // 61 s. iat 45 s ahead passes and 90 s ahead fails, and nbf 90 s ahead fails. No claims at all
  // passes. A huge exp is valid, a hugely negative one is expired, and a string exp is a parse
  // error.
  const std::vector<Case> cases = {
      {{{"exp", now - 30}}, ""},
      {{{"exp", now - 61}}, "invalid token: token is expired by 1m1s"},
      {{{"iat", now + 45}}, ""},
      {{{"iat", now + 90}}, "invalid token: token used before issued"},
      {{{"nbf", now + 90}}, "invalid token: token is not valid yet"},
      {nlohmann::json::object(), ""},
      {{{"exp", now - 120}, {"nbf", now + 120}}, "invalid token: token is not valid yet"},
      {{{"exp", 1e300}}, ""},
      {{{"exp", -1e300}}, "invalid token: token is expired by 2562047h47m16.854775807s"},
      {{{"exp", "soon"}}, "unable to parse the token with raw jwt lib: invalid type for claim exp"},
  };
  for (const auto& c : cases) {
    auto st = ValidateTokenWithLeeway(MakeToken(c.payload), 60s, &clock);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.payload.dump();
  }
  // With exp and nbf both failing, the message names only nbf, but the chain holds both sentinels.
  auto both = ValidateTokenWithLeeway(MakeToken({{"exp", now - 120}, {"nbf", now + 120}}), 60s, &clock);
  EXPECT_TRUE(base::Is(both.error(), ErrTokenExpired()));
  EXPECT_TRUE(base::Is(both.error(), ErrTokenNotValidYet()));
  EXPECT_FALSE(base::Is(both.error(), ErrTokenUsedBeforeIssued()));
  // A token of two segments fails at parsing, before any time check.
  EXPECT_EQ(ValidateTokenWithLeeway("a.b", 60s, &clock).error().Message(),
            "unable to parse the token with raw jwt lib: token contains an invalid number of segments");
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory per process id keeps concurrent runs of the suite apart.
    dir_ = fs::temp_directory_path() / ("config-token-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "corvane.token").string();
    // State is reset in both SetUp and TearDown so the overridden path does not leak into other
    // tests.
    xdg::ResetStateForTesting();
    xdg::OverrideTokenPath(path_);
  }
  void TearDown() override {
    xdg::ResetStateForTesting();
    fs::remove_all(dir_);
  }
  // Truncates the file and then sets its mode, 0600 unless a test asks for a looser one.
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::trunc) << text;
    ::chmod(path_.c_str(), mode);
  }
  fs::path dir_;
  std::string path_;
  base::FakeClock clock_;
};

TEST_F(TokenFileTest, ReadsAValidToken) {
  LogCapture logs;
  const int64_t now = Secs(clock_.Now());
  // Padded with spaces and a newline to show that the read trims the text.
  Write("  " + MakeToken({{"iss", "https://api.test"}, {"exp", now + 3600}, {"aud", {"corvane"}},
                          {"identity", {"@source:type=usertoken", "@usertoken:name=bob", "@org=acme"}}}) + "\n");
  auto r = ReadTokenFromFile(base::Context::Background(), &clock_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->first.GetIssuer(), "https://api.test");
  EXPECT_EQ(r->second.find_first_of(" \n"), std::string::npos) << "the text is trimmed";
  EXPECT_TRUE(logs.Has("Token verified file=" + path_ + " principal=bob"));
}

TEST_F(TokenFileTest, Refusals) {
  // No file has been written yet, and the ENOENT errno survives the wrapping.
  auto r = ReadTokenFromFile(base::Context::Background(), &clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::ErrnoOf(r.error()), ENOENT) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("unable to read token: ", 0), 0u);

  Write("not a token");
  r = ReadTokenFromFile(base::Context::Background(), &clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("unable to parse token: ", 0), 0u) << r.error().Message();

  // A token an hour past expiry fails with the expiry sentinel.
  Write(MakeToken({{"exp", Secs(clock_.Now()) - 3600}, {"identity", {"@source:type=usertoken"}}}));
  r = ReadTokenFromFile(base::Context::Background(), &clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrTokenExpired()));

  // The trust check applies only when running as root, so this case runs only there.
  if (::geteuid() == 0) {
    // Run as root, a token file that others may write is not taken.
    Write(MakeToken({{"exp", Secs(clock_.Now()) + 3600}, {"identity", {"@source:type=usertoken"}}}), 0666);
    r = ReadTokenFromFile(base::Context::Background(), &clock_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrUntrustedFile())) << r.error().Message();
  }
}

TEST_F(TokenFileTest, RemoveTokenDeletesTheKeychainItemAndKeepsTheFile) {
  LogCapture logs;
  auto chain = std::make_shared<keychain::FakeKeychain>();
  // The process keychain is swapped for a fake and restored at the end.
  auto saved = login::Keychain();
  login::SetKeychain(chain);
  Write("x");
  ASSERT_TRUE(login::TokenToKeyring("corvane", "https://api.test", "bob", "tok").has_value());
  ASSERT_TRUE(RemoveToken("https://api.test", "bob").has_value());
  EXPECT_TRUE(chain->Items().empty());
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_TRUE(logs.Has("Removed token from keyring"));
  // The file survives because its path is overridden, as the log records.
  EXPECT_TRUE(logs.Has("Skipping token file deletion as token file is overridden"));
  EXPECT_TRUE(RemoveToken("https://api.test", "bob").has_value()) << "nothing to remove is no error";
  login::SetKeychain(saved);
}

class AllowHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = StartGateway();
    tls_.ca_pem = api_->CAPem();
    tls_.system_roots = false;
    // Only retry.clock is set, so GetDefaultAllowHosts falls through opts.clock to it.
    opts_.retry.clock = &clock_;
  }
  // Runs f on another thread, moving the fake clock past each pause.
  template <class F>
  auto Driven(F f, int max_pauses = 1000) {
    auto fut = std::async(std::launch::async, f);
    int pauses = 0;
    while (fut.wait_for(1ms) != std::future_status::ready) {
      if (clock_.Pending() > 0 && pauses < max_pauses) {
        ++pauses;
        clock_.Advance(3s);
      }
    }
    return fut.get();
  }
  std::unique_ptr<Gateway> api_;
  base::HttpClientOptions tls_;
  base::FakeClock clock_;
  Options opts_;
};

TEST_F(AllowHostsTest, RetriesUntilTheAPIAnswers) {
  LogCapture logs;
  api_->SetDocument(testgateway::kDocDefaultAllowHosts, R"(["github.com","*.corp"])");
  // Twenty 500s come before the document. At 3 s per pause the outage reads 1m0s, and the test
  // expects one warning, twenty debug lines and one info line.
  std::vector<Response> outage(20, Response::Status(500, "down"));
  api_->Script("GET", std::string(kDefaultAllowHostsPath), outage);
  // The trailing slash on the URL must not change the request target checked at the end.
  auto r = Driven([&] { return GetDefaultAllowHosts(base::Context::Background(), tls_, api_->URL() + "/", opts_); });
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.hosts, (std::vector<std::string>{"github.com", "*.corp"}));
  int warn = 0, debug = 0, info = 0;
  for (const auto& l : logs.Lines()) {
    warn += l.find("WRN Unable to communicate with backend default allow hosts API. Retrying") != std::string::npos;
    debug += l.find("DBG Unable to contact backend default allow hosts API") != std::string::npos;
    if (l.find("INF Communication with backend default allow hosts API established outage=1m0s") != std::string::npos) ++info;
  }
  EXPECT_EQ(warn, 1);
  EXPECT_EQ(debug, 20);
  EXPECT_EQ(info, 1);
  EXPECT_EQ(api_->RequestsFor("GET", std::string(kDefaultAllowHostsPath))[0].target, kDefaultAllowHostsPath);
}

TEST_F(AllowHostsTest, NullDocumentAndEndedContext) {
  // A JSON null is an empty list, not an error.
  api_->SetDocument(testgateway::kDocDefaultAllowHosts, "null");
  auto r = GetDefaultAllowHosts(base::Context::Background(), tls_, api_->URL(), opts_);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.hosts.empty());

  api_->SetDocument(testgateway::kDocDefaultAllowHosts, R"({"not":"a list"})");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = std::async(std::launch::async, [&] { return GetDefaultAllowHosts(ctx, tls_, api_->URL(), opts_); });
  // Waits until the loop sleeps after the first decode failure, moves past that pause, then waits
  // for the second sleep before cancelling.
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(3s);
  ASSERT_TRUE(clock_.AwaitPending(1));
  cancel();
  r = fut.get();
  // Two failures happened, but only the first is kept, followed by the cancel error.
  ASSERT_EQ(r.errors.size(), 2u) << "the first failure and the context's error";
  EXPECT_EQ(r.errors[0].Message().rfind("unable to decode default allow host payload: ", 0), 0u);
  EXPECT_TRUE(base::Is(r.errors[1], base::ErrCanceled()));
}

}  // namespace
}  // namespace corvane::config
