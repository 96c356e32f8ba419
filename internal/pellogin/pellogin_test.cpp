/*
 * Tests for the menu-bar client's login building blocks. A Recorder stands in for the login
 * library's Auth. It records the Config each issuer call would use and can fail a set number of
 * calls, so the tests check options, pauses, logs and cancellation on a fake clock.
 * MutualTLSLoginTest runs real logins against a test platform that requires client certificates
 * from its CA. The keys used come from PEM files or are held on a SoftHSM token. One test also
 * checks the minimum TLS version against an openssl server.
 */
#include "internal/pellogin/pellogin.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/childprocess.h"
#include "internal/logging/logtest/logtest.h"
#include "pellib/login/keyring.h"
#include "platform/identities/identities.h"
#include "platform/keychain/keychain.h"
#include "tests/fixtures/platform/platform.h"
#include "tests/fixtures/softhsm/softhsm.h"

namespace corvane::pellogin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh fake keychain and a captured log. TearDown undoes both, so no test sees
// another's stored tokens or lines.
class PelloginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain_ = std::make_shared<keychain::FakeKeychain>();
    login::SetKeychain(keychain_);
    log_ = std::make_unique<logtest::CapturedLog>();
  }
  void TearDown() override {
    login::SetKeychain(nullptr);
    log_.reset();
  }
  std::shared_ptr<keychain::FakeKeychain> keychain_;
  std::unique_ptr<logtest::CapturedLog> log_;
};

// With a 2 s step, the pauses go 0.5, 2.5 and so on up to 14.5 s. Then 16.5 s passes 15 s, so the
// pause becomes 15 + 2 = 17 s and holds.
TEST(NextPause, GrowsByTheStepUpTo15sThenHolds) {
  std::vector<double> got;
  base::Duration p = 500ms;
  for (int i = 0; i < 11; ++i) {
    got.push_back(std::chrono::duration<double>(p).count());
    p = NextPause(p, 2s);
  }
  EXPECT_EQ(got, (std::vector<double>{0.5, 2.5, 4.5, 6.5, 8.5, 10.5, 12.5, 14.5, 17, 17, 17}));
  // Already at the cap, the pause stays at 15 s however large the step.
  EXPECT_EQ(NextPause(15s, 1500ms), 15s);
  // 14 s + 1 s lands exactly on 15 s, which does not count as passing the cap.
  EXPECT_EQ(NextPause(14s, 1s), 15s);
}

// The login library's settings each issuer call receives.
struct Recorder {
  std::mutex mu;
  std::vector<login::Config> calls;
  // Calls numbered 1..fail_first fail with "platform unavailable N". Later calls return "token-N",
  // where N is the call count.
  int fail_first = 0;
  base::Result<login::KeyringToken> operator()(const base::Context& ctx, std::string_view, std::string_view ns,
                                               const std::vector<login::Option>& opts) {
    std::lock_guard lock(mu);
    // Stores the Config that the options would build, so tests can check fields instead of option
    // objects.
    calls.push_back(login::NewConfig(opts));
    last_ns = std::string(ns);
    // The call is recorded even when the context has already ended. It then returns a cancellation
    // error.
    if (ctx.Done()) return base::Fail(base::ErrCanceled());
    if (int(calls.size()) <= fail_first) return base::Fail("platform unavailable " + std::to_string(calls.size()));
    login::KeyringToken t;
    t.raw = "token-" + std::to_string(calls.size());
    return t;
  }
  std::string last_ns;
};

TEST_F(PelloginTest, WebOnlyIssuerOptionsAndValiditySwitch) {
  auto rec = std::make_shared<Recorder>();
  Environment env;
  // Forwards every argument to the shared Recorder, so the test keeps its records after the
  // environment is copied into the issuer.
  env.auth = [rec](auto&&... a) { return (*rec)(a...); };
  LoginInputs in;
  in.user = "1000";
  // Text with no certificate block is ignored and adds no CA.
  in.ca_text = "not a certificate";
  in.min_tls_version = 0x0304;
  // Web login allowed, token overwrite on, stdin not allowed, and no certificate: the issuer is
  // web only.
  auto made = CreateTokenIssuer("machine-1", true, true, false, "https://api.test", "acme", in, env);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(made->web_only);
  // The maker's arguments are retry off, validity on and region "eu".
  auto tok = made->maker(false, false, "eu")(base::Context::Background(), 48h);
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(*tok, "token-1");
  // The second call uses without_validity, so its Config keeps a zero validity.
  tok = made->maker(false, true, "")(base::Context::Background(), 48h);
  ASSERT_TRUE(tok.has_value());
  ASSERT_EQ(rec->calls.size(), 2u);
  const login::Config& c = rec->calls[0];
  EXPECT_EQ(c.client_name, "corvane");
  EXPECT_EQ(c.client_type, "Corvane");
  EXPECT_EQ(c.machine_id, "machine-1");
  EXPECT_TRUE(c.perform_auth_if_needed);
  EXPECT_TRUE(c.overwrite_token);
  EXPECT_TRUE(c.no_standard_input);
  EXPECT_TRUE(c.try_web_auth && c.must_web_auth);
  EXPECT_FALSE(c.try_mtls_auth);
  EXPECT_EQ(c.user, "1000");
  EXPECT_EQ(c.region, "eu");
  EXPECT_EQ(c.validity, 48h);
  // A web login gets no TLS settings of ours.
  EXPECT_FALSE(c.http.client_key);
  // The minimum version from the inputs is not applied, because the TLS config is added only with
  // a certificate.
  EXPECT_EQ(c.http.min_tls_version, 0);
  EXPECT_EQ(rec->last_ns, "/orgs/acme/employees");
  EXPECT_EQ(rec->calls[1].validity, base::Duration(0));
}

TEST_F(PelloginTest, RetryingIssuerPausesAndReportsTheLastError) {
  auto rec = std::make_shared<Recorder>();
  // Three failures, then "token-4" on the fourth call.
  rec->fail_first = 3;
  base::FakeClock clock;
  Environment env;
  env.auth = [rec](auto&&... a) { return (*rec)(a...); };
  env.clock = &clock;
  // 1500 + 500 ms gives a 2000 ms step, so the pauses grow by 2 s from 500 ms.
  env.jitter_ms = [] { return int64_t(500); };  // a 2 s step
  auto made = CreateTokenIssuer("m", true, true, false, "https://api.test", "", {}, env);
  ASSERT_TRUE(made.has_value());
  auto issuer = made->maker(true, false, "");
  // The issuer runs on its own thread, because its sleeps block until this thread moves the fake
  // clock.
  auto fut = std::async(std::launch::async, [&] { return issuer(base::Context::Background(), 1h); });
  std::vector<base::Duration> pauses;
  for (int i = 0; i < 3; ++i) {
    // Waits for each pause, jumps to its end and measures it. There are exactly three, one per
    // failure.
    ASSERT_TRUE(clock.AwaitPending(1));
    auto before = clock.Now();
    clock.AdvanceToNext();
    pauses.push_back(clock.Now() - before);
  }
  auto tok = fut.get();
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(*tok, "token-4");
  EXPECT_EQ(pauses, (std::vector<base::Duration>{500ms, 2500ms, 4500ms}));
  std::string text = log_->Text();
  EXPECT_NE(text.find("WRN Unable to authenticate. Retrying..."), std::string::npos);
  EXPECT_NE(text.find("Successfully authenticated"), std::string::npos);
}

TEST_F(PelloginTest, RetryingIssuerCancelledInAPauseReturnsTheLoginErrorAtOnce) {
  auto rec = std::make_shared<Recorder>();
  // The login never succeeds, so only the cancel can end the issuer.
  rec->fail_first = 100;
  base::FakeClock clock;
  Environment env;
  env.auth = [rec](auto&&... a) { return (*rec)(a...); };
  env.clock = &clock;
  auto made = CreateTokenIssuer("m", true, true, false, "https://api.test", "", {}, env);
  ASSERT_TRUE(made.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return made->maker(true, false, "")(ctx, 1h); });
  // Lets the first pause pass. The second call fails, and the issuer goes into its second pause.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.AdvanceToNext();
  ASSERT_TRUE(clock.AwaitPending(1));
  // The cancel ends the second pause, so the issuer returns the second call's error at once.
  cancel();
  auto tok = fut.get();
  ASSERT_FALSE(tok.has_value());
  EXPECT_EQ(tok.error().Message(), "platform unavailable 2");

  // Without retry the first failure is the answer.
  rec->calls.clear();
  tok = made->maker(false, false, "")(base::Context::Background(), 1h);
  ASSERT_FALSE(tok.has_value());
  // No retry means a single Auth call, even though it fails.
  EXPECT_EQ(rec->calls.size(), 1u);
}

TEST_F(PelloginTest, CertificatePairGivesMutualTLSOptions) {
  // A per-process directory, so concurrent test runs do not share files.
  const std::string dir = (fs::temp_directory_path() / ("pellogin-" + std::to_string(::getpid()))).string();
  auto ca = testsofthsm::MakeCa(dir, "Pellory Employee User Certificates");
  ASSERT_TRUE(ca.has_value());
  auto leaf = testsofthsm::Issue(*ca, "leaf", {.key_algorithm = "p256", .common_name = "laptop-7"});
  ASSERT_TRUE(leaf.has_value());
  auto rec = std::make_shared<Recorder>();
  Environment env;
  env.auth = [rec](auto&&... a) { return (*rec)(a...); };
  LoginInputs in;
  in.source_name = "certs";
  in.source_namespace = "/orgs/acme";
  in.cert_path = leaf->cert;
  in.key_path = leaf->key;
  in.ca_text = ca->cert_pem;
  in.min_tls_version = 0x0304;
  // Web login is allowed, but the certificate pair decides: mutual TLS, overwrite off, stdin
  // allowed.
  auto made = CreateTokenIssuer("m", true, false, true, "https://api.test", "", in, env);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_FALSE(made->web_only);
  ASSERT_TRUE(made->maker(false, false, "")(base::Context::Background(), 1h).has_value());
  const login::Config& c = rec->calls[0];
  EXPECT_TRUE(c.try_mtls_auth && c.must_mtls_auth);
  EXPECT_EQ(c.source_name, "certs");
  EXPECT_EQ(c.source_namespace, "/orgs/acme");
  // The token name comes from the leaf certificate's common name.
  EXPECT_EQ(c.token_name, "laptop-7");
  EXPECT_TRUE(c.transient);
  EXPECT_FALSE(c.no_standard_input);
  EXPECT_FALSE(c.overwrite_token);
  EXPECT_TRUE(c.http.client_key);
  EXPECT_EQ(c.http.min_tls_version, 0x0304);
  EXPECT_EQ(c.http.ca_pem, ca->cert_pem);
  // System roots stay on next to the extra CA.
  EXPECT_TRUE(c.http.system_roots);
  EXPECT_EQ(rec->last_ns, "");

  // Only the key path is broken. The read fails and CreateTokenIssuer returns the wrapped error,
  // not an issuer.
  in.key_path = dir + "/missing.key";
  auto bad = CreateTokenIssuer("m", true, false, true, "https://api.test", "", in, env);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("unable to read certificate: ", 0), 0u);
  fs::remove_all(dir);
}

TEST_F(PelloginTest, DoLoginReportsOnTheTerminalOrInTheLog) {
  // One token names its user and one does not, so the report is checked with a name and with an
  // empty one.
  const std::string named = testplatform::SignedToken({"@org=acme", "@usertoken:name=alice"}, 2h);
  const std::string unnamed = testplatform::SignedToken({"@org=acme"}, 2h);
  std::ostringstream out;
  auto r = DoLogin(base::Context::Background(), "https://api.test", "acme", "1000",
                   [&](const base::Context&, base::Duration) -> base::Result<std::string> { return named; }, 1h, &out);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->token, named);
  // Blue for the start, green for the result, each followed by a reset and a newline.
  EXPECT_EQ(out.str(),
            "\033[34mAuthenticating to https://api.test (acme) for user 1000...\033[0m\n\033[32mAuthenticated (alice)\033[0m\n");
  out.str("");
  r = DoLogin(base::Context::Background(), "https://api.test", "acme", "1000",
              [&](const base::Context&, base::Duration) -> base::Result<std::string> { return unnamed; }, 1h, &out);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(out.str().find("Authenticated ()"), std::string::npos);

  // Without a terminal, the result goes to the log as a user field.
  r = DoLogin(base::Context::Background(), "https://api.test", "acme", "1000",
              [&](const base::Context&, base::Duration) -> base::Result<std::string> { return named; }, 1h, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(log_->Text().find("Authenticated user=alice"), std::string::npos);

  // An issuer failure is wrapped with "unable to auth: ".
  r = DoLogin(base::Context::Background(), "u", "o", "1",
              [&](const base::Context&, base::Duration) -> base::Result<std::string> { return base::Fail("no"); }, 1h,
              nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to auth: no");
  // "x.y" gets past the issuer but does not parse as an identity token.
  r = DoLogin(base::Context::Background(), "u", "o", "1",
              [&](const base::Context&, base::Duration) -> base::Result<std::string> { return std::string("x.y"); },
              1h, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("unable to parse identity token: ", 0), 0u);
}

TEST(GetClientCertsCriteria, SingleKeysFirstThenTheList) {
  // The lookup always returns nothing. Values come from the flag's default and the file.
  initializer::Binder b([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  // The bound flag has a default value and no override. The test expects the default as the first
  // entry's issuer name.
  b.BindFlag("client-cert-common-name", "Pellory Employee User Certificates", nullptr);
  // A single value from the file joins the flag's default in one entry. The list follows with
  // differently cased keys.
  auto values = initializer::ParseConfig(R"(
client-cert-subject-common-name: alice
client-certs:
  - issuer-common-name: Second CA
    auth-key-id: 0A0b
  - Template-ID: 1.2.3
)",
                                         initializer::Format::kYAML);
  ASSERT_TRUE(values.has_value());
  b.SetFileValues(*values);
  auto c = GetClientCertsCriteria(b);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_EQ(c->size(), 3u);
  EXPECT_EQ((*c)[0].issuer_common_name, "Pellory Employee User Certificates");
  EXPECT_EQ((*c)[0].subject_common_name, "alice");
  EXPECT_EQ((*c)[1].issuer_common_name, "Second CA");
  EXPECT_EQ((*c)[1].auth_key_id, "0A0b");
  EXPECT_EQ((*c)[2].template_id, "1.2.3");

  // The file is replaced: a single non-hex key id now fails the whole read.
  values = initializer::ParseConfig("client-cert-auth-key-id: xyz\n", initializer::Format::kYAML);
  b.SetFileValues(*values);
  c = GetClientCertsCriteria(b);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message().rfind("client-cert-auth-key-id 'xyz' is not a valid hexadecimal string: ", 0), 0u);

  // A list item that is a plain string instead of a map fails the read.
  values = initializer::ParseConfig("client-certs: [plain]\n", initializer::Format::kYAML);
  b.SetFileValues(*values);
  c = GetClientCertsCriteria(b);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message().rfind("unable to unmarshal client cert config: ", 0), 0u);
}

}  // namespace
}  // namespace corvane::pellogin

namespace corvane::pellogin {
namespace {

// The whole certificate login against the test platform, which requires a client certificate
// from its CA: PEM files, and RSA and P-384 keys that stay on a SoftHSM token.
class MutualTLSLoginTest : public PelloginTest {
 protected:
  // The CA, the leaf certificates and the server certificate are made once for the suite. Keys are
  // imported into a SoftHSM token only when the module is present, so the token test can skip
  // without it.
  static void SetUpTestSuite() {
    dir_ = new std::string((fs::temp_directory_path() / ("pellogin-mtls-" + std::to_string(::getpid()))).string());
    auto ca = testsofthsm::MakeCa(*dir_ + "/ca", "Pellory Employee User Certificates");
    ASSERT_TRUE(ca.has_value());
    ca_ = new testsofthsm::Ca(*ca);
    // Three client identities: a P-256 key kept as a PEM file, and RSA and P-384 keys for the
    // token. The common names are "laptop-pem", "laptop-rsa" and "laptop-ec".
    for (const auto& [name, alg] : {std::pair{"pem", "p256"}, {"rsa", "rsa"}, {"ec", "p384"}}) {
      auto f = testsofthsm::Issue(*ca_, name, {.key_algorithm = alg, .common_name = std::string("laptop-") + name});
      ASSERT_TRUE(f.has_value());
      files_[name] = *f;
    }
    auto srv = testsofthsm::Issue(*ca_, "server", {.key_algorithm = "p256", .common_name = "127.0.0.1",
                                                   .extensions = {"extendedKeyUsage=serverAuth",
                                                                  "subjectAltName=IP:127.0.0.1"}});
    ASSERT_TRUE(srv.has_value());
    files_["server"] = *srv;
    if (!testsofthsm::ModulePath().empty()) {
      auto token = testsofthsm::Token::Create(*dir_ + "/hsm", "login-test", "4321");
      ASSERT_TRUE(token.has_value()) << token.error().Message();
      // The RSA and P-384 identities go onto the token. These are the two identities the PKCS#11
      // store must find later.
      ASSERT_TRUE((*token)->Import(files_["rsa"], "0a", "rsa"));
      ASSERT_TRUE((*token)->Import(files_["ec"], "0b", "ec"));
    }
  }
  static void TearDownTestSuite() { fs::remove_all(*dir_); }

  void SetUp() override {
    PelloginTest::SetUp();
    // Each test gets its own gateway, which asks for client certificates from the suite's CA. The
    // platform handlers are installed on it.
    auto g = testgateway::Gateway::Start({.client_ca_pem = ca_->cert_pem});
    ASSERT_TRUE(g.has_value());
    gw_ = std::move(*g);
    testplatform::Install(*gw_);
  }

  // A login with certificate only. Web login is off, overwrite is on, and stdin is not allowed,
  // with region "eu" and a 2 h validity.
  base::Result<LoginResult> Login(LoginInputs in) {
    in.user = "1000";
    in.ca_text = gw_->CAPem();
    in.min_tls_version = 0x0304;
    in.source_name = "certs";
    auto made = CreateTokenIssuer("machine-1", false, true, false, gw_->URL(), "acme", in);
    if (!made) return base::Fail(made.error());
    EXPECT_FALSE(made->web_only);
    return DoLogin(base::Context::Background(), gw_->URL(), "acme", "1000", made->maker(false, false, "eu"), 2h,
                   nullptr);
  }

  static inline std::string* dir_ = nullptr;
  static inline testsofthsm::Ca* ca_ = nullptr;
  static inline std::map<std::string, testsofthsm::Files> files_;
  std::unique_ptr<testgateway::Gateway> gw_;
};

TEST_F(MutualTLSLoginTest, PEMIdentityLogsInAndTheTokenIsStored) {
  LoginInputs in;
  in.cert_path = files_["pem"].cert;
  in.key_path = files_["pem"].key;
  auto r = Login(in);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto m = r->parsed.Map();
  EXPECT_EQ(m["@usertoken:name"], std::vector<std::string>{"laptop-pem"});
  EXPECT_EQ(m["@region"], std::vector<std::string>{"eu"});
  // The token is stored under the user id given in the inputs, not the machine id.
  auto stored = login::TokenFromKeyring("corvane", gw_->URL(), "1000");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->raw, r->token);
  auto issue = gw_->RequestsFor("POST", "/issue");
  ASSERT_EQ(issue.size(), 1u);
  // The gateway saw a client certificate on the /issue request.
  EXPECT_FALSE(issue[0].client_certs_der.empty());
}

TEST_F(MutualTLSLoginTest, TokenHeldKeysLogIn) {
  if (testsofthsm::ModulePath().empty()) GTEST_SKIP() << "SoftHSM (softhsm2) is not installed";
  auto store = identities::NewPKCS11Store({.modules = {testsofthsm::ModulePath()}, .pin = "4321"});
  ASSERT_TRUE(store.has_value());
  auto ids = (*store)->Identities();
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  // Only the two keys imported in SetUpTestSuite.
  ASSERT_EQ(ids->size(), 2u);
  for (const auto& id : *ids) {
    SCOPED_TRACE(keygrove::CommonName(id.cert));
    // The key cannot leave the token, so the certificate is put together as the store search does.
    unsigned char* der = nullptr;
    int n = i2d_X509(id.cert.get(), &der);
    ASSERT_GT(n, 0);
    keygrove::TLSCertificate tc{{std::string(reinterpret_cast<char*>(der), std::size_t(n))}, id.key, id.cert};
    OPENSSL_free(der);
    LoginInputs in;
    // The store identity goes in as a keychain certificate, with no file paths.
    in.keychain_cert = tc;
    auto r = Login(in);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->parsed.Map()["@usertoken:name"], std::vector<std::string>{keygrove::CommonName(id.cert)});
  }
}

TEST_F(MutualTLSLoginTest, WithoutACertificateThePlatformRefuses) {
  // Web login is off and there is no certificate, so Auth is left with no way to log in.
  auto made = CreateTokenIssuer("m", false, true, false, gw_->URL(), "", {.user = "1000", .ca_text = gw_->CAPem()});
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->web_only);
  auto r = made->maker(false, false, "")(base::Context::Background(), 1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to perform any auth dance");
  // The failure happens before any request reaches the platform.
  EXPECT_TRUE(gw_->RequestsFor("POST", "/issue").empty());
}

TEST_F(MutualTLSLoginTest, TheLowestTLSVersionIsHonoured) {
  // The server speaks only TLS 1.2, and its certificate is issued by the suite's CA.
  auto server = base::testing::ChildProcess::Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                                    files_["server"].cert, "-key", files_["server"].key, "-tls1_2",
                                                    "-www"});
  std::string line = server->WaitForLine("ACCEPT");
  ASSERT_FALSE(line.empty());
  // The URL is built from the text after the first space of the line the server prints.
  const std::string url = "https://" + line.substr(line.find(' ') + 1);
  // The login requires TLS 1.3, so the handshake with this server fails.
  LoginInputs in{.user = "1000", .ca_text = ca_->cert_pem, .cert_path = files_["pem"].cert,
                 .key_path = files_["pem"].key, .min_tls_version = 0x0304};
  auto made = CreateTokenIssuer("m", false, true, false, url, "", in);
  ASSERT_TRUE(made.has_value());
  auto r = made->maker(false, false, "")(base::Context::Background(), 1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("protocol version"), std::string::npos) << r.error().Message();
  // The same server answers a client that accepts TLS 1.2.
  base::HttpClientOptions o;
  o.ca_pem = ca_->cert_pem;
  // 0x0303 is TLS 1.2. With this minimum the same server answers, so the failure above comes from
  // the version alone.
  o.min_tls_version = 0x0303;
  auto resp = base::HttpClient(o).Get(base::Context::Background(), url + "/");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

TEST_F(MutualTLSLoginTest, ReissueAsksForTheRegion) {
  // An existing token for region "us". Reissue must return one for "eu".
  const std::string old = testplatform::SignedToken({"@org=acme", "@region=us", "@usertoken:name=laptop",
                                                     "@usertoken:type=Default"},
                                                    3h);
  ReissueInputs in{.machine_id = "m", .api_url = gw_->URL(), .org = "acme", .min_tls_version = 0x0304,
                   .user = "1000", .ca_text = gw_->CAPem(), .transient = true, .region = "eu"};
  auto r = ReissueToken(base::Context::Background(), in, old);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->parsed.Map()["@region"], std::vector<std::string>{"eu"});
  auto reqs = gw_->RequestsFor("POST", "/usertokens");
  ASSERT_EQ(reqs.size(), 1u);
  // The transient flag from the inputs reaches the /usertokens request.
  EXPECT_NE(reqs[0].body.find(R"("transient":true)"), std::string::npos);
  EXPECT_EQ(reqs[0].Header("X-Namespace"), "/orgs/acme/employees");

  // A token with only 30 s left is refused as expired or about to expire, with the wrapped
  // message.
  auto expired = ReissueToken(base::Context::Background(), in, testplatform::SignedToken({"@org=acme"}, 30s));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Message(), "unable to reissue token: the token to reissue has expired or is about to");
}

}  // namespace
}  // namespace corvane::pellogin
