/*
 * Exercises the source order of WaitUntilAuthenticated against a fake keychain and the test
 * gateway. The gateway's /issue and /usertokens handlers answer the installation-token login. Each
 * runner uses machine-9 and region eu. SetUp installs the fake keychain and TearDown removes it.
 * Installing a fresh one partway through a test gives the next run an empty keychain. Log capture
 * shows which failures were warned about.
 */
#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/internal/runner/fixtures_test.h"
#include "ipctransport/testutil.h"
#include "pellib/login/keyring.h"
#include "platform/keychain/keychain.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ipctransport::testing::LogCapture;
using testgateway::Response;
using testing::Token;

// The sources in their order against the test gateway, which plays the platform API for the
// registration-token login.
class AuthSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = testgateway::Gateway::Start();
    ASSERT_TRUE(g.has_value());
    gw_ = std::move(*g);
    login::SetKeychain(keychain_);
    // qvt_token_ is what /usertokens answers, so receiving it proves the QVT login ran to its end.
    qvt_token_ = Token({"@usertoken:name=QVT-Light-Discovery", "@origin=qvt"}).second;
    gw_->Handle("POST", "/issue", [](const testgateway::Request&) {
      return Response::Json(json{{"token", Token({"@org=acme"}).second}}.dump());
    });
    gw_->Handle("POST", "/usertokens",
                [this](const testgateway::Request&) { return Response::Json(json{{"token", qvt_token_}}.dump()); });
  }
  void TearDown() override { login::SetKeychain(nullptr); }

  // An empty jwt_file skips the installation-token source entirely.
  std::unique_ptr<Runner> Make(std::string jwt_file = "") {
    Settings s;
    s.tls.ca_pem = gw_->CAPem();
    s.tls.system_roots = false;
    s.machine_id = "machine-9";
    s.region = "eu";
    return testing::MakeRunner(s, {}, gw_->URL(), std::move(jwt_file));
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = (dirs_.Root() / name).string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // A token file holding a token valid for an hour.
  std::string TokenFileWithToken() {
    // exp is one hour ahead, in Unix seconds.
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                   (std::chrono::system_clock::now() + 1h).time_since_epoch())
                   .count();
    std::string text = Token({"@usertoken:name=headless"}, {{"exp", exp}}).second;
    // Pointing the token path at this file makes xdg::TokenFile() non-empty, which turns the
    // token-file source on.
    xdg::OverrideTokenPath(WriteFile("corvane.token", text + "\n"));
    return text;
  }
  // A bound for a broken test only: several sources retry until their context ends.
  static base::Context Bounded() { return base::WithTimeout(base::Context::Background(), 60s).first; }

  testing::TempFolders dirs_;
  std::unique_ptr<testgateway::Gateway> gw_;
  std::shared_ptr<keychain::FakeKeychain> keychain_ = std::make_shared<keychain::FakeKeychain>();
  std::string qvt_token_;
};

TEST_F(AuthSourcesTest, KeychainFirstWithoutAnyCheck) {
  LogCapture logs;
  // Expired long ago: the keychain token is returned all the same, the gateway decides.
  std::string stored = Token({"@usertoken:name=alice"}, {{"exp", 1000}}).second;
  // The item is stored under the client name, the gateway URL as API, and the machine id, which is
  // the key the runner reads.
  ASSERT_TRUE(login::TokenToKeyring("corvane", gw_->URL(), "machine-9", stored).has_value());
  auto got = Make(WriteFile("install.json", testregistry::InstallationFile(gw_->URL(), "jwt")))
                 ->WaitUntilAuthenticated(Bounded());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->second, stored);
  // No request at all: the keychain source wins, even though an installation file is also given.
  EXPECT_TRUE(gw_->Requests().empty());
  EXPECT_FALSE(logs.Has("keyring"));
}

TEST_F(AuthSourcesTest, InstallationTokenThenTokenFile) {
  LogCapture logs;
  const std::string file_token = TokenFileWithToken();
  auto got = Make(WriteFile("install.json", testregistry::InstallationFile(gw_->URL(), "install-jwt")))
                 ->WaitUntilAuthenticated(Bounded());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The installation file also holds a JWT and a token file exists, yet the QVT login result is
  // returned.
  EXPECT_EQ(got->second, qvt_token_) << "the installation token comes before the token file";
  EXPECT_FALSE(logs.Has("keyring")) << "a missing keychain item is no warning";
  auto issue = gw_->RequestsFor("POST", "/issue");
  ASSERT_EQ(issue.size(), 1u);
  // Exactly one /issue call, carrying the installation JWT as its password.
  EXPECT_EQ(json::parse(issue[0].body)["inputHTTP"]["password"], "install-jwt");
  EXPECT_EQ(json::parse(gw_->RequestsFor("POST", "/usertokens")[0].body)["region"], "eu");

  // An authorization that is not a bearer token yields no JWT: the token file is next.
  login::SetKeychain(keychain_ = std::make_shared<keychain::FakeKeychain>());
  gw_->ClearRequests();
  auto basic = WriteFile("basic.json", R"({"resources":{"apis":{"installationRegistry":{"url":")" + gw_->URL() +
                                           R"(","headers":{"Authorization":"Basic dXNlcjpwYXNz"}}}}})");
  got = Make(basic)->WaitUntilAuthenticated(Bounded());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->second, file_token);
  // The Basic header yields no JWT, so no login is attempted and the gateway sees nothing.
  EXPECT_TRUE(gw_->Requests().empty());
}

TEST_F(AuthSourcesTest, TokenFileGoesToTheKeychain) {
  LogCapture logs;
  // A keychain item that holds no token is a failure of another kind: warned, and passed by.
  ASSERT_TRUE(keychain_->Set("corvane@" + gw_->URL(), "machine-9", "not a token").has_value());
  const std::string text = TokenFileWithToken();
  auto got = Make()->WaitUntilAuthenticated(Bounded());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->second, text);
  EXPECT_EQ(got->first.identity.front(), "@usertoken:name=headless");
  EXPECT_TRUE(logs.Has("Unable to read token from keyring"));
  // The file's token was copied into the keychain.
  EXPECT_EQ(login::DataFromKeyring("corvane", gw_->URL(), "machine-9").value_or(""), text);

  // The next session finds it in the keychain, even with the file gone.
  std::filesystem::remove(xdg::TokenFile());
  got = Make()->WaitUntilAuthenticated(Bounded());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, text);

  login::SetKeychain(keychain_ = std::make_shared<keychain::FakeKeychain>());
  TokenFileWithToken();
  // With the keyring write failing, the token from the file is not returned and the write error
  // ends the call.
  keychain_->FailSetAfter(1);
  got = Make()->WaitUntilAuthenticated(Bounded());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("unable to write token to keyring: ", 0), 0u) << got.error().Message();
}

TEST_F(AuthSourcesTest, MenuBarLogin) {
  LogCapture logs;
  auto runner = Make();
  // Setting the value before the wait leaves a notification pending, which the first Select
  // consumes at once.
  auto [tok, text] = Token({"@usertoken:name=carol"});
  // A login that arrived before the wait still ends it.
  runner->WaitForToken()->Set(text);
  auto got = runner->WaitUntilAuthenticated(Bounded());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->second, text);
  // The login-required status for the API component was set before waiting.
  EXPECT_EQ(runner->CurrentStatus().code, ipc::StatusLoginRequired);
  EXPECT_EQ(runner->CurrentStatus().component, ipc::ComponentAPI);
  EXPECT_TRUE(logs.Has("Waiting for login..."));
  EXPECT_TRUE(logs.Has("Received login"));

  auto later = std::async(std::launch::async, [&] { return runner->WaitUntilAuthenticated(Bounded()); });
  // The first wait consumed the notification; the value is only read, so this wait blocks until
  // the next Set.
  ASSERT_EQ(later.wait_for(50ms), std::future_status::timeout) << "waits for the next signal";
  // Text that is no JWT fails at parsing.
  runner->WaitForToken()->Set("not a jwt");
  got = later.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("unable to parse identity token: ", 0), 0u);

  // Reset clears the value, and TrySend signals without one, which gives the no-token error.
  runner->WaitForToken()->Reset();
  runner->WaitForToken()->Notify().TrySend(std::monostate{});
  got = runner->WaitUntilAuthenticated(Bounded());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "received wait for token notification with no token");

  // A context that is already canceled makes the wait return its cancellation.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  got = runner->WaitUntilAuthenticated(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled()));
}

}  // namespace
}  // namespace corvane::daemon::runner
