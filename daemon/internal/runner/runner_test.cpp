#include "daemon/internal/runner/runner.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/internal/runner/cancellation.h"
#include "daemon/internal/runner/fixtures_test.h"
#include "base/process.h"
#include "base/testing/testca.h"
#include "ipctransport/testutil.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeEndpoint;
using testing::MakeRunner;
using testing::Token;

const base::Context bg = base::Context::Background();

json Poll(Runner& r, FakeEndpoint& tray, std::string_view request = "") {
  const std::size_t before = tray.SentOf(ipc::MsgStatus).size();
  r.SendStatus(bg, request);
  auto sent = tray.SentOf(ipc::MsgStatus);
  if (sent.size() == before) return json();
  return json::parse(sent.back().payload);
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.service_mode = true;
    s.region = "eu";
    runner_ = MakeRunner(s);
    runner_->SetSystrayEndpoint(tray_);
  }
  std::unique_ptr<Runner> runner_;
  std::shared_ptr<FakeEndpoint> tray_ = std::make_shared<FakeEndpoint>();
};

TEST_F(StatusTest, PollsCarryTheLatestChangeThenOnlyTheCode) {
  runner_->SetStatus(bg, ipc::StatusAuthenticating, "", ipc::ComponentAPI);
  runner_->SetStatus(bg, ipc::StatusError, "unable to authenticate: no", ipc::ComponentAPI);
  json first = Poll(*runner_, *tray_);
  EXPECT_EQ(first["code"], ipc::StatusError);
  EXPECT_EQ(first["message"], "unable to authenticate: no");
  EXPECT_EQ(first["component"], ipc::ComponentAPI);
  EXPECT_EQ(first["service_mode"], true);
  EXPECT_EQ(first["changed"], true);

  json second = Poll(*runner_, *tray_);
  EXPECT_EQ(second, json({{"code", ipc::StatusError}})) << "nothing changed: the code alone";
}

TEST_F(StatusTest, FullStatusCarriesTheConfigurationOnce) {
  runner_->ResetConfig();
  ASSERT_TRUE(Poll(*runner_, *tray_).contains("configuration")) << "a reset attaches the configuration";
  ASSERT_FALSE(Poll(*runner_, *tray_).contains("configuration"));

  json full = Poll(*runner_, *tray_, ipc::kProvideFullStatus);
  ASSERT_TRUE(full.contains("configuration"));
  EXPECT_EQ(full["configuration"]["api"], "https://api.test");
  EXPECT_EQ(full["configuration"]["region"], "eu");
  EXPECT_EQ(full["configuration"]["service_mode"], true);
  EXPECT_EQ(full["configuration"]["token_validity"], int64_t{48} * 3600 * 1000000000);
  EXPECT_EQ(Poll(*runner_, *tray_), json({{"code", ipc::StatusInitializing}}));
}

TEST_F(StatusTest, AFailedWriteKeepsThePendingChange) {
  ipctransport::testing::LogCapture logs;
  runner_->SetStatus(bg, ipc::StatusSigningCertRequired, "/data/vantry.pem", ipc::ComponentProxy);
  tray_->Fail(base::MakeError("Disconnected"));
  runner_->SendStatus(bg, "");
  EXPECT_TRUE(logs.Has("Unable to send status"));
  tray_->Fail(std::nullopt);
  json got = Poll(*runner_, *tray_);
  EXPECT_EQ(got["message"], "/data/vantry.pem");
  EXPECT_EQ(got["component"], ipc::ComponentProxy);

  // A cancelled write is no failure worth a line, and keeps the change too.
  runner_->SetStatus(bg, ipc::StatusRunning, "Enforced", ipc::ComponentProxy);
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  tray_->Fail(base::ErrCanceled());
  std::size_t lines = logs.Lines().size();
  runner_->SendStatus(ctx, "");
  EXPECT_EQ(logs.Lines().size(), lines);
  tray_->Fail(std::nullopt);
  EXPECT_EQ(Poll(*runner_, *tray_)["message"], "Enforced");
}

TEST_F(StatusTest, NoClientNoSend) {
  ipctransport::testing::LogCapture logs;
  tray_->SetConnected(false);
  runner_->SetStatus(bg, ipc::StatusRunning, "Reachable", ipc::ComponentGateway);
  runner_->SendStatus(bg, "");
  EXPECT_TRUE(tray_->SentOf(ipc::MsgStatus).empty());
  EXPECT_TRUE(logs.Has("server is not connected status=\"Not Connected\""));
  tray_->SetConnected(true);
  EXPECT_EQ(Poll(*runner_, *tray_)["message"], "Reachable");
}

// A client that is slow to take the status holds up neither the setters nor the token the
// dials ask for, and what changed while the status was on its way is sent next.
TEST_F(StatusTest, ASlowClientBlocksNobodyAndLosesNothing) {
  auto [tok, text] = Token({"@usertoken:name=alice"});
  runner_->SetActiveAuth(tok, text);
  runner_->SetStatus(bg, ipc::StatusAuthenticated, "", ipc::ComponentAPI);
  tray_->Hold();
  std::thread poll([&] { runner_->SendStatus(bg, ""); });
  tray_->AwaitWriting();

  auto setter = std::async(std::launch::async, [&] {
    runner_->SetStatus(bg, ipc::StatusError, "unable to get config from backend: x", ipc::ComponentAPI);
    return runner_->TokenFunc()();
  });
  ASSERT_EQ(setter.wait_for(20s), std::future_status::ready) << "a setter waited for the client";
  EXPECT_EQ(setter.get(), text);
  tray_->Release();
  poll.join();

  auto sent = tray_->SentOf(ipc::MsgStatus);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].payload)["code"], ipc::StatusAuthenticated);
  json next = Poll(*runner_, *tray_);
  EXPECT_EQ(next["code"], ipc::StatusError);
  EXPECT_EQ(next["message"], "unable to get config from backend: x");
}

TEST(RunnerState, AgentConfigCopies) {
  auto r = MakeRunner();
  EXPECT_EQ(r->GetAgentConfig().error().Message(), "no running config set");
  auto cfg = std::make_shared<config::Configuration>();
  r->SetRunnerConfig(cfg);
  EXPECT_EQ(r->GetAgentConfig().error().Message(), "no agent config set");
  backend::AgentConfig agent;
  agent.DriverExcludedAddresses = std::vector<std::string>{"10.0.0.1"};
  agent.TunnelProxyHeaders = std::map<std::string, std::string>{{"X-A", "1"}};
  cfg->agent = agent;
  auto copy = r->GetAgentConfig();
  ASSERT_TRUE(copy.has_value());
  copy->DriverExcludedAddresses->push_back("10.0.0.2");
  (*copy->TunnelProxyHeaders)["X-B"] = "2";
  auto again = r->GetAgentConfig();
  EXPECT_EQ(again->DriverExcludedAddresses->size(), 1u);
  EXPECT_EQ(again->TunnelProxyHeaders->size(), 1u);
  EXPECT_TRUE(r->BlockTrafficFunc()() == false);
  EXPECT_TRUE(MakeRunner()->BlockTrafficFunc()()) << "no configuration fails closed";
}

TEST(RunnerState, NeedsReauthClassifies) {
  auto r = MakeRunner();
  EXPECT_FALSE(r->NeedsReauth(bg, nullptr));
  base::Error timeout = base::Wrap(base::ErrDeadlineExceeded(), "unable to send ping");
  EXPECT_FALSE(r->NeedsReauth(bg, &timeout));
  EXPECT_EQ(r->CurrentStatus().code, ipc::StatusInitializing);
  EXPECT_FALSE(r->ActiveLastErr().has_value());

  base::Error rejected = base::Errorf("unable to get agent config: {}", base::Wrap(vantry::ErrUnauthorized(), "x"));
  EXPECT_TRUE(r->NeedsReauth(bg, &rejected));
  EXPECT_EQ(r->CurrentStatus().code, ipc::StatusTokenRejected);
  EXPECT_EQ(r->CurrentStatus().component, ipc::ComponentAPI);
  ASSERT_TRUE(r->ActiveLastErr().has_value());
  base::Error forbidden = vantry::ErrForbidden();
  EXPECT_TRUE(r->NeedsReauth(bg, &forbidden));
}

TEST(RunnerState, ActiveUserAndAuthentication) {
  auto r = MakeRunner();
  struct Case {
    std::vector<std::string> claims;
    std::string principal;
    bool qvt;
  } cases[] = {
      {{"@org=a", "@apptoken:name=builder", "@usertoken:name=alice"}, "builder", false},
      {{"@usertoken:name="}, "", false},
      {{"@usertoken:name=bob", "@origin=qvt"}, "bob", true},
      {{"@org=a"}, "", false},
  };
  for (const auto& c : cases) {
    auto [tok, text] = Token(c.claims);
    r->SetActiveAuth(tok, text);
    UserAuth a = r->GetActiveAuth();
    EXPECT_EQ(a.principal, c.principal) << c.claims[0];
    EXPECT_EQ(a.qvt_authed, c.qvt) << c.claims[0];
    EXPECT_EQ(a.token_string, text);
  }
  const std::string kept = r->GetActiveAuth().token_string;
  r->SetActiveAuth(Token({}).first, "");
  r->SetActiveAuth(nullptr, "some-text");
  EXPECT_EQ(r->GetActiveAuth().token_string, kept) << "an empty token keeps the previous one";

  base::Error rejected = vantry::ErrUnauthorized();
  ASSERT_TRUE(r->NeedsReauth(bg, &rejected));
  ipc::UserInfo info;
  info.uid = "501";
  info.log_location = "/home/Alice/logs";
  info.mode = "Proxy";
  info.username = "Alice.Smith";
  auto [tok, text] = Token({"@usertoken:name=alice"});
  info.token = text;
  r->SetActiveInfo(info, tok);
  EXPECT_EQ(r->ActiveUser().username, "alice.smith");
  EXPECT_EQ(r->ActiveUser().log_location, "/home/Alice/logs");
  EXPECT_FALSE(r->ActiveLastErr().has_value());
  EXPECT_EQ(r->TokenFunc()(), text);
  EXPECT_EQ(r->ActiveUser().uid, "501");
  r->ResetActiveAuth();
  EXPECT_EQ(r->TokenFunc()(), "");
  EXPECT_EQ(r->GetActiveAuth().token, nullptr);
}

// Only the caller's own cancellation is a cancellation; its deadline is a failure.
TEST(RunnerState, OnlyTheOwnCancellationIsACancellation) {
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [timed_out, release] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
  base::CancelOnExit guard(release);
  timed_out.Wait();
  auto [child, release_child] = base::WithCancel(timed_out);
  base::CancelOnExit guard_child(release_child);
  EXPECT_TRUE(IsCancellation(cancelled));
  EXPECT_FALSE(IsCancellation(base::Context::Background()));
  EXPECT_FALSE(IsCancellation(timed_out));
  EXPECT_FALSE(IsCancellation(child)) << "a deadline inherited from the parent";
}

TEST(RunnerState, CAFileIsReportedByPathNeverByItsText) {
  testing::TempFolders dirs;
  const std::string key_file = (dirs.Root() / "given-by-mistake.pem").string();
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nTUlJRXZRSUJBREFOQmdrcWhraUc5dzBCQVFFRkFBU0NCS2N3Z2dTakFnRUFBb0lCQVFD\n"
                             "-----END PRIVATE KEY-----\n";
  std::ofstream(key_file) << secret;
  auto got = ReadCAFile(key_file);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "unable to append CA to cert pool: " + key_file);
  EXPECT_EQ(got.error().Message().find("PRIVATE"), std::string::npos);

  auto missing = ReadCAFile((dirs.Root() / "none.pem").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("unable to read CA file '", 0), 0u) << missing.error().Message();

  auto ca = base::testing::MakeTestCa();
  const std::string ca_file = (dirs.Root() / "ca.pem").string();
  std::ofstream(ca_file) << "junk before\n" << ca.cert_pem;
  auto ok = ReadCAFile(ca_file);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_NE(ok->find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace corvane::daemon::runner

namespace corvane::daemon::runner {
namespace {

TEST(MayControl, RootOurselvesOrTheActiveUserOnly) {
  struct Case {
    std::optional<uid_t> peer;
    uid_t self;
    std::string active;
    bool want;
  } cases[] = {
      {0, 0, "", true},             // root
      {1000, 1000, "", true},       // the daemon's own user
      {1000, 0, "1000", true},      // the active user
      {1001, 0, "1000", false},     // someone else
      {1000, 0, "", false},         // nobody is active
      {1000, 0, "10000", false},    // compared whole, not as a prefix
      {std::nullopt, 0, "0", false},  // credentials unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayControl(c.peer, c.self, c.active), c.want)
        << "peer " << (c.peer ? std::to_string(*c.peer) : "?") << " self " << c.self << " active '" << c.active << "'";
  }
}

}  // namespace
}  // namespace corvane::daemon::runner

namespace corvane::daemon::runner {
namespace {

// A session cancelled while the platform cannot be reached (a reload or a login came while
// offline) ends with the cancellation, which the run loop takes as no failure, and leaves no
// error status behind.
TEST(RunSession, CancelledWhileOfflineEndsWithTheCancellation) {
  auto closed = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(closed.has_value());
  const std::string api = "https://127.0.0.1:" + std::to_string((*closed)->Port());
  (*closed)->Close();
  base::FakeClock clock;
  Options o;
  o.clock = &clock;
  o.config.clock = &clock;
  o.config.retry.pause = 3s;
  auto r = MakeRunner({}, o, api);
  r->ResetConfig();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  auto result = std::async(std::launch::async, [&, c = ctx] { return r->RunSession(c, nullptr); });
  // The first attempt failed and the retry waits on the clock.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(3s);
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  base::Status st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Message();
  EXPECT_NE(r->CurrentStatus().code, ipc::StatusError);
}

}  // namespace
}  // namespace corvane::daemon::runner

namespace corvane::daemon::runner {
namespace {

// A log bundle holds the agent's logs, the session user's log folder, fresh check files and
// the connection summary.
TEST(SaveLogs, BundleHoldsTheUsersLogsChecksAndConnectionSummary) {
  // The connection summary goes to the log folder, which must not be the machine's own.
  testing::TempFolders dirs;
  char tmpl[] = "/tmp/runner-savelogs.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove{dir};
  std::filesystem::create_directories(dir / "userlogs");
  std::ofstream(dir / "userlogs" / "corvane.systray.log") << "from the menu-bar client\n";
  auto r = MakeRunner();
  ipc::UserInfo u;
  u.uid = std::to_string(::geteuid());
  u.username = "alice";
  u.log_location = (dir / "userlogs").string();
  r->SetActiveInfo(u, nullptr);
  ipc::SaveLogsConfiguration s;
  s.archive_file_path = (dir / "bundle.tar.gz").string();
  auto saved = r->SaveLogs(base::Context::Background(), s);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(*saved, s.archive_file_path);
  base::ProcessOptions po;
  po.argv = {"tar", "-tzf", *saved};
  auto listing = base::RunProcess(base::Context::Background(), po);
  ASSERT_TRUE(listing.has_value());
  EXPECT_NE(listing->out.find("bundle/corvane.systray.log"), std::string::npos) << listing->out;
  EXPECT_NE(listing->out.find("connections-summary"), std::string::npos) << listing->out;
  // The check files are written into the user's folder and carried with it.
  bool checks = false;
  for (const auto& e : std::filesystem::directory_iterator(dir / "userlogs")) {
    const std::string name = e.path().filename().string();
    if (name != "corvane.systray.log" && listing->out.find(name) != std::string::npos) checks = true;
  }
  EXPECT_TRUE(checks) << listing->out;
}

}  // namespace
}  // namespace corvane::daemon::runner

namespace corvane::daemon::runner {
namespace {

// An error or bypass status arms the diagnostic upload and any other status disarms it; when
// the deadline passes on an armed timer, a bundle goes to the gateway, once.
TEST(DiagnosticTimer, ArmsOnErrorDisarmsOnRecoveryAndUploadsAtTheDeadline) {
  testing::TempFolders dirs;
  auto gw = testgateway::Gateway::Start();
  ASSERT_TRUE(gw.has_value());
  base::FakeClock clock;
  Settings s;
  s.tls.ca_pem = (*gw)->CAPem();
  Options o;
  o.clock = &clock;
  auto r = MakeRunner(s, o, (*gw)->URL());
  auto [tok, text] = Token({"@usertoken:name=alice"}, {{"iss", (*gw)->URL()}});
  r->SetActiveAuth(tok, text);
  auto cfg = std::make_shared<config::Configuration>();
  cfg->agent = backend::AgentConfig{};
  cfg->agent->DiagnosticUploadDeadline = "1h";
  cfg->proxy_url = (*gw)->URL();
  cfg->SetListeningHostPort("127.0.0.1:18081");
  r->SetRunnerConfig(cfg);
  std::ofstream(xdg::LogFile("")) << "the daemon's log\n";
  const base::Context bg = base::Context::Background();
  auto disarmed = [&] {
    for (auto until = std::chrono::steady_clock::now() + 60s; r->DiagnosticTimerArmed();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };

  r->SetStatus(bg, ipc::StatusError, "broken", ipc::ComponentAPI);
  EXPECT_TRUE(r->DiagnosticTimerArmed());
  ASSERT_TRUE(clock.AwaitPending(1));
  r->SetStatus(bg, ipc::StatusRunning, "Enforced", ipc::ComponentProxy);
  ASSERT_TRUE(disarmed());
  clock.Advance(1h);
  EXPECT_TRUE((*gw)->RequestsFor("POST", "/_pellory/logbundle").empty()) << "a disarmed timer uploaded";

  r->SetStatus(bg, ipc::StatusBypass, "Unhealthy", ipc::ComponentProxy);
  r->SetStatus(bg, ipc::StatusError, "still broken", ipc::ComponentAPI);
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(59min);
  EXPECT_TRUE(r->DiagnosticTimerArmed());
  clock.Advance(1min);
  ASSERT_TRUE(disarmed());
  EXPECT_EQ((*gw)->RequestsFor("POST", "/_pellory/logbundle").size(), 1u);
}

}  // namespace
}  // namespace corvane::daemon::runner
