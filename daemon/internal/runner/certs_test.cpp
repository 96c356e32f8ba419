/*
 * Tests ManageCerts, the CA environment task and the PAC handling. CertsTest checks signing
 * certificates against openssl peers. A fake clock lets Advance drive the 30 s waits between tries
 * and the 1 s CA file poll. Fake console user, services and systray endpoint record the
 * environment step. PACTest points platformpac at a file backend holding one disabled Wired
 * service and reads it back to see whether the PAC is set.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/internal/runner/fixtures_test.h"
#include "daemon/internal/runner/tlspeers_test.h"
#include "ipctransport/testutil.h"
#include "platform/proxysettings/proxysettings.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ipctransport::testing::LogCapture;
using testing::FakeEndpoint;
using testing::TLSPeers;

// The signing-CA check against openssl peers, on a fake clock for the 30 s waits.
class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = &TLSPeers::Get();
    // The same path is given to the environment options, so the setenv check can match it.
    shared_ca_ = (dirs_.Root() / "shared-vantry.pem").string();
    Options o;
    o.clock = &clock_;
    o.shared_ca_path = shared_ca_;
    o.env.console = console_;
    o.env.services = services_;
    o.env.ca_path = shared_ca_;
    runner_ = testing::MakeRunner({}, o);
    runner_->SetSystrayEndpoint(tray_);
    // The context stays live until TearDown, because the environment task runs until it ends.
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }
  void TearDown() override {
    // Cancelling first ends the environment task that every ManageCerts call leaves behind;
    // without it, Wait would not return.
    cancel_();
    session_tasks_.Wait();
  }
  void Gateway(const std::string& url) {
    auto cfg = std::make_shared<config::Configuration>();
    cfg->agent = backend::AgentConfig{};
    cfg->proxy_url = url;
    runner_->SetRunnerConfig(cfg);
  }
  // Runs ManageCerts in a task of its own, so the test can move the clock.
  std::future<base::Status> Start() {
    // Runs on its own thread, so the test thread can wait for the timer and advance the clock.
    return std::async(std::launch::async, [this] { return runner_->ManageCerts(ctx_, session_tasks_); });
  }

  testing::TempFolders dirs_;
  TLSPeers* peers_ = nullptr;
  base::FakeClock clock_;
  std::string shared_ca_;
  std::shared_ptr<consoleuser::Fake> console_ =
      std::make_shared<consoleuser::Fake>(::getuid() == 0 ? uid_t{1000} : ::getuid());
  std::shared_ptr<services::Fake> services_ = std::make_shared<services::Fake>();
  std::shared_ptr<FakeEndpoint> tray_ = std::make_shared<FakeEndpoint>();
  std::unique_ptr<Runner> runner_;
  // The session's own tasks; they go before the Runner.
  ipctransport::TaskGroup session_tasks_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

TEST_F(CertsTest, TrustedGatewayPassesAtOnce) {
  Gateway(peers_->Good());
  // A trusted gateway passes on the first check with no wait, and TLS 1.3 stays.
  ASSERT_TRUE(runner_->ManageCerts(ctx_, session_tasks_).has_value());
  EXPECT_NE(runner_->CurrentStatus().code, ipc::StatusSigningCertRequired);
  EXPECT_EQ(runner_->TLSSupportedVersion(), base::kTls13);
}

TEST_F(CertsTest, StepsDownToTheGatewaysVersion) {
  LogCapture logs;
  Gateway(peers_->TLS12());
  ASSERT_TRUE(runner_->ManageCerts(ctx_, session_tasks_).has_value());
  EXPECT_EQ(runner_->TLSSupportedVersion(), base::kTls12);
  EXPECT_EQ(runner_->TLS().MinVersion(), base::kTls12);
  EXPECT_EQ(runner_->TLS().HttpOptions().shared_min_tls_version->load(), base::kTls12);
  // The log fields may come in either order.
  EXPECT_TRUE(logs.Has("Changing TLS protocol to match support on endpoint new=\"TLS 1.2\" old=\"TLS 1.3\"") ||
              logs.Has("Changing TLS protocol to match support on endpoint old=\"TLS 1.3\" new=\"TLS 1.2\""));
}

// A gateway whose CA comes with the agent's CA setting passes without the machine trusting it.
TEST_F(CertsTest, TheAgentsOwnCAIsTrusted) {
  Settings s;
  s.tls.ca_pem = peers_->ForeignRoot();
  Options o;
  o.clock = &clock_;
  // A runner whose CA setting holds the foreign root, with no shared CA path given.
  runner_ = testing::MakeRunner(s, o);
  Gateway(peers_->Foreign());
  ASSERT_TRUE(runner_->ManageCerts(ctx_, session_tasks_).has_value());
  EXPECT_NE(runner_->CurrentStatus().code, ipc::StatusSigningCertRequired);
}

TEST_F(CertsTest, UntrustedWithoutAnswerTriesThreeTimes) {
  Gateway(peers_->Foreign());
  auto result = Start();
  // Each try leaves one timer pending. AwaitPending(1) waits until the loop blocks on it, and a 30
  // s advance fires it. The status is set only at the first try.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.AwaitPending(1));
    if (i == 0) {
      EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusSigningCertRequired);
      EXPECT_EQ(runner_->CurrentStatus().message, xdg::CAFile());
      EXPECT_EQ(runner_->CurrentStatus().component, ipc::ComponentProxy);
    }
    clock_.Advance(30s);
  }
  auto st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("unable to validate signing certificate using TLS 1.3 or lower: ", 0), 0u)
      << st.error().Message();
  // The error returned is the third check's own, still recognized as an untrusted authority.
  EXPECT_TRUE(IsUntrustedAuthority(st.error()));
}

TEST_F(CertsTest, ClientAnswers) {
  LogCapture logs;
  Gateway(peers_->Foreign());
  // "Not managed" repeats the check at once; a failure to install ends it.
  runner_->WaitForSigningCert()->Set("SignCertInstallNotManaged");
  auto result = Start();
  ASSERT_TRUE(logs.Has("Received signing cert installed message message=SignCertInstallNotManaged", 20s));
  runner_->WaitForSigningCert()->Set("SignCertInstallFailure");
  auto st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("unable to install signing cert: unable to validate signing certificate", 0), 0u)
      << st.error().Message();

  // The CA installed meanwhile: the next check passes.
  runner_->WaitForSigningCert()->Reset();
  result = Start();
  ASSERT_TRUE(clock_.AwaitPending(1));
  peers_->TrustForeign(true);
  runner_->WaitForSigningCert()->Set("SignCertInstalled");
  st = result.get();
  // TLSPeers is shared through Get(), so the trust change is undone for other tests.
  peers_->TrustForeign(false);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

TEST_F(CertsTest, OtherFailuresEndAtOnce) {
  // A refused connection is not retried, and the earlier status stays because only an untrusted
  // authority changes it.
  Gateway(TLSPeers::Closed());
  runner_->SetStatus(base::Context::Background(), ipc::StatusConfiguring, "", ipc::ComponentGateway);
  auto st = runner_->ManageCerts(ctx_, session_tasks_);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("connection refused"), std::string::npos) << st.error().Message();
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusConfiguring);
  // The single pending timer belongs to the environment task; no retry is waiting.
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(clock_.Pending(), 1u) << "only the environment task waits";
}

// After the check the user's session learns where the CA is, once the file exists and the
// client is connected, within a second of both.
TEST_F(CertsTest, EnvironmentFollowsTheSharedCAFile) {
  LogCapture logs;
  Gateway(peers_->Good());
  // Disconnected first, so the first tick logs the endpoint's state.
  tray_->SetConnected(false);
  ASSERT_TRUE(runner_->ManageCerts(ctx_, session_tasks_).has_value());
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_TRUE(logs.Has("Systray server is not connected. Waiting... status=\"Not Connected\""));
  tray_->SetConnected(true);
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_TRUE(logs.Has("Unable to find CA file. Waiting..."));
  // Only the file's existence is checked, so one line is enough.
  std::ofstream(shared_ca_) << "-----BEGIN CERTIFICATE-----\n";
  ::chmod(shared_ca_.c_str(), 0644);
  clock_.Advance(1s);
  // The refresh request is sent only after the environment is set, so once it arrives the setenv
  // calls can be inspected.
  ASSERT_TRUE(tray_->AwaitSent(ipc::MsgRefreshEnvironment, 1));
  // The task ends after sending, so Wait returns.
  session_tasks_.Wait();
  bool set = false;
  for (const auto& c : services_->Calls()) {
    set |= c.verb == "setenv" && c.args.size() == 2 && c.args[0] == "NODE_EXTRA_CA_CERTS" && c.args[1] == shared_ca_;
  }
  EXPECT_TRUE(set);
}

class PACTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dirs_.Root() / "proxy.json").string();
    // One service, Wired, disabled and with an empty URL, so the tests can see when a PAC is set.
    std::ofstream(file_) << R"({"primary":"Wired","services":[{"name":"Wired","url":"","enabled":false}]})";
    platformpac::SetBackend(proxysettings::NewFileBackend(file_));
    // Each test starts with platformpac's tracked state reset.
    platformpac::ResetTrackedForTesting();
  }
  void TearDown() override { platformpac::SetBackend(nullptr); }
  proxysettings::AutoProxy Wired() {
    auto got = platformpac::CurrentBackend()->Get(base::Context::Background(), "Wired");
    EXPECT_TRUE(got.has_value());
    return got.value_or(proxysettings::AutoProxy{});
  }
  testing::TempFolders dirs_;
  std::string file_;
};

TEST_F(PACTest, SetForTheSessionAndRemovedAfterIt) {
  auto runner = testing::MakeRunner();
  auto cfg = std::make_shared<config::Configuration>();
  cfg->agent = backend::AgentConfig{};
  cfg->SetListeningHostPort("127.0.0.1:18081");
  runner->SetRunnerConfig(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto live = std::make_shared<LiveSession>(ctx, LiveSession::Handles{});
  ipctransport::TaskGroup tasks;
  ASSERT_TRUE(runner->ManageProxyPAC(ctx, live, tasks).has_value());
  EXPECT_EQ(Wired().url, "http://127.0.0.1:18081/_pellory/proxy.pac");
  EXPECT_TRUE(Wired().enabled);
  // Cancelling ends the monitor group; with no pinger the watch removes the PAC at once.
  cancel();
  tasks.Wait();
  EXPECT_FALSE(Wired().enabled) << "removed once the watch has ended";
  // An end by cancellation is no PAC error.
  EXPECT_FALSE(live->PACError().has_value());
}

// A machine without system proxy settings (none chosen, or none found) still steers through
// the PAC: having nothing to set is not a failure of the session.
TEST_F(PACTest, NoSystemSettingsIsNotAFailure) {
  // No backend at all.
  platformpac::SetBackend(nullptr);
  auto runner = testing::MakeRunner();
  auto cfg = std::make_shared<config::Configuration>();
  cfg->agent = backend::AgentConfig{};
  cfg->SetListeningHostPort("127.0.0.1:18081");
  runner->SetRunnerConfig(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto live = std::make_shared<LiveSession>(ctx, LiveSession::Handles{});
  ipctransport::TaskGroup tasks;
  auto managed = runner->ManageProxyPAC(ctx, live, tasks);
  cancel();
  tasks.Wait();
  // Checked after Wait, so the watch has finished as well.
  ASSERT_TRUE(managed.has_value()) << managed.error().Message();
  EXPECT_FALSE(live->PACError().has_value());
}

TEST_F(PACTest, ManagementDisabledTouchesNothing) {
  LogCapture logs;
  // Management disabled gives a null monitor and leaves the file untouched.
  auto group = ManagePAC(base::Context::Background(), true, "http://127.0.0.1:1/_pellory/proxy.pac");
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(*group, nullptr);
  EXPECT_FALSE(Wired().enabled);

  // A PAC set directly stays when management is disabled and is removed once it is enabled.
  ASSERT_TRUE(platformpac::AddPAC(base::Context::Background(), "http://127.0.0.1:1/_pellory/proxy.pac").has_value());
  config::Configuration cfg;
  cfg.agent = backend::AgentConfig{};
  cfg.agent->SystemProxyManagementDisabled = true;
  cfg.pac = "http://127.0.0.1:1/_pellory/proxy.pac";
  ASSERT_TRUE(DisableCorvane(base::Context::Background(), cfg).has_value());
  EXPECT_TRUE(Wired().enabled);
  EXPECT_TRUE(logs.Has("Disabling corvane management-disabled=true"));
  EXPECT_TRUE(logs.Has("Disabled corvane"));
  cfg.agent->SystemProxyManagementDisabled = false;
  ASSERT_TRUE(DisableCorvane(base::Context::Background(), cfg).has_value());
  EXPECT_FALSE(Wired().enabled);
}

}  // namespace
}  // namespace corvane::daemon::runner

namespace corvane::daemon::runner {
namespace {

// A watch that ends with an error while the session runs: the session is not ended, but the
// status, the gateway's view and the health check learn of it.
TEST_F(PACTest, AWatchThatFailsIsReported) {
  LogCapture logs;
  auto pings = testgateway::Gateway::Start();
  ASSERT_TRUE(pings.has_value());
  Options o;
  // The settings cannot be reached under the watch, which then cannot start.
  o.run_pac_monitor = [](const base::Context& ctx) {
    platformpac::SetSource([](const base::Context&) -> base::Result<std::shared_ptr<proxysettings::Backend>> {
      return base::Fail("settings unreachable");
    });
    return platformpac::RunMonitor(ctx);
  };
  auto runner = testing::MakeRunner({}, o);
  vantry::PingerOptions po;
  // One try, so exactly one ping request.
  po.retry.tries = 1;
  auto pinger = std::make_shared<vantry::Pinger>((*pings)->URL(), "alice", "host-1", runner->TokenFunc(),
                                                 (*pings)->Client(), runner->CfgFunc(), nullptr, po);
  auto cfg = std::make_shared<config::Configuration>();
  cfg->agent = backend::AgentConfig{};
  cfg->SetListeningHostPort("127.0.0.1:18081");
  runner->SetRunnerConfig(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  // The pinger is the third handle, which the watch reads through session->Pinger().
  auto live = std::make_shared<LiveSession>(ctx, LiveSession::Handles{nullptr, nullptr, pinger});
  ipctransport::TaskGroup tasks;
  ASSERT_TRUE(runner->ManageProxyPAC(ctx, live, tasks).has_value());
  // No cancel is needed: the failing group ends the watch by itself, and the guard cancels at
  // scope exit.
  tasks.Wait();
  ASSERT_TRUE(live->PACError().has_value());
  EXPECT_EQ(live->PACError()->Message().rfind("unable to create dynamic store: ", 0), 0u);
  EXPECT_EQ(runner->CurrentStatus().code, ipc::StatusError);
  EXPECT_EQ(runner->CurrentStatus().component, ipc::ComponentProxy);
  EXPECT_EQ(runner->CurrentStatus().message, live->PACError()->Message());
  // The context was still running, so the watch skipped the final-ping wait and only the error
  // ping was sent.
  auto ping = (*pings)->RequestsFor("POST", "/_pellory/agentping");
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(json::parse(ping[0].body)["status"], "Error");
  EXPECT_TRUE(logs.Has("Unable to manage proxy config"));
  EXPECT_TRUE(logs.Has("unable to disable proxy to corvane")) << "the removal still runs, and fails without settings";
}

}  // namespace
}  // namespace corvane::daemon::runner
