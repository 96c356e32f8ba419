#include <fstream>
#include <sstream>

#include "base/net.h"
#include "base/timetext.h"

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
using testing::TLSPeers;
using testing::Token;

// The health check of one session against openssl peers for the API and the gateway; the test
// gateway takes the pings.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = &TLSPeers::Get();
    auto g = testgateway::Gateway::Start();
    ASSERT_TRUE(g.has_value());
    pings_ = std::move(*g);
    Options o;
    o.clock = &clock_;
    runner_ = testing::MakeRunner({}, o);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }
  void TearDown() override {
    cancel_();
    runner_->WaitForHealthTasks();
    platformpac::SetBackend(nullptr);
  }

  // Installs a session configuration: the API is the token's issuer, the gateway the proxy URL.
  void Session(const std::string& api, const std::string& gateway, const std::string& mode,
               const std::function<void(backend::AgentConfig&)>& tweak = {}, std::string cas = "") {
    auto [tok, text] = Token({"@usertoken:name=alice"}, {{"iss", api}});
    ipc::UserInfo info;
    info.mode = mode;
    info.username = "alice";
    info.token = text;
    runner_->SetActiveInfo(info, tok);
    auto cfg = std::make_shared<config::Configuration>();
    cfg->agent = backend::AgentConfig{};
    // A bypass arms the diagnostic upload on the same fake clock; these tests count the
    // health check's own scheduled calls only.
    cfg->agent->DiagnosticUploadDisabled = true;
    if (tweak) tweak(*cfg->agent);
    cfg->proxy_url = gateway;
    cfg->cas = std::move(cas);
    cfg->tunnel_enabled = cfg->agent->TunnelEnabled;
    cfg->SetListeningHostPort("127.0.0.1:18081");
    ASSERT_TRUE(runner_->ApplyConfig(bg_, cfg, nullptr).has_value());
    // Published again, the session takes the configuration's addresses.
    if (live_) {
      runner_->Publish(live_);
    } else {
      Rebuild();
    }
  }

  // The session's handles as the session publishes them, under ctx_; its steering mode is kept.
  void Rebuild() {
    const ProxyMode mode = live_ ? live_->Mode() : ProxyModeNone;
    live_ = std::make_shared<LiveSession>(ctx_, LiveSession::Handles{pauser_, proxy_, pinger_});
    live_->SetProxyMode(mode);
    runner_->Publish(live_);
  }
  void SetPauser(std::shared_ptr<modes::Pauser> p) {
    pauser_ = std::move(p);
    Rebuild();
  }
  void SetProxy(std::shared_ptr<connector::Connector> c) {
    proxy_ = std::move(c);
    Rebuild();
  }

  // Ends the probe of the checks so far; later checks run under a new context.
  void EndProbe() {
    cancel_();
    runner_->WaitForHealthTasks();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    if (live_) Rebuild();
  }
  // The session's teardown: its handles are withdrawn and its context ends. The next session
  // starts with handles of its own.
  void EndSession() {
    runner_->Withdraw(live_);
    cancel_();
    runner_->WaitForHealthTasks();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    live_.reset();
    pauser_.reset();
    proxy_.reset();
    pinger_.reset();
  }
  void Restart(Settings s) {
    EndProbe();
    Options o;
    o.clock = &clock_;
    runner_ = testing::MakeRunner(std::move(s), o);
  }

  // A pinger against the test gateway, the way the session makes one.
  void WithPinger() {
    vantry::PingerOptions po;
    po.retry.tries = 1;
    po.delay = 0s;
    pinger_ = std::make_shared<vantry::Pinger>(pings_->URL(), "alice", "host-1", runner_->TokenFunc(),
                                               pings_->Client(), runner_->CfgFunc(), pauser_.get(), po);
    Rebuild();
  }
  std::vector<std::string> PingStatuses() {
    std::vector<std::string> out;
    for (const auto& r : pings_->RequestsFor("POST", "/_pellory/agentping")) {
      auto doc = json::parse(r.body);
      out.push_back(doc.value("status", "") + "|" + doc.value("statusMessage", ""));
    }
    return out;
  }
  ipc::HealthCheck Record() {
    auto h = runner_->CurrentStatus().health_check;
    EXPECT_TRUE(h.has_value());
    return h.value_or(ipc::HealthCheck{});
  }

  const base::Context bg_ = base::Context::Background();
  testing::TempFolders dirs_;
  TLSPeers* peers_ = nullptr;
  base::FakeClock clock_;
  std::unique_ptr<testgateway::Gateway> pings_;
  std::unique_ptr<Runner> runner_;
  std::shared_ptr<modes::Pauser> pauser_;
  std::shared_ptr<connector::Connector> proxy_;
  std::shared_ptr<vantry::Pinger> pinger_;
  std::shared_ptr<LiveSession> live_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

// With no system proxy settings the PAC is served but the system's is not managed: that is
// what the check says, not an error.
TEST_F(HealthTest, NoSystemSettingsReadAsUnmanaged) {
  platformpac::SetBackend(nullptr);
  Session(peers_->Good(), peers_->Good(), "Proxy");
  live_->SetProxyMode(ProxyModePAC);
  SetPauser(std::make_shared<modes::Pauser>());
  WithPinger();
  runner_->RunHealthCheck(ctx_);
  ipc::HealthCheck h = Record();
  EXPECT_FALSE(h.pac_error) << h.pac_status;
  EXPECT_EQ(h.pac_status, "Unmanaged");
  EXPECT_EQ(h.pac, "http://127.0.0.1:18081/_pellory/proxy.pac");
}

TEST_F(HealthTest, HealthyPACSessionPutsTheSettingBackAndReportsAlive) {
  const std::string backend_file = (dirs_.Root() / "proxy.json").string();
  std::ofstream(backend_file) << R"({"primary":"Wired","services":[{"name":"Wired","url":"","enabled":false}]})";
  platformpac::SetBackend(proxysettings::NewFileBackend(backend_file));
  Session(peers_->Good(), peers_->Good(), "Proxy");
  live_->SetProxyMode(ProxyModePAC);
  SetPauser(std::make_shared<modes::Pauser>());
  WithPinger();

  runner_->RunHealthCheck(ctx_);
  ipc::HealthCheck h = Record();
  EXPECT_FALSE(h.api_error);
  EXPECT_FALSE(h.vantry_error);
  EXPECT_FALSE(h.pac_error) << h.pac_status;
  EXPECT_EQ(h.api_status, "Reachable");
  EXPECT_EQ(h.vantry_status, "Reachable");
  EXPECT_EQ(h.pac_status, "Configured");
  EXPECT_EQ(h.pac, "http://127.0.0.1:18081/_pellory/proxy.pac");
  EXPECT_TRUE(base::ParseRFC3339(h.last_run).has_value()) << h.last_run;
  auto state = platformpac::Get(bg_, false, h.pac);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->second) << "the PAC was applied again";
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusRunning);
  EXPECT_EQ(runner_->CurrentStatus().message, "Enforced");
  EXPECT_EQ(runner_->CurrentStatus().component, ipc::ComponentProxy);
  EXPECT_FALSE(runner_->HealthProbeActive());
  EXPECT_TRUE(PingStatuses().empty()) << "the pinger already says alive";

  // A PAC failure kept from the session makes the check unhealthy.
  live_->SetPACError(base::MakeError("unable to set proxy config stably"));
  runner_->RunHealthCheck(ctx_);
  EXPECT_TRUE(Record().pac_error);
  EXPECT_EQ(Record().pac_status, "unable to set proxy config stably");
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusBypass);
  EXPECT_EQ(PingStatuses(), std::vector<std::string>{"Error|unable to set proxy config stably"});
}

TEST_F(HealthTest, UnhealthyBypassesAutomaticallyAndRecovers) {
  LogCapture logs;
  Session(peers_->Good(), peers_->Foreign(), "Proxy");
  auto pauser = std::make_shared<modes::Pauser>();
  auto user_sub = pauser->Subscribe();
  auto all_sub = pauser->SubscribeAll();
  SetPauser(pauser);
  WithPinger();

  runner_->RunHealthCheck(ctx_);
  ipc::HealthCheck h = Record();
  EXPECT_TRUE(h.vantry_error);
  EXPECT_FALSE(h.api_error);
  EXPECT_EQ(h.vantry_status, "Untrusted");
  EXPECT_TRUE(pauser->Get());
  EXPECT_TRUE(all_sub->Drain()) << "the local proxy hears the automatic pause";
  EXPECT_FALSE(user_sub->Drain()) << "the pinger and the redirector do not";
  EXPECT_TRUE(runner_->BypassActive());
  EXPECT_TRUE(runner_->HealthProbeActive());
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusBypass);
  EXPECT_EQ(runner_->CurrentStatus().message, "Unhealthy");
  EXPECT_TRUE(logs.Has("Entering bypass mode"));
  ASSERT_EQ(PingStatuses().size(), 1u);
  EXPECT_EQ(PingStatuses()[0], "Error|Untrusted");

  // A second failure starts no second probe.
  runner_->RunHealthCheck(ctx_);
  EXPECT_TRUE(runner_->HealthProbeActive());

  // The gateway is back: resumed, running, and the gateway told.
  Session(peers_->Good(), peers_->Good(), "Proxy");
  runner_->RunHealthCheck(ctx_);
  EXPECT_FALSE(pauser->Get());
  EXPECT_TRUE(all_sub->Drain());
  EXPECT_FALSE(user_sub->Drain());
  EXPECT_FALSE(runner_->BypassActive());
  EXPECT_TRUE(logs.Has("Exiting bypass mode due to health check success"));
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusRunning);
  EXPECT_EQ(PingStatuses().back(), "Alive|");
  EXPECT_TRUE(runner_->HealthProbeActive()) << "a healthy check does not stop a running probe";

  // The user paused before the bypass: recovery keeps the agent paused.
  Session(peers_->Good(), peers_->Foreign(), "Proxy");
  runner_->SetPreviousPauseState(true);
  runner_->RunHealthCheck(ctx_);
  ASSERT_TRUE(runner_->BypassActive());
  Session(peers_->Good(), peers_->Good(), "Proxy");
  runner_->RunHealthCheck(ctx_);
  EXPECT_TRUE(pauser->Get());
  EXPECT_FALSE(runner_->BypassActive());
}

TEST_F(HealthTest, FailClosedAndUserPauseChangeNothing) {
  Session(peers_->Good(), peers_->Foreign(), "Proxy", [](backend::AgentConfig& a) { a.BlockTrafficOnFailure = true; });
  auto pauser = std::make_shared<modes::Pauser>();
  SetPauser(pauser);
  WithPinger();
  runner_->SetStatus(bg_, ipc::StatusConfigured, "", ipc::ComponentProxy);
  runner_->RunHealthCheck(ctx_);
  EXPECT_TRUE(Record().vantry_error);
  EXPECT_TRUE(runner_->HealthProbeActive()) << "the probe watches for the gateway all the same";
  EXPECT_FALSE(pauser->Get());
  EXPECT_FALSE(runner_->BypassActive());
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusConfigured);
  EXPECT_TRUE(PingStatuses().empty());

  EndProbe();
  Session(peers_->Good(), peers_->Foreign(), "Proxy");
  pauser->Set(true, false);
  runner_->RunHealthCheck(ctx_);
  EXPECT_TRUE(Record().vantry_error) << "the result is recorded";
  EXPECT_FALSE(runner_->HealthProbeActive()) << "the user's pause wins";
  EXPECT_FALSE(runner_->BypassActive());
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusConfigured);
}

TEST_F(HealthTest, SigningAndTunnelingCountOnlyInProxyMode) {
  auto tunnel = [](backend::AgentConfig& a) { a.TunnelEnabled = true; };
  Session(peers_->Good(), peers_->NoSigning(), "Proxy", tunnel);
  runner_->RunHealthCheck(ctx_);
  EXPECT_TRUE(Record().vantry_error);
  EXPECT_EQ(Record().vantry_status.rfind("Unsigned CA error: unable to validate signing certificate", 0), 0u)
      << Record().vantry_status;

  Session(peers_->Good(), peers_->NoSigning(), "Discovery", tunnel);
  runner_->RunHealthCheck(ctx_);
  ipc::HealthCheck h = Record();
  EXPECT_FALSE(h.vantry_error);
  EXPECT_EQ(h.vantry_status, "");
  EXPECT_EQ(h.pac_status, "");
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusRunning);
  EXPECT_EQ(runner_->CurrentStatus().message, "Reachable");
  EXPECT_EQ(runner_->CurrentStatus().component, ipc::ComponentGateway);

  // With tunnelling on, the gateway's certificate must come from an allowed issuer.
  Settings s;
  s.tunnel_allowed_issuers = {"Sectigo", "Let's Encrypt"};
  Restart(s);
  Session(peers_->Good(), peers_->Good(), "Proxy", tunnel, "GATEWAY-CAS");
  runner_->RunHealthCheck(ctx_);
  EXPECT_EQ(Record().vantry_status.rfind("Tunneling conflict: ", 0), 0u) << Record().vantry_status;
  EXPECT_NE(Record().vantry_status.find("unexpected TLS certificate issuer"), std::string::npos);
  Session(peers_->Good(), peers_->Good(), "Discovery", tunnel, "GATEWAY-CAS");
  runner_->RunHealthCheck(ctx_);
  EXPECT_FALSE(Record().vantry_error);

  // An API that cannot be reached at all, and one with an untrusted certificate.
  Session(TLSPeers::Closed(), peers_->Good(), "Discovery");
  runner_->RunHealthCheck(ctx_);
  EXPECT_TRUE(Record().api_error);
  EXPECT_EQ(Record().api_status.rfind("Unreachable: unable to TLS dial to ", 0), 0u) << Record().api_status;
  Session(peers_->Foreign(), peers_->Good(), "Discovery");
  runner_->RunHealthCheck(ctx_);
  EXPECT_EQ(Record().api_status, "Untrusted");

  // With management disabled the agent runs unmanaged.
  Session(peers_->Good(), peers_->Good(), "Proxy", [](backend::AgentConfig& a) { a.SystemProxyManagementDisabled = true; });
  live_->SetProxyMode(ProxyModePAC);
  runner_->RunHealthCheck(ctx_);
  EXPECT_EQ(Record().pac_status, "Unmanaged");
  EXPECT_EQ(runner_->CurrentStatus().message, "Unmanaged");
}

// Three good passes of the probe, 5 s apart on the fake clock, run the check again.
TEST_F(HealthTest, RecoveryProbeRunsTheCheckAfterThreeGoodPasses) {
  Session(peers_->Good(), peers_->Foreign(), "Proxy");
  SetPauser(std::make_shared<modes::Pauser>());
  runner_->RunHealthCheck(ctx_);
  ASSERT_TRUE(runner_->BypassActive());
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(5s);  // a bad pass: the gateway is still untrusted
  ASSERT_TRUE(clock_.AwaitPending(1));
  peers_->TrustForeign(true);
  struct Restore {
    TLSPeers* p;
    ~Restore() { p->TrustForeign(false); }
  } restore{peers_};
  for (int pass = 0; pass < 2; ++pass) {
    clock_.Advance(5s);
    ASSERT_TRUE(clock_.AwaitPending(1));
    EXPECT_TRUE(runner_->BypassActive()) << "pass " << pass;
  }
  clock_.Advance(5s);
  runner_->WaitForHealthTasks();
  EXPECT_FALSE(runner_->HealthProbeActive());
  EXPECT_FALSE(runner_->BypassActive());
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusRunning);
}

// A check that comes while the daemon replaces its session (a queued check, the Information
// item, a renewed token) touches neither session: no ping after the old one's end, no bypass,
// no probe without a gateway. The next session's outage is then probed and recovered from.
TEST_F(HealthTest, ACheckBetweenSessionsTouchesNothingAndTheNextSessionRecovers) {
  Session(peers_->Good(), peers_->Good(), "Proxy");
  SetPauser(std::make_shared<modes::Pauser>());
  WithPinger();
  runner_->RunHealthCheck(bg_);
  ASSERT_EQ(runner_->CurrentStatus().code, ipc::StatusRunning);
  auto old = live_;

  // The restart: the old session is torn down and the configuration reset; the check comes
  // from the menu-bar loop, under the daemon's own context.
  EndSession();
  runner_->ResetConfig();
  const std::size_t pings_before = PingStatuses().size();
  runner_->RunHealthCheck(bg_);
  EXPECT_EQ(PingStatuses().size(), pings_before) << "a ping after the session's end";
  EXPECT_FALSE(old->ProbeActive());
  EXPECT_FALSE(runner_->BypassActive());
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusRunning);
  EXPECT_FALSE(old->Pauser()->Get());

  // The next session meets a real outage: bypass, and back within three good passes.
  Session(peers_->Good(), peers_->Foreign(), "Proxy");
  SetPauser(std::make_shared<modes::Pauser>());
  WithPinger();
  runner_->RunHealthCheck(bg_);
  ASSERT_TRUE(runner_->BypassActive());
  ASSERT_TRUE(runner_->HealthProbeActive());
  peers_->TrustForeign(true);
  struct Restore {
    TLSPeers* p;
    ~Restore() { p->TrustForeign(false); }
  } restore{peers_};
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(clock_.AwaitPending(1)) << "pass " << pass;
    clock_.Advance(5s);
  }
  runner_->WaitForHealthTasks();
  EXPECT_FALSE(runner_->BypassActive());
  EXPECT_FALSE(pauser_->Get());
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusRunning);
  EXPECT_EQ(PingStatuses().back(), "Alive|");
}

// A gateway whose CA comes with the agent's CA setting is reachable for the check, without the
// machine trusting it.
TEST_F(HealthTest, TheAgentsOwnCAIsTrusted) {
  Settings s;
  s.tls.ca_pem = peers_->ForeignRoot();
  Restart(s);
  Session(peers_->Good(), peers_->Foreign(), "Proxy");
  runner_->RunHealthCheck(ctx_);
  EXPECT_FALSE(Record().vantry_error) << Record().vantry_status;
  EXPECT_EQ(Record().vantry_status, "Reachable");
}

TEST_F(HealthTest, NothingToCheckWithoutAConfigurationOrAfterTheSession) {
  runner_->RunHealthCheck(ctx_);
  EXPECT_FALSE(runner_->CurrentStatus().health_check.has_value());
  Session(peers_->Good(), peers_->Good(), "Proxy");
  cancel_();
  runner_->RunHealthCheck(ctx_);
  EXPECT_FALSE(runner_->CurrentStatus().health_check.has_value());
}

}  // namespace
}  // namespace corvane::daemon::runner

namespace corvane::daemon::runner {
namespace {

// A healthy check after an unhealthy one tells the local proxy that the network is back: its
// count of failed dials starts again from zero, so ten more failures pass before the next check.
TEST_F(HealthTest, RecoveryResetsTheLocalProxysFailureCount) {
  auto l = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  const std::string closed = "http://127.0.0.1:" + std::to_string((*l)->Port());
  (*l)->Close();
  base::Chan<std::monostate> checks(64);
  connector::Options co;
  co.gateway_url = closed;
  co.token_func = [] { return std::string("tok"); };
  co.health_check_func = [&](const base::Context&) { checks.TrySend({}); };
  auto proxy = connector::Connector::New(co);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  std::shared_ptr<connector::Connector> local(std::move(*proxy));
  auto [serve_ctx, stop_serving] = base::WithCancel(base::Context::Background());
  std::thread serving([&, c = serve_ctx] { (void)local->Start(c); });
  // Health checks start only once the proxy serves: wait until it answers.
  base::HttpClient http;
  ASSERT_TRUE(http.Get(base::Context::Background(), "http://" + local->ListenAddr() + "/_pellory/proxy.pac").has_value());
  auto fail_dials = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(local->DialUpstream(base::Context::Background(), "dest.example:443"));
  };
  fail_dials(9);
  EXPECT_FALSE(checks.TryRecv().has_value());

  SetProxy(local);
  Session(peers_->Good(), peers_->Foreign(), "Proxy");
  runner_->RunHealthCheck(ctx_);
  Session(peers_->Good(), peers_->Good(), "Proxy");
  runner_->RunHealthCheck(ctx_);
  EndProbe();  // joins the probe and the hand-over to the local proxy

  fail_dials(9);
  EXPECT_FALSE(checks.TryRecv().has_value()) << "the count was not reset";
  fail_dials(1);
  auto [wait, stop] = base::WithTimeout(base::Context::Background(), 30s);
  EXPECT_TRUE(checks.Recv(wait).has_value()) << "the tenth failure since the reset starts a check";
  stop();
  stop_serving();
  serving.join();
}

}  // namespace
}  // namespace corvane::daemon::runner
