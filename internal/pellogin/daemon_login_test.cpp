/*
 * Tests for the daemon's side of the platform login. BinderWith builds settings from flags and a
 * YAML file, and the ClientCertsCriteria tests read certificate filters from them, covering order,
 * key spelling and hex checks. Other tests cover how the TLS option shares a live minimum version
 * and how retry delays grow. QvtLoginTest runs LoginWithQvtToken against a test gateway with a
 * fake keychain, checking the exchanged request bodies, retries on a fake clock and cancellation.
 */
#include "internal/pellogin/pellogin.h"

#include "base/tls.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipctransport/testutil.h"
#include "pellib/login/keyring.h"
#include "platform/keychain/keychain.h"
#include "tests/fixtures/gateway/gateway.h"
#include "tests/fixtures/registry/registry.h"

namespace corvane::pellogin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testgateway::Response;

// Builds settings from the four single-value flags and a YAML text. A key missing from `flags`
// binds as nullopt, so only the file can supply it.
std::unique_ptr<initializer::Binder> BinderWith(std::map<std::string, std::string> flags, std::string_view yaml) {
  // The lookup passed to the Binder always returns nullopt, so only the bound flags and the YAML
  // file give values.
  auto b = std::make_unique<initializer::Binder>([](std::string_view) { return std::optional<std::string>(); });
  for (const char* key : {"client-cert-auth-key-id", "client-cert-common-name", "client-cert-subject-common-name",
                          "client-cert-template-id"}) {
    std::optional<std::string> given;
    // A flag counts as given even when its value is empty. Only an absent key leaves `given` as
    // nullopt.
    if (auto it = flags.find(key); it != flags.end()) given = it->second;
    b->BindFlag(key, "", [given] { return given; });
  }
  // A YAML that fails to parse fails the test, but the binder is still returned without file
  // values, so the caller's own checks still run.
  auto values = initializer::ParseConfig(yaml, initializer::Format::kYAML);
  EXPECT_TRUE(values.has_value());
  if (values) b->SetFileValues(*values);
  return b;
}

TEST(ClientCertsCriteria, SingleValuesComeFirstThenTheFileList) {
  ipctransport::testing::LogCapture logs;
  // One single value from a flag, plus a file list of two entries. The second entry spells its key
  // in a different case, and the test expects it to match.
  auto b = BinderWith({{"client-cert-template-id", "tmpl-9"}}, R"(
client-certs:
  - auth-key-id: "0A1b"
    issuer-common-name: Corp Issuing CA
  - Subject-Common-Name: laptop-42
)");
  auto got = GetClientCertsCriteria(*b);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  // The entry built from the single values comes first. Fields that were not set stay empty, as
  // the next check shows.
  EXPECT_EQ((*got)[0].template_id, "tmpl-9");
  EXPECT_EQ((*got)[0].auth_key_id, "");
  EXPECT_EQ((*got)[1].auth_key_id, "0A1b");
  EXPECT_EQ((*got)[1].issuer_common_name, "Corp Issuing CA");
  EXPECT_EQ((*got)[2].subject_common_name, "laptop-42");
  // The count in the log includes the entry built from the single values.
  EXPECT_TRUE(logs.Has("Client certificates configured count=3"));

  // Neither the flags nor the file mention client certificates, so the result is an empty list
  // rather than an error.
  auto none = GetClientCertsCriteria(*BinderWith({}, "other: 1\n"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Each case has a single bad value (a non-hex key id in the file, an odd-length key id from a
// flag, or a list item that is not a map). Each must fail the whole read with exactly the message
// given.
TEST(ClientCertsCriteria, BadEntriesFailTheWholeRead) {
  struct Case {
    std::map<std::string, std::string> flags;
    std::string yaml;
    std::string want;
  } cases[] = {
      {{}, "client-certs:\n  - auth-key-id: zz\n",
       "client-cert-auth-key-id 'zz' is not a valid hexadecimal string: invalid byte: U+007A 'z'"},
      {{{"client-cert-auth-key-id", "abc"}}, "",
       "client-cert-auth-key-id 'abc' is not a valid hexadecimal string: odd length hex string"},
      {{}, "client-certs:\n  - just-text\n", "unable to unmarshal client cert config: expected a map, got 'just-text'"},
  };
  for (const auto& c : cases) {
    auto got = GetClientCertsCriteria(*BinderWith(c.flags, c.yaml));
    ASSERT_FALSE(got.has_value()) << c.yaml;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The login's connections follow the daemon's TLS minimum, also when it is lowered after the
// options were made (the signing-CA check steps down to the gateway's version).
TEST(QvtLoginTLS, TheLoginFollowsALoweredSharedMinimum) {
  // Shared by pointer: a later store to it must be seen through the Config that the option filled
  // in.
  auto shared = std::make_shared<std::atomic<uint16_t>>(base::kTls13);
  base::HttpClientOptions tls;
  tls.min_tls_version = base::kTls13;
  tls.shared_min_tls_version = shared;
  login::Config c;
  OptionTLSSettings(tls)(c);
  ASSERT_NE(c.http.shared_min_tls_version, nullptr);
  // The minimum is lowered after the option was applied. Since the option copied the pointer, the
  // Config sees TLS 1.2.
  shared->store(base::kTls12);
  EXPECT_EQ(c.http.shared_min_tls_version->load(), base::kTls12);
}

TEST(QvtLoginDelay, GrowsByTheStepUntilTheCeilingThenStays) {
  // A 2200 ms step. With the 500 ms start, the delays climb by 2.2 s up to 13.7 s. Then 13.7 + 2.2
  // = 15.9 s passes 15 s, so the delay becomes 15 s + step = 17.2 s and stays there.
  const base::Duration step = 1500ms + 700ms;
  std::vector<base::Duration> seen;
  base::Duration d = 500ms;
  for (int i = 0; i < 10; ++i) {
    seen.push_back(d);
    d = NextQvtLoginDelay(d, step);
  }
  std::vector<base::Duration> want = {500ms, 2700ms, 4900ms, 7100ms, 9300ms, 11500ms, 13700ms,
                                      15s + step, 15s + step, 15s + step};
  EXPECT_EQ(seen, want);
  // 13 s + 2 s = 15 s exactly. That does not pass the ceiling, so no step is added on top.
  EXPECT_EQ(NextQvtLoginDelay(13s, 2s), 15s) << "landing on 15 s exactly stays there";
  // A delay already at or above 15 s is returned unchanged.
  EXPECT_EQ(NextQvtLoginDelay(15s, 2s), 15s);
}

// The test gateway plays the platform API: /issue exchanges the installation JWT for an
// identity token and /usertokens makes the user token that the login keeps.
class QvtLoginTest : public ::testing::Test {
 protected:
  // The gateway is started first, because its CA and URL are needed for the TLS options and the
  // handlers. The login trusts only that CA, with system roots off.
  void SetUp() override {
    auto g = testgateway::Gateway::Start();
    ASSERT_TRUE(g.has_value());
    gw_ = std::move(*g);
    login::SetKeychain(keychain_);
    tls_.ca_pem = gw_->CAPem();
    tls_.system_roots = false;
    // The identity claims here are the ones the tests read back from the parsed result: the token
    // name first.
    user_token_ = testregistry::UnsignedJWT(R"({"iss":"api","identity":["@usertoken:name=QVT-Light-Discovery","@origin=qvt","@source:type=HTTP"]})");
    // The token returned by /issue is unsigned, which is enough for the login to carry on to
    // /usertokens.
    gw_->Handle("POST", "/issue", [](const testgateway::Request&) {
      return Response::Json(json{{"token", testregistry::UnsignedJWT(R"({"identity":["@org=acme","@source:type=HTTP"]})")}}.dump());
    });
    gw_->Handle("POST", "/usertokens", [this](const testgateway::Request&) {
      return Response::Json(json{{"token", user_token_}}.dump());
    });
  }
  // Clears the keychain hook, so later tests do not use this fixture's fake.
  void TearDown() override { login::SetKeychain(nullptr); }

  std::unique_ptr<testgateway::Gateway> gw_;
  std::shared_ptr<keychain::FakeKeychain> keychain_ = std::make_shared<keychain::FakeKeychain>();
  base::HttpClientOptions tls_;
  std::string user_token_;
};

TEST_F(QvtLoginTest, ExchangesTheInstallationTokenAndStoresTheResult) {
  // A bound for a broken test only: the login retries until its context ends.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  base::CancelOnExit guard(cancel);
  // A validity of 360 days is 8640 hours, which appears below in Go duration text as "8640h0m0s".
  auto got = LoginWithQvtToken(ctx, "machine-7", gw_->URL(), "", tls_, "qvt", "/", "install-jwt",
                               360 * 24h, "eu");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->second, user_token_);
  EXPECT_EQ(got->first.identity.front(), "@usertoken:name=QVT-Light-Discovery");

  // Exactly one /issue request: the first attempt succeeded, so there were no retries.
  auto issue = gw_->RequestsFor("POST", "/issue");
  ASSERT_EQ(issue.size(), 1u);
  auto body = json::parse(issue[0].body);
  EXPECT_EQ(body["sourceName"], "qvt");
  EXPECT_EQ(body["sourceNamespace"], "/");
  // The installation JWT travels as the password of a "bearer" user.
  EXPECT_EQ(body["inputHTTP"]["username"], "bearer");
  EXPECT_EQ(body["inputHTTP"]["password"], "install-jwt");
  EXPECT_EQ(body["opaque"]["machine-id"], "machine-7");
  auto ut = gw_->RequestsFor("POST", "/usertokens");
  ASSERT_EQ(ut.size(), 1u);
  auto req = json::parse(ut[0].body);
  EXPECT_EQ(req["name"], "QVT-Light-Discovery");
  EXPECT_EQ(req["clientType"], "Corvane");
  EXPECT_EQ(req["machineID"], "machine-7");
  EXPECT_EQ(req["transient"], true);
  EXPECT_EQ(req["region"], "eu");
  EXPECT_EQ(req["validity"], "8640h0m0s");
  // The stored token is keyed by the client name, the API URL and the machine id.
  EXPECT_EQ(login::DataFromKeyring("corvane", gw_->URL(), "machine-7").value_or(""), user_token_)
      << "kept under the machine identifier";

  // With an organisation the user token is made in its employees' namespace.
  keychain_ = std::make_shared<keychain::FakeKeychain>();
  // Swaps in an empty keychain, so the token kept above is not there for the second login.
  login::SetKeychain(keychain_);
  ASSERT_TRUE(LoginWithQvtToken(ctx, "machine-7", gw_->URL(), "acme", tls_, "qvt", "/", "jwt",
                                1h, "")
                  .has_value());
  // Only the last /usertokens request belongs to this second login.
  EXPECT_EQ(gw_->RequestsFor("POST", "/usertokens").back().Header("X-Namespace"), "/orgs/acme/employees");
}

TEST_F(QvtLoginTest, RetriesWithGrowingDelaysUntilThePlatformAccepts) {
  ipctransport::testing::LogCapture logs;
  // fetch_sub returns the old value, so the values 4, 3, 2 and 1 refuse and the fifth call is
  // accepted: four failures, four waits.
  std::atomic<int> refusals{4};
  gw_->Handle("POST", "/issue", [&](const testgateway::Request&) {
    if (refusals.fetch_sub(1) > 0) return Response::Status(401, "install token refused");
    return Response::Json(json{{"token", testregistry::UnsignedJWT(R"({"identity":["@org=acme","@source:type=HTTP"]})")}}.dump());
  });
  base::FakeClock clock;
  // The jitter is fixed at 250 ms, making the step 1750 ms.
  LoginOptions opts{&clock, [] { return std::chrono::milliseconds(250); }};
  base::Result<std::pair<token::IdentityToken, std::string>> got = base::Fail("not run");
  std::thread t([&] {
    got = LoginWithQvtToken(base::Context::Background(), "m", gw_->URL(), "", tls_, "qvt", "/", "jwt", 1h, "", opts);
  });
  std::vector<base::Duration> waits;
  // Each round waits until the login sleeps on the fake clock, then jumps to its wake-up time, and
  // records how long that wait was.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock.AwaitPending(1));
    auto before = clock.Now();
    ASSERT_TRUE(clock.AdvanceToNext());
    waits.push_back(clock.Now() - before);
  }
  t.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // 500 ms, then each wait is 1750 ms longer. Their sum, 12.5 s, is the elapsed time the success
  // line reports.
  EXPECT_EQ(waits, (std::vector<base::Duration>{500ms, 2250ms, 4s, 5750ms}));
  int warns = 0, debugs = 0;
  for (const auto& l : logs.Lines()) {
    if (l.find("Unable to authenticate. Retrying...") == std::string::npos) continue;
    (l.find(" WRN ") != std::string::npos ? warns : debugs)++;
    EXPECT_NE(l.find("install token refused"), std::string::npos) << l;
  }
  // Only the first failure is logged as a warning. The later retries are logged at debug level.
  EXPECT_EQ(warns, 1);
  EXPECT_EQ(debugs, 3);
  EXPECT_TRUE(logs.Has("Successfully authenticated elapsed-time=12.5s"));
}

TEST_F(QvtLoginTest, CancellationReturnsTheLastLoginError) {
  gw_->Handle("POST", "/issue", [](const testgateway::Request&) { return Response::Status(401, "never"); });
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::pair<token::IdentityToken, std::string>> got = base::Fail("not run");
  // The context is copied into the thread, so the thread keeps its own handle while the test
  // thread cancels.
  std::thread t([&, ctx = ctx] {
    // An empty jitter means a random step, which does not matter here: the cancel comes during the
    // first pause.
    got = LoginWithQvtToken(ctx, "m", gw_->URL(), "", tls_, "qvt", "/", "jwt", 1h, "", LoginOptions{&clock, {}});
  });
  // Waits until the first attempt has failed and the login is sleeping. The cancel then ends that
  // sleep.
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("unable to perform qvt auth: "), std::string::npos) << got.error().Message();
  // The returned error is the gateway's refusal from the last attempt, not a cancellation message.
  EXPECT_NE(got.error().Message().find("never"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace corvane::pellogin
