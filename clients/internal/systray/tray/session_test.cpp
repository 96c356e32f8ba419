#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timetext.h"
#include "base/tls.h"
#include "clients/internal/systray/tray/testing_test.h"
#include "internal/cmd/cmd.h"
#include "internal/popups/popups.h"
#include "platform/machineinfo/machineinfo.h"

namespace corvane::clients::tray::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ProxyToken(const std::string& region = "eu") {
  return UnsignedJWT(R"({"identity":["@source:type=saml","@usertoken:type=User","@usertoken:name=alice","@region=)" +
                     region + R"("],"exp":4102444800})");
}

ipc::UserInfo DecodeUserInfo(const std::string& json) {
  ipc::UserInfo info;
  EXPECT_TRUE(ipc::DecodeJSON(json, info)) << json;
  return info;
}

// Status codes 2, 5, 10 and 18 from the daemon, then its shutdown message: the client's
// messages in order and at their times, the menu, and the end of the status item.
TEST_F(SessionTest, SessionFromStartToRunningAndShutdown) {
  ASSERT_TRUE(login::TokenToKeyring("corvane", FullConfig().api, "501", ProxyToken()));
  Start();

  auto first = daemon_->Next();
  EXPECT_EQ(first.msg_type, ipc::MsgStatus);
  EXPECT_EQ(first.data, ipc::kProvideFullStatus) << "the full status is asked for once connected";

  // Code 2 before any session: only the API of the configuration is kept, then the start.
  Status(MakeStatus(ipc::StatusStartRequired));
  EXPECT_EQ(session_->GetConfig()->api, FullConfig().api);
  EXPECT_TRUE(session_->GetConfig()->proxy.empty());
  auto start = daemon_->Next();
  ASSERT_EQ(start.msg_type, ipc::MsgStartSession);
  auto info = DecodeUserInfo(start.data);
  EXPECT_EQ(info.uid, "501");
  EXPECT_EQ(info.username, "alice");
  EXPECT_EQ(info.mode, "Proxy");
  EXPECT_EQ(info.token, ProxyToken());
  EXPECT_FALSE(info.log_location.empty());
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  EXPECT_FALSE(session_->ValidatedCert()) << "a proxy session checks the signing CA";

  // Three code-5 statuses 200 ms apart: one login, 500 ms after the last.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) clock_.Advance(200ms);
    Status(MakeStatus(ipc::StatusLoginRequired));
  }
  EXPECT_EQ(session_->GetConfig()->proxy, FullConfig().proxy) << "the whole configuration once established";
  clock_.Advance(499ms);
  EXPECT_EQ(token_calls_->login.load(), 0);
  clock_.Advance(1ms);
  auto login = daemon_->Next();
  EXPECT_EQ(login.msg_type, ipc::MsgLoginToken);
  EXPECT_EQ(token_calls_->login.load(), 1);
  EXPECT_FALSE(session_->GUIExists()) << "no status item below code 10";

  // Code 10 with a managed CA: the status item comes up and the CA is installed.
  Status(MakeStatus(ipc::StatusSigningCertRequired, FullConfig(), ipc::ComponentProxy, "x509: unknown authority"));
  ASSERT_TRUE(session_->GUIExists());
  auto cert = daemon_->Next();
  EXPECT_EQ(cert.msg_type, ipc::MsgSigningCertResult);
  EXPECT_EQ(cert.data, "SignCertInstalled");
  EXPECT_EQ(cert_trust_->added.load(), 1);
  // 2 s after the GUI start, a health check is asked for.
  clock_.Advance(1999ms);
  clock_.Advance(1ms);
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgHealthCheck);

  // Code 18: the token is obtained and kept fresh, the signing CA checked; the menu says Running.
  Status(MakeStatus(ipc::StatusRunning, FullConfig(), ipc::ComponentProxy, "Enforced"));
  EXPECT_EQ(token_calls_->get_token.load(), 1);
  EXPECT_EQ(session_->TokenString(), "tok");
  EXPECT_EQ(signing_checks_.load(), 1);
  EXPECT_TRUE(session_->ValidatedCert());
  EXPECT_EQ(session_->TrayStatus(), kStatusOK);
  EXPECT_THAT(Menu(), StartsWith("item image=ok\n"
                                 "- \"Running\" tooltip=\"api: https://api.example.test org: acme listen: "
                                 "127.0.0.1:3128\" image=green\n"));
  // A second code 18: neither a new token nor a new check.
  Status(MakeStatus(ipc::StatusRunning));
  EXPECT_EQ(token_calls_->get_token.load(), 1);
  EXPECT_EQ(signing_checks_.load(), 1);
  AdvanceUntil([&] { return token_calls_->upkeep.load() == 1; });

  // The daemon's shutdown: the status item goes away and the command ends normally.
  daemon_->Send(ipc::MsgShutdown, "");
  entry_.join();
  EXPECT_FALSE(exits_.TryRecv()) << "with a status item the process ends through its loop";
}

TEST_F(SessionTest, ShutdownWithoutStatusItemExitsZero) {
  Start();
  Establish();
  daemon_->Send(ipc::MsgShutdown, "");
  auto code = exits_.Recv(base::Context::Background());
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST_F(SessionTest, StatusesWithoutChangedOnlyGetLogged) {
  Start();
  Establish();
  auto st = MakeStatus(ipc::StatusLoginRequired);
  st.changed = false;
  Status(st);
  clock_.Advance(1s);
  EXPECT_EQ(token_calls_->login.load(), 0);
  // Without a gateway in the configuration: no status item, and full status is asked again.
  ipc::Configuration no_proxy = FullConfig();
  no_proxy.proxy.clear();
  Status(MakeStatus(ipc::StatusRunning, no_proxy));
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  Status(MakeStatus(ipc::StatusRunning, no_proxy));
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  EXPECT_FALSE(session_->GUIExists());
  EXPECT_EQ(token_calls_->get_token.load(), 0);
}

TEST_F(SessionTest, SigningCertificateOutcomes) {
  struct Case {
    const char* name;
    int64_t code;
    bool managed;
    bool install_fails;
    bool unknown_authority;
    const char* sent;  // nullptr: nothing is sent
    bool validated;
  } cases[] = {
      {"code 10, managed, installs", 10, true, false, true, "SignCertInstalled", false},
      {"code 10, managed, install fails", 10, true, true, true, "SignCertInstallFailure", false},
      {"code 10, not managed", 10, false, false, true, "SignCertInstallNotManaged", false},
      {"code 18, unknown authority, not managed", 18, false, false, true, "SignCertInstallNotManaged", false},
      {"code 18, unknown authority, managed, installs", 18, true, false, true, nullptr, true},
      {"code 18, trusted", 18, true, false, false, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(login::TokenToKeyring("corvane", FullConfig().api, "501", ProxyToken()));
    cert_trust_->fail = c.install_fails;
    auto o = MakeOptions();
    bool unknown = c.unknown_authority;
    o.signing_check = [unknown](const base::Context&, std::string_view, uint16_t v, bool) {
      if (!unknown) return std::pair<uint16_t, base::Status>{v, base::Ok()};
      base::TlsVerifyFailure f{20, true, false};
      return std::pair<uint16_t, base::Status>{
          v, base::Fail(base::Error::WithPayload("x509: certificate signed by unknown authority", f))};
    };
    Start(std::move(o));
    Establish();
    auto cfg = FullConfig();
    cfg.managed_ca = c.managed;
    cfg.hide_gui = true;  // no status item: only the CA step matters here
    Status(MakeStatus(c.code, cfg));
    if (c.sent != nullptr) {
      auto m = daemon_->Next();
      EXPECT_EQ(m.msg_type, ipc::MsgSigningCertResult);
      EXPECT_EQ(m.data, c.sent);
    }
    // A status poll the client answers next shows nothing else was sent in between.
    daemon_->Send(ipc::MsgShutdown, "");
    EXPECT_EQ(exits_.Recv(base::Context::Background()).value(), 0);
    EXPECT_EQ(session_->ValidatedCert(), c.validated);
  }
}

TEST_F(SessionTest, ForcedPauseMismatchAsksTheDaemonAndSkipsTheCode) {
  Start();
  Establish();
  auto cfg = FullConfig();
  cfg.emergency_pause = true;
  cfg.hide_gui = true;
  // Code 20 while already emergency-paused and the configuration agrees: no check.
  Status(MakeStatus(ipc::StatusForcedPause, cfg));
  EXPECT_EQ(signing_checks_.load(), 0);
  // Code 18 with emergency pause newly set: one forced-pause check, and code 18's own step (the
  // signing-CA check of a session not yet validated) is skipped.
  session_->SetValidatedCert(false);
  daemon_->SendStatus(MakeStatus(ipc::StatusRunning, cfg));
  auto m = daemon_->Next();
  EXPECT_EQ(m.msg_type, ipc::MsgForcedPauseCheck);
  AdvanceUntil([&] { return handled_.TryRecv().has_value(); });
  EXPECT_EQ(signing_checks_.load(), 0);
  // Once the daemon has switched: code 18 without emergency pause, no mismatch, the check runs.
  cfg.emergency_pause = false;
  Status(MakeStatus(ipc::StatusRunning, cfg));
  EXPECT_EQ(signing_checks_.load(), 1);
}

TEST_F(SessionTest, RejectedTokenIsRenewedOrTheSessionReinitialized) {
  ASSERT_TRUE(login::TokenToKeyring("corvane", FullConfig().api, "501", ProxyToken()));
  Start();
  Establish();
  token_calls_->has_issuer = true;
  auto cfg = FullConfig();
  cfg.hide_gui = true;
  Status(MakeStatus(ipc::StatusTokenRejected, cfg));
  EXPECT_EQ(token_calls_->renew.load(), 1);
  // Renewal fails: the stored token goes and the daemon is told to reinitialise.
  token_calls_->renew_fails = true;
  daemon_->SendStatus(MakeStatus(ipc::StatusTokenRejected, cfg));
  auto m = daemon_->Next();
  EXPECT_EQ(m.msg_type, ipc::MsgReinit);
  EXPECT_EQ(m.data, "");
  AdvanceUntil([&] { return handled_.TryRecv().has_value(); });
  EXPECT_FALSE(login::TokenFromKeyring("corvane", FullConfig().api, "501")) << "the stored token is removed";
  EXPECT_EQ(session_->UserMode(), "Discovery");
  EXPECT_FALSE(session_->EstablishedSession());
  EXPECT_EQ(token_calls_->forget.load(), 1);
  // The next applied status starts a new session.
  Status(MakeStatus(ipc::StatusAuthenticating, cfg));
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgStartSession);
}

TEST_F(SessionTest, DaemonRequests) {
  Start();
  Establish();

  // A popup.
  ipc::PopupMessage p;
  p.severity = "warning";
  p.message = "Successfully sent logs to Brantle AI Security. Thank you!";
  daemon_->Send(ipc::MsgPopup, *ipc::EncodeJSON(p));
  auto shown = AwaitDialogs(1);
  EXPECT_EQ(shown[0].type, "warning");
  EXPECT_EQ(shown[0].text, p.message);

  // An upgrade question, answered yes.
  dialogs_->Answer("ok");
  daemon_->Send(ipc::MsgUpgradeAvailable, "10.0.0");
  auto answer = daemon_->Next();
  EXPECT_EQ(answer.msg_type, ipc::MsgUpgradeConfirmation);
  EXPECT_EQ(answer.data, "true");
  EXPECT_EQ(dialogs_->History()[1].text,
            "New upgrade available. Upgrade now?\n\nCurrent Version: 9.8.7\nNew Version: 10.0.0");

  // A command run in the user's session, with its results sent back.
  daemon_->Send(ipc::MsgRunCommand, R"({"cmd":"/bin/echo","args":["hello","world"]})");
  auto ran = daemon_->Next();
  ASSERT_EQ(ran.msg_type, ipc::MsgRunCommand);
  auto rc = cmd::DecodeRunCommand(ran.data);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->cmd, "/bin/echo");
  EXPECT_EQ(rc->stdout_text, "hello world\n");
  EXPECT_EQ(rc->err, "");

  // An extension request in a build without the control library.
  daemon_->Send(ipc::MsgExtensionSetup, R"({"shimPort":8443,"ports":[443],"version":2})");
  auto ext = daemon_->Next();
  EXPECT_EQ(ext.msg_type, ipc::MsgExtensionSetup);
  EXPECT_EQ(ext.data, "ExtensionSetupUnsupported");
  daemon_->Send(ipc::MsgExtensionSetup, R"({"shimPort":0,"ports":null,"version":2})");
  EXPECT_EQ(daemon_->Next().data, "ExtensionStopSuccess");

  // Messages the client does not act on are dropped without harm.
  daemon_->Send(ipc::MsgRefreshEnvironment, "");
  daemon_->Send(ipc::MsgPopup, "not json");
  daemon_->Send(ipc::MsgRunCommand, "not json");
  daemon_->Send(ipc::MsgUpgradeAvailable, "10.0.1");  // the question is cancelled: answer false
  EXPECT_EQ(daemon_->Next().data, "false");
}

}  // namespace
}  // namespace corvane::clients::tray::testing

namespace corvane::clients::tray::testing {
namespace {

// One machine, one identifier: the session reads the one login and the daemon read.
TEST_F(SessionTest, MachineIdentifierIsTheOneLoginAndTheDaemonUse) {
  auto want = machineinfo::MachineID();
  if (!want) GTEST_SKIP() << "this machine has no identifier: " << want.error().Message();
  auto o = MakeOptions();
  o.machine_id = nullptr;
  Start(std::move(o));
  EXPECT_EQ(session_->MachineID(), *want);
}

// No stored token but a client certificate: a login is attempted once the throttle has passed.
TEST_F(SessionTest, ClientCertificateWithoutTokenLogsIn) {
  token_calls_->token = "";
  auto o = MakeOptions();
  o.cert_path = "/etc/corvane/client.pem";
  Start(std::move(o));
  Establish();
  auto cfg = FullConfig();
  cfg.hide_gui = true;
  Status(MakeStatus(ipc::StatusRunning, cfg));
  EXPECT_EQ(token_calls_->get_token.load(), 1);
  EXPECT_EQ(token_calls_->upkeep.load(), 0) << "no token, nothing to keep fresh";
  clock_.Advance(500ms);
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgLoginToken);
  EXPECT_EQ(token_calls_->login.load(), 1);
}

}  // namespace
}  // namespace corvane::clients::tray::testing
