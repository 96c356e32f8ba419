#include <stdlib.h>

#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/select.h"
#include "daemon/internal/runner/fixtures_test.h"
#include "daemon/internal/runner/runner.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/messages.h"
#include "ipctransport/testutil.h"
#include "internal/pellogin/pellogin.h"
#include "pellib/login/keyring.h"
#include "pkgs/version/version.h"
#include "platform/keychain/keychain.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::daemon::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipctransport::testing::LogCapture;
using testing::MakeRunner;
using testing::Token;

// The daemon's main loop with its menu-bar channel in a folder of the test's own, and a
// client on it as the menu-bar program.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/runner-dispatch.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("CORVANE_SOCKET_DIR");
    if (old) old_socket_dir_ = old;
    ::setenv("CORVANE_SOCKET_DIR", dir_.c_str(), 1);
    Settings s;
    s.ipc_name = "tray-test";
    s.service_mode = service_mode_;
    Options o;
    o.helper_ipc_name = "helper-test";
    // The connection log and the diagnostics socket stay in the test's folders.
    o.connwatch.path = (dir_ / "diagnostics.sock").string();
    if (fake_time_) o.clock = &clock_;
    if (silent_config_) {
      // The platform answers everything but the agent configuration, which it takes and never
      // answers; one short try per request.
      auto gw = testgateway::Gateway::Start();
      ASSERT_TRUE(gw.has_value());
      platform_ = std::move(*gw);
      platform_->Handle("GET", "/_pellory/agentconfig", [](const testgateway::Request&) {
        auto r = testgateway::Response::Json("{}");
        r.delay = std::chrono::minutes(10);
        return r;
      });
      api_ = platform_->URL();
      s.tls.ca_pem = platform_->CAPem();
      o.config.retry.tries = 1;
      o.config.retry.pause = 10ms;
      o.config.retry.request_limit = 300ms;
    } else {
      // Sessions wait at their first request, to a platform that is not there.
      auto closed = base::ListenTcp("127.0.0.1:0");
      ASSERT_TRUE(closed.has_value());
      api_ = "https://127.0.0.1:" + std::to_string((*closed)->Port());
      (*closed)->Close();
    }
    runner_ = MakeRunner(s, o, api_);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    run_ = std::async(std::launch::async, [this] { return runner_->Run(ctx_, nullptr); });
    client_ = std::make_unique<ipc::Client>("tray-test");
    // The client lives on this context; it ends with the test.
    std::tie(read_ctx_, stop_reading_) = base::WithCancel(base::Context::Background());
    ASSERT_TRUE(client_->Start(read_ctx_).has_value());
    // A menu-bar client keeps reading what the daemon sends.
    reader_ = std::thread([this, c = read_ctx_] {
      std::optional<ipc::Status> status;
      std::optional<ipctransport::Message> m;
      for (;;) {
        std::size_t i = base::Select(base::RecvCase(client_->StatusCh(), status), base::RecvCase(client_->StdCh(), m),
                                     base::DoneCase(c));
        if (i == 2) return;
        if (i == 1 && m) {
          std::lock_guard lock(tray_mu_);
          tray_got_.push_back(*m);
          tray_cv_.notify_all();
        }
      }
    });
  }
  void TearDown() override {
    // The client reads on while the daemon goes down and sends its last status.
    cancel_();
    if (run_.valid()) run_.wait();
    if (stop_reading_) stop_reading_();
    if (reader_.joinable()) reader_.join();
    if (client_) client_->Close();
    runner_.reset();
    if (platform_) platform_->Stop();
    if (old_socket_dir_) {
      ::setenv("CORVANE_SOCKET_DIR", old_socket_dir_->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_SOCKET_DIR");
    }
    fs::remove_all(dir_);
  }

  void Send(ipc::MessageType type, std::string payload) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    auto st = client_->WriteWithCtx(ctx, type, std::move(payload));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  void Start(const std::string& username, const std::string& token) {
    ipc::UserInfo u;
    u.uid = std::to_string(::geteuid());
    u.mode = "Discovery";
    u.username = username;
    u.token = token;
    auto json = ipc::EncodeJSON(u);
    ASSERT_TRUE(json.has_value());
    Send(ipc::MsgStartSession, *json);
  }
  // Messages are handled in arrival order: once a health check sent after the others has
  // run, those were handled.
  void Drain(LogCapture& logs) {
    const int before = Count(logs, "Health Check Completed");
    Send(ipc::MsgHealthCheck, "");
    for (auto until = std::chrono::steady_clock::now() + 20s; Count(logs, "Health Check Completed") == before;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the health check request was not handled";
      std::this_thread::sleep_for(10ms);
    }
  }
  // A session of user 501 ("Alice") running configuration "laptops" on train "Beta", offset 2.
  void RunningSession() {
    auto [tok, text] = Token({"@usertoken:name=alice", "@source:type=HTTP"}, {{"iss", api_}});
    ipc::UserInfo u;
    u.uid = "501";
    u.username = "Alice";
    u.mode = "Discovery";
    runner_->SetActiveInfo(u, tok);
    auto cfg = std::make_shared<config::Configuration>();
    cfg->agent = backend::AgentConfig{};
    cfg->agent->Name = "laptops";
    cfg->agent->ReleaseTrain = "Beta";
    cfg->agent->ReleaseTrainOffset = 2;
    runner_->SetRunnerConfig(cfg);
  }
  static int Count(LogCapture& logs, std::string_view text) {
    int n = 0;
    for (const auto& l : logs.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Sessions keep their logs, tokens and sockets in the test's folders, never the machine's.
  testing::TempFolders dirs_;
  struct FakeKeychain {
    FakeKeychain() { login::SetKeychain(std::make_shared<keychain::FakeKeychain>()); }
    ~FakeKeychain() { login::SetKeychain(nullptr); }
  } keychain_;
  // Set before SetUp: the daemon's waits and ages are measured on clock_.
  bool fake_time_ = false;
  // Set before SetUp: the daemon runs in service mode.
  bool service_mode_ = false;
  // Set before SetUp: the platform is a test gateway whose configuration request never ends.
  bool silent_config_ = false;
  std::unique_ptr<testgateway::Gateway> platform_;
  base::FakeClock clock_;
  fs::path dir_;
  std::optional<std::string> old_socket_dir_;
  std::string api_;
  std::unique_ptr<Runner> runner_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::future<base::Status> run_;
  std::unique_ptr<ipc::Client> client_;
  std::mutex tray_mu_;
  std::condition_variable tray_cv_;
  std::vector<ipctransport::Message> tray_got_;
  base::Context read_ctx_ = base::Context::Background();
  base::CancelFunc stop_reading_;
  std::thread reader_;
};

// The active user's name is kept in lower case; a start for the same user and token in other
// letter case is the running session, not a new one.
TEST_F(DispatchTest, AStartForTheSameUserInOtherCaseKeepsTheSession) {
  LogCapture logs;
  auto [tok, text] = Token({"@usertoken:name=alice", "@source:type=HTTP"}, {{"iss", api_}});
  Start("Alice", text);
  Drain(logs);
  EXPECT_EQ(runner_->ActiveUser().username, "alice");
  EXPECT_EQ(Count(logs, "Active sessions"), 1);
  Start("ALICE", text);
  Drain(logs);
  EXPECT_EQ(Count(logs, "Active sessions"), 1) << "no second session";
  // Another user does start one.
  auto [tok2, text2] = Token({"@usertoken:name=bob", "@source:type=HTTP"}, {{"iss", api_}});
  Start("bob", text2);
  Drain(logs);
  EXPECT_EQ(Count(logs, "Active sessions"), 2);
}

// The menu-bar messages and what each one does to a live session: pause and resume, forced
// pause, the extension's reports, tokens, unknown types, reload and reinit. Cases run in order
// on one daemon; each sets up what it needs and checks the status and the session's handles.
TEST_F(DispatchTest, MessagesAndWhatTheyDo) {
  LogCapture logs;
  auto keys = std::make_shared<keychain::FakeKeychain>();
  login::SetKeychain(keys);
  struct ResetKeychain {
    ~ResetKeychain() { login::SetKeychain(nullptr); }
  } reset_keychain;
  RunningSession();
  // A failing check neither pauses nor changes the status here: traffic is blocked on failure.
  auto configure = [&](bool allow, bool emergency) {
    auto cfg = std::make_shared<config::Configuration>(*runner_->RunnerConfig());
    runner_->SetRunnerConfig(nullptr);
    cfg->proxy_url = api_;
    cfg->agent->BlockTrafficOnFailure = true;
    cfg->agent->LogLevel = "Debug";  // the drain waits for a debug line
    cfg->agent->DiagnosticUploadDisabled = true;
    cfg->agent->PauseEnabled = allow;
    cfg->agent->EmergencyPauseEnabled = emergency;
    ASSERT_TRUE(runner_->ApplyConfig(ctx_, cfg, nullptr).has_value());
  };
  configure(true, false);
  auto pauser = std::make_shared<modes::Pauser>();
  runner_->Publish(std::make_shared<LiveSession>(ctx_, LiveSession::Handles{pauser, nullptr, nullptr}));
  auto user = [&](const std::string& token) {
    ipc::UserInfo u;
    u.uid = std::to_string(::geteuid());
    u.mode = "Discovery";
    u.username = "alice";
    u.token = token;
    return *ipc::EncodeJSON(u);
  };
  // A renewal is taken only for a session's token, from its issuer, for the same audience, while
  // it is valid, and once the issuer accepts it: nothing answers at this test's issuer, so the
  // renewal below is refused and the session keeps its token.
  const std::string session = [&] {
    auto [session_token, session_text] = Token({"@usertoken:name=alice", "@source:type=HTTP"}, {{"iss", api_}});
    ipc::UserInfo u;
    u.uid = std::to_string(::geteuid());
    u.username = "alice";
    u.mode = "Discovery";
    u.token = session_text;
    runner_->SetActiveInfo(u, session_token);
    return session_text;
  }();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string renewed =
      Token({"@usertoken:name=alice", "@source:type=HTTP"}, {{"iss", api_}, {"n", 2}, {"exp", now + 3600}}).second;
  const std::string stale = runner_->GetActiveAuth().token_string;

  struct Case {
    std::string name;
    std::function<void()> before;
    ipc::MessageType type;
    std::string payload;
    std::optional<bool> paused;             // the pause switch afterwards
    std::optional<ipc::StatusCode> status;  // the status afterwards
    std::string log;                        // a line the case logs
  };
  const Case cases[] = {
      {"pause", [] {}, ipc::MsgTogglePause, "", true, ipc::StatusPaused, "Switch pause paused=true"},
      {"resume", [] {}, ipc::MsgTogglePause, "", false, {}, "Switch pause paused=false"},
      {"pause not allowed", [&] { configure(false, false); }, ipc::MsgTogglePause, "", false, {},
       "Received paused but this is not allowed. Ignoring"},
      {"forced pause", [&] { configure(true, true); }, ipc::MsgForcedPauseCheck, "", true, ipc::StatusForcedPause, ""},
      {"pause during a forced pause", [] {}, ipc::MsgTogglePause, "", true, ipc::StatusForcedPause,
       "Received paused but this is not allowed. Ignoring"},
      {"forced pause lifted, the user's pause kept",
       [&] {
         runner_->SetPreviousPauseState(true);
         configure(true, false);
       },
       ipc::MsgForcedPauseCheck, "", true, ipc::StatusPaused, ""},
      {"forced pause lifted",
       [&] {
         runner_->SetPreviousPauseState(false);
         configure(true, true);
         configure(true, false);
       },
       ipc::MsgForcedPauseCheck, "", false, {}, ""},
      {"extension set-up while paused",
       [&] {
         pauser->Set(true, false);
         runner_->SetStatus(ctx_, ipc::StatusPaused, "", ipc::ComponentProxy);
       },
       ipc::MsgExtensionSetup, "ExtensionNeedsApproval", true, ipc::StatusPaused, "Network extension setup reported"},
      {"extension set-up", [&] { pauser->Set(false, false); }, ipc::MsgExtensionSetup, "ExtensionNeedsApproval", false,
       ipc::StatusExtensionSetup, ""},
      {"extension disconnects", [] {}, ipc::MsgExtensionDisconnects, "3", {}, ipc::StatusReloadRequired, ""},
      {"renewal the issuer does not confirm", [] {}, ipc::MsgRenewedToken, renewed, {}, {}, "Refusing renewed token"},
      {"unreadable renewed token", [] {}, ipc::MsgRenewedToken, "not-a-token", {}, {}, "Unable to parse renewed token"},
      {"rejected login token",
       [&] {
         base::Error rejected = vantry::ErrUnauthorized();
         ASSERT_TRUE(runner_->NeedsReauth(ctx_, &rejected));
       },
       ipc::MsgLoginToken, user(session), {}, ipc::StatusInvalidToken, "Received token is not valid"},
      {"unknown message type", [] {}, 9999, "", {}, {}, "Unknown message type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const int logged = c.log.empty() ? 0 : Count(logs, c.log);
    Send(c.type, c.payload);
    Drain(logs);
    if (c.paused) {
      EXPECT_EQ(pauser->Get(), *c.paused);
    }
    if (c.status) {
      EXPECT_EQ(runner_->CurrentStatus().code, *c.status);
    }
    if (!c.log.empty()) {
      EXPECT_GT(Count(logs, c.log), logged) << c.log;
    }
  }
  EXPECT_EQ(runner_->GetActiveAuth().token_string, session) << "refused renewals keep the session's token";
  EXPECT_NE(renewed, stale);

  // A reload keeps what the menu-bar client answered (a login the next session finds); a
  // reinit forgets it and removes the stored token.
  ASSERT_TRUE(login::TokenToKeyring(pellogin::kClientName, runner_->APIURL(), "machine-1", renewed).has_value());
  runner_->WaitForToken()->Set(renewed);
  Send(ipc::MsgReload, "");
  Drain(logs);
  EXPECT_TRUE(runner_->WaitForToken()->Get().second) << "the reload forgot the login";
  EXPECT_TRUE(login::TokenFromKeyring(pellogin::kClientName, runner_->APIURL(), "machine-1").has_value());
  Send(ipc::MsgReinit, "");
  Drain(logs);
  EXPECT_FALSE(runner_->WaitForToken()->Get().second) << "the reinit kept the login";
  EXPECT_FALSE(login::TokenFromKeyring(pellogin::kClientName, runner_->APIURL(), "machine-1").has_value());
  EXPECT_EQ(runner_->GetActiveAuth().token, nullptr);
}

// In service mode the service manager alone stops the daemon.
class ServiceModeTest : public DispatchTest {
 protected:
  ServiceModeTest() { service_mode_ = true; }
};

TEST_F(ServiceModeTest, AShutdownMessageIsIgnored) {
  LogCapture logs;
  Send(ipc::MsgShutdown, "");
  Drain(logs);
  EXPECT_TRUE(logs.Has("Ignoring shutdown ipc command in service mode"));
  EXPECT_EQ(run_.wait_for(200ms), std::future_status::timeout) << "the daemon stopped";
}

TEST_F(DispatchTest, AShutdownMessageStopsTheDaemon) {
  Send(ipc::MsgShutdown, "");
  ASSERT_EQ(run_.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run_.get().has_value()) << "a requested shutdown is no failure";
}

// A session step that runs out of time is a failure, not a cancellation: the daemon logs it,
// keeps the error status and ends, so that the process exits with status 1 and is restarted.
class SessionFailureTest : public DispatchTest {
 protected:
  SessionFailureTest() { silent_config_ = true; }
};

TEST_F(SessionFailureTest, AGatewayThatNeverAnswersEndsTheDaemonWithTheError) {
  LogCapture logs;
  auto [tok, text] = Token({"@usertoken:name=alice"}, {{"iss", api_}});
  Start("alice", text);
  ASSERT_EQ(run_.wait_for(60s), std::future_status::ready) << "the daemon lives on after the failed session";
  base::Status st = run_.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("deadline exceeded"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(logs.Has("Shutting down due to error during run"));
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusError);
}

// The helper's channel: its configuration requests (also the older helpers' form, an upgrade
// question that carries the configuration) are answered with the running session's update
// settings, and its popups reach the menu-bar client.
TEST_F(DispatchTest, HelperChannelAnswersConfigurationAndRelaysPopups) {
  RunningSession();

  ipc::Client helper("helper-test");
  auto [hctx, stop_helper] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(stop_helper);
  ASSERT_TRUE(helper.Start(hctx).has_value());
  // A helper of this very version: the daemon has nothing to upgrade.
  ipc::HelperConfiguration mine;
  mine.current_version = version::Values().tag;
  auto legacy = ipc::EncodeJSON(mine);
  ASSERT_TRUE(legacy.has_value());
  struct Case {
    ipc::MessageType type;
    std::string payload;
  } cases[] = {{ipc::MsgHelperConfiguration, ""}, {ipc::MsgUpgradeConfirmation, *legacy}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit release(cancel);
    ASSERT_TRUE(helper.WriteWithCtx(ctx, c.type, c.payload).has_value());
    std::optional<ipc::Status> got;
    ASSERT_EQ(base::Select(base::RecvCase(helper.StatusCh(), got), base::DoneCase(ctx)), 0u) << c.type;
    ASSERT_TRUE(got && got->helper_configuration) << c.type;
    EXPECT_EQ(got->helper_configuration->release_train, "Beta");
    EXPECT_EQ(got->helper_configuration->release_train_offset, 2);
    EXPECT_EQ(got->helper_configuration->current_uid, "501");
    EXPECT_EQ(got->helper_configuration->current_username, "alice");
  }

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  base::CancelOnExit release(cancel);
  ASSERT_TRUE(helper.WriteWithCtx(ctx, ipc::MsgPopup, R"({"severity":"info","message":"hi"})").has_value());
  std::unique_lock lock(tray_mu_);
  ASSERT_TRUE(tray_cv_.wait_for(lock, 20s, [&] {
    return std::any_of(tray_got_.begin(), tray_got_.end(), [](const auto& m) { return m.msg_type == ipc::MsgPopup; });
  }));
  for (const auto& m : tray_got_) {
    if (m.msg_type == ipc::MsgPopup) {
      EXPECT_EQ(m.data, R"({"severity":"info","message":"hi"})");
    }
  }
}

// A helper that connects while a session runs, first or again after it went away, is asked
// for its configuration and then told the session's settings: what the session sent while it
// was away, and the request for its version, are not lost.
TEST_F(DispatchTest, HelperIsAskedForItsConfigurationOnEveryConnection) {
  RunningSession();

  ipc::HelperConfiguration mine;
  mine.current_version = version::Values().tag;
  auto doc = ipc::EncodeJSON(mine);
  ASSERT_TRUE(doc.has_value());
  for (int connection = 0; connection < 2; ++connection) {
    ipc::Client helper("helper-test");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    ASSERT_TRUE(helper.Start(ctx).has_value());
    std::optional<ipctransport::Message> m;
    for (;;) {
      ASSERT_EQ(base::Select(base::RecvCase(helper.StdCh(), m), base::DoneCase(ctx)), 0u)
          << "connection " << connection << " was not asked for the helper's configuration";
      ASSERT_TRUE(m.has_value());
      if (m->msg_type == ipc::MsgHelperConfiguration) break;
    }
    ASSERT_TRUE(helper.WriteWithCtx(ctx, ipc::MsgHelperConfiguration, *doc).has_value());
    std::optional<ipc::Status> got;
    ASSERT_EQ(base::Select(base::RecvCase(helper.StatusCh(), got), base::DoneCase(ctx)), 0u) << connection;
    ASSERT_TRUE(got && got->helper_configuration) << connection;
    EXPECT_EQ(got->helper_configuration->release_train, "Beta");
    helper.Close();
  }
}

// The daemon on a clock of the test's own.
class HeldQuestionTest : public DispatchTest {
 protected:
  void SetUp() override {
    fake_time_ = true;
    DispatchTest::SetUp();
  }
  // The menu-bar client goes away, and the daemon has seen it go: a question sent before that
  // would go to the closing connection.
  void TrayLeaves() {
    stop_reading_();
    reader_.join();
    client_->Close();
    for (auto until = std::chrono::steady_clock::now() + 20s; runner_->SystrayEndpoint()->Connected();) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon did not see the client go";
      std::this_thread::sleep_for(10ms);
    }
  }
  void Ask(ipc::Client& helper, const std::string& version, LogCapture& logs) {
    const int before = Count(logs, "Daemon server is not connected");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    ASSERT_TRUE(helper.WriteWithCtx(ctx, ipc::MsgUpgradeConfirmation, version).has_value());
    for (auto until = std::chrono::steady_clock::now() + 20s; Count(logs, "Daemon server is not connected") == before;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the question was not handled";
      std::this_thread::sleep_for(10ms);
    }
  }
  // The upgrade question a new menu-bar client is given on connecting, if any: what the daemon
  // sends on the connection comes before its answer to the client's first status request.
  std::optional<std::string> QuestionForNewTray() {
    ipc::Client tray("tray-test");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    std::optional<std::string> question;
    EXPECT_TRUE(tray.Start(ctx).has_value());
    EXPECT_TRUE(tray.WriteWithCtx(ctx, ipc::MsgStatus, ipc::kProvideFullStatus).has_value());
    std::optional<ipctransport::Message> m;
    std::optional<ipc::Status> status;
    for (;;) {
      std::size_t i =
          base::Select(base::RecvCase(tray.StatusCh(), status), base::RecvCase(tray.StdCh(), m), base::DoneCase(ctx));
      if (i == 0) break;
      EXPECT_EQ(i, 1u) << "no status answer";
      if (i != 1) break;
      if (m && m->msg_type == ipc::MsgUpgradeAvailable) question = m->data;
    }
    tray.Close();
    return question;
  }
};

// A question the helper asks while no menu-bar client is there reaches the next one that
// connects, as long as the helper still waits for the answer (ten minutes); an older one is
// not shown, since its answer would be taken for a later question.
TEST_F(HeldQuestionTest, AnUpgradeQuestionWaitsForTheMenuBarClientWhileTheHelperWaits) {
  LogCapture logs;
  TrayLeaves();
  ipc::Client helper("helper-test");
  auto [hctx, stop_helper] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(stop_helper);
  ASSERT_TRUE(helper.Start(hctx).has_value());

  Ask(helper, "2.0.0", logs);
  clock_.Advance(9min);
  EXPECT_EQ(QuestionForNewTray(), std::optional<std::string>("2.0.0"));
  EXPECT_EQ(QuestionForNewTray(), std::nullopt) << "a question is shown once";

  Ask(helper, "2.1.0", logs);
  clock_.Advance(10min + 1s);
  EXPECT_EQ(QuestionForNewTray(), std::nullopt) << "the helper stopped waiting";
}

}  // namespace
}  // namespace corvane::daemon::runner
