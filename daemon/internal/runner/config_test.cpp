/*
 * Tests the runner's configuration pull, apply, reload check and refresh task against two fake
 * gateways and a fake clock. SetUp starts a main gateway whose discovery document maps region eu
 * to a second one and serves an agent configuration. It also gives the runner an active user whose
 * token was issued by the main gateway. Flags builds the override binder from command-line,
 * environment and file values, and Overrides wraps it in the callback ApplyConfig runs. The
 * refresh test drives RunConfigRefresh on its own thread, moving the fake clock and counting the
 * gateway's configuration requests.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/internal/runner/fixtures_test.h"
#include "internal/logging/log.h"
#include "ipctransport/testutil.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ipctransport::testing::LogCapture;
using testgateway::Response;
using testing::FakeEndpoint;
using testing::Token;

const base::Context bg = base::Context::Background();

// The agent command's override flags as a binder holds them: defaults, plus what the test gives
// on the command line, in the environment and in the configuration file.
struct Flags {
  // Option names map to their values in given and file; env keys are whole environment variable
  // names with the CORVANE prefix.
  std::map<std::string, std::string> given, env, file;

  std::unique_ptr<initializer::Binder> Binder() const {
    // The environment lookup reads only the copy of env captured here, so the process environment
    // does not reach the binder.
    auto b = std::make_unique<initializer::Binder>([env = env](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    b->AutomaticEnv("CORVANE");
    // Every bound option gets the default listed here; a key in given supplies the command-line
    // value, and a key absent from given binds none.
    const std::map<std::string, std::string> defaults = {
        {"region", ""}, {"pac-name", ""}, {"log-level", ""}, {"proxy-url", "https://gateway.default"},
        {"listen-port", "8081"}, {"listen-port-shim", "8082"}, {"ping-interval", "10m"}, {"scan-throttle", "50ms"},
        {"token-validity", "48h0m0s"}, {"token-ttl-fetch-interval", "4h0m0s"}, {"use-dynamic-port", "false"},
        {"disable-manage-ca", "false"}, {"dns-monitor-disabled", "false"}, {"disable-url-discovery", "false"},
        {"block-traffic-on-failure", "false"}, {"driver-quic-block-disabled", "false"},
        {"driver-exclude-address-timeout", "1h"}, {"disable-system-proxy-management", "false"},
        {"driver-dns-https-block-disabled", "false"}};
    for (const auto& [key, def] : defaults) {
      std::optional<std::string> v;
      if (auto it = given.find(key); it != given.end()) v = it->second;
      b->BindFlag(key, def, [v] { return v; });
    }
    initializer::FileValues fv;
    // Each file entry becomes one of the binder's file values.
    for (const auto& [k, v] : file) fv[k] = initializer::FileValue{v, {}, false};
    b->SetFileValues(fv);
    return b;
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = testgateway::Gateway::Start();
    ASSERT_TRUE(g.has_value());
    gw_ = std::move(*g);
    auto r = testgateway::Gateway::Start();
    ASSERT_TRUE(r.has_value());
    region_gw_ = std::move(*r);
    // The discovery document names the main gateway as proxy URL and maps region eu to the second
    // gateway, so choosing eu changes the proxy URL to region_gw_'s.
    gw_->SetDocument(testgateway::kDocDiscovery,
                     json{{"url", gw_->URL()}, {"port", 0}, {"CAs", "GATEWAY-CAS"}, {"regions", {{"eu", region_gw_->URL()}}}}
                         .dump());
    gw_->SetDocument(testgateway::kDocAgentConfig, AgentDoc().dump());
    Settings s;
    // Trusts only the two gateways' test CAs.
    s.tls.ca_pem = gw_->CAPem() + region_gw_->CAPem();
    s.tls.system_roots = false;
    Options o;
    // One try with a 1 ms pause makes a failing pull fail at once rather than after retries.
    o.config.retry.tries = 1;
    o.config.retry.pause = 1ms;
    // The runner's timers run on clock_, so the tests move time by hand.
    o.clock = &clock_;
    runner_ = testing::MakeRunner(s, o, gw_->URL());
    runner_->SetHelperEndpoint(helper_);
    // The token's claims give user alice, org acme and region us, and its issuer is the main
    // gateway, which ApplyConfig reports as api.
    auto [tok, text] = Token({"@usertoken:name=alice", "@org=acme", "@region=us"}, {{"iss", gw_->URL()}});
    ipc::UserInfo info;
    info.uid = "501";
    info.mode = "Proxy";
    info.username = "Alice";
    info.token = text;
    runner_->SetActiveInfo(info, tok);
    // Builds the initial status configuration before any pull.
    runner_->ResetConfig();
  }

  // The named configuration every pull gets by default. Its 10m refresh interval drives the
  // refresh test; the bogus TTL fetch interval checks that an unparsable duration becomes 0. The
  // header value checks that header values stay out of the log, and the computed policy turns on
  // the policies log line.
  static json AgentDoc() {
    return json{{"name", "laptops"},
                {"pingInterval", "5m"},
                {"listeningPort", "9000"},
                {"logLevel", "Info"},
                {"configRefreshInterval", "10m"},
                {"tokenValidity", "24h"},
                {"tokenTTLFetchInterval", "bogus"},
                {"releaseTrain", "StableMinusN"},
                {"releaseTrainOffset", 2},
                {"tunnelProxyURL", "http://proxy.corp:3128"},
                {"tunnelProxyHeaders", {{"X-Org-Secret", "hdr-s3cret"}}},
                {"endpointPolicyComputed", "package endpoint"},
                // An error status would arm the diagnostic upload on the same fake clock; these
                // tests count the configuration pull's scheduled calls only.
                {"diagnosticUploadDisabled", true}};
  }

  OverrideFunc Overrides(const Flags& f) {
    // The binder stays in binders_ and the callback holds a raw pointer to it, so the callback
    // stays usable for the fixture's lifetime, the refresh thread included.
    binders_.push_back(f.Binder());
    initializer::Binder* b = binders_.back().get();
    return [b](config::Configuration& c) { UpdateConfigs(*b, c); };
  }

  testing::TempFolders dirs_;
  base::FakeClock clock_;
  std::unique_ptr<testgateway::Gateway> gw_, region_gw_;
  std::unique_ptr<Runner> runner_;
  std::shared_ptr<FakeEndpoint> helper_ = std::make_shared<FakeEndpoint>();
  std::vector<std::unique_ptr<initializer::Binder>> binders_;
};

TEST_F(ConfigTest, PullAppliesTheExplicitOverridesAndFillsTheStatusConfiguration) {
  LogCapture logs;
  Flags f;
  f.given = {{"disable-manage-ca", "true"}, {"scan-throttle", "0.25s"}};
  // Of these environment values the ping interval is not taken, while the region and the shim port
  // are.
  f.env = {{"CORVANE_PING_INTERVAL", "1m"}, {"CORVANE_REGION", "eu"}, {"CORVANE_LISTEN_PORT_SHIM", "9999"}};
  f.file = {{"pac-name", "corp.pac"}, {"log-level", "trace"}};
  ASSERT_TRUE(runner_->PullConfig(bg, Overrides(f)).has_value());

  auto cfg = runner_->RunnerConfig();
  ASSERT_TRUE(cfg && cfg->agent);
  EXPECT_EQ(cfg->agent->PingInterval, "5m") << "an environment value is not an override";
  EXPECT_TRUE(cfg->agent->ManagedCADisabled) << "given on the command line";
  EXPECT_EQ(cfg->agent->ScanThrottle, "250ms") << "durations as the configuration writes them";
  EXPECT_EQ(cfg->agent->PacName, "corp.pac") << "in the file";
  EXPECT_EQ(cfg->agent->LogLevel, "Debug") << "trace is debug";
  EXPECT_EQ(cfg->agent->Region, "eu") << "the region applies from any source";
  // The eu region selects the second gateway's URL from the discovery document.
  EXPECT_EQ(cfg->proxy_url, region_gw_->URL());
  EXPECT_EQ(cfg->listening_host_port_shim, "127.0.0.1:9999") << "the shim address always applies";
  EXPECT_EQ(cfg->listening_host_port, "127.0.0.1:9000");
  EXPECT_EQ(cfg->pac, "http://127.0.0.1:9000/_pellory/proxy.pac");
  EXPECT_EQ(gw_->RequestsFor("GET", "/_pellory/osprobes").at(0).Header("X-Pellory-Discovery-User"),
            "alice@host-1");
  EXPECT_EQ(runner_->ComputedPolicyFunc()(), "package endpoint");

  ipc::Configuration s = runner_->IPCConfig();
  EXPECT_EQ(s.proxy, region_gw_->URL());
  EXPECT_EQ(s.api, gw_->URL()) << "the token's issuer";
  EXPECT_EQ(s.org, "acme");
  EXPECT_EQ(s.principal, "alice");
  EXPECT_EQ(s.region, "eu");
  EXPECT_EQ(s.cas, "GATEWAY-CAS");
  EXPECT_FALSE(s.managed_ca);
  EXPECT_TRUE(s.managed_proxy);
  EXPECT_EQ(s.token_validity, 24h);
  EXPECT_EQ(s.token_ttl_fetch_interval, 0ns) << "unparsable";
  EXPECT_TRUE(runner_->CurrentStatus().configuration.has_value());

  // ApplyConfig wrote the endpoints file; the proxy URL is stored there under the vantry key.
  std::ifstream ep(endpoints::Path());
  std::stringstream ss;
  ss << ep.rdbuf();
  auto doc = json::parse(ss.str());
  EXPECT_EQ(doc["api"], gw_->URL());
  EXPECT_EQ(doc["vantry"], region_gw_->URL());

  EXPECT_TRUE(logs.Has("Configuration (Basic)"));
  EXPECT_TRUE(logs.Has("tls-version=\"TLS 1.3\""));
  // The token's region us is logged even though the configuration's region is eu.
  EXPECT_TRUE(logs.Has("token-region=us"));
  EXPECT_TRUE(logs.Has("Configuration (Tunnel)"));
  EXPECT_TRUE(logs.Has("proxy-headers=[X-Org-Secret]"));
  EXPECT_TRUE(logs.Has("Configuration (Policies)"));
  // No log line may contain the tunnel header's value.
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("hdr-s3cret"), std::string::npos) << l;

  // The helper endpoint starts connected, so exactly one status message is sent, carrying the
  // release train from the agent document and the active user.
  auto sent = helper_->SentOf(ipc::MsgStatus);
  ASSERT_EQ(sent.size(), 1u);
  auto helper = json::parse(sent[0].payload)["helper_configuration"];
  EXPECT_EQ(helper["releaseTrain"], "StableMinusN");
  EXPECT_EQ(helper["releaseTrainOffset"], 2);
  EXPECT_EQ(helper["currentUsername"], "alice");
  EXPECT_EQ(helper["currentUID"], "501");
}

TEST_F(ConfigTest, WithoutExplicitSettingsOnlyTheShimAndListeningAddressChange) {
  // With the helper disconnected the apply still succeeds and sends nothing.
  helper_->SetConnected(false);
  ASSERT_TRUE(runner_->PullConfig(bg, Overrides({})).has_value());
  auto cfg = runner_->RunnerConfig();
  // With no region given the discovery document's proxy URL is kept; the shim gets its default
  // port 8082, the listener port 9000 from the agent document.
  EXPECT_EQ(cfg->listening_host_port_shim, "127.0.0.1:8082");
  EXPECT_EQ(cfg->listening_host_port, "127.0.0.1:9000");
  EXPECT_EQ(cfg->agent->PingInterval, "5m");
  EXPECT_EQ(cfg->agent->PacName, "");
  EXPECT_EQ(cfg->proxy_url, gw_->URL());
  EXPECT_TRUE(helper_->SentOf(ipc::MsgStatus).empty()) << "no helper, no message; installed all the same";

  // An explicit gateway wins over the one the region chose.
  Flags f;
  f.file = {{"proxy-url", "https://gw.explicit:8443"}};
  f.env = {{"CORVANE_REGION", "eu"}};
  // Clearing the running configuration keeps the changed proxy URL from being refused as a
  // reload-relevant change.
  runner_->SetRunnerConfig(nullptr);
  ASSERT_TRUE(runner_->PullConfig(bg, Overrides(f)).has_value());
  EXPECT_EQ(runner_->RunnerConfig()->proxy_url, "https://gw.explicit:8443");
  EXPECT_EQ(runner_->RunnerConfig()->agent->Region, "eu");
}

TEST_F(ConfigTest, OnlyReloadRelevantChangesAreRefused) {
  auto apply = [&](json doc) {
    gw_->SetDocument(testgateway::kDocAgentConfig, doc.dump());
    return runner_->PullConfig(bg, Overrides({}));
  };
  ASSERT_TRUE(apply(AgentDoc()).has_value());

  // Ping interval and endpoint policies are outside the reload check, so this configuration is
  // installed.
  json ping = AgentDoc();
  ping["pingInterval"] = "1m";
  ping["endpointPolicies"] = json::array({"p1"});
  ASSERT_TRUE(apply(ping).has_value());
  EXPECT_EQ(runner_->RunnerConfig()->agent->PingInterval, "1m") << "taken while running";
  EXPECT_NE(runner_->CurrentStatus().code, ipc::StatusReloadRequired);

  json tunnel = ping;
  // Enabling the tunnel is reload-relevant: the pull succeeds but only sets a reload-required
  // status for the API component.
  tunnel["tunnelEnabled"] = true;
  ASSERT_TRUE(apply(tunnel).has_value());
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusReloadRequired);
  EXPECT_EQ(runner_->CurrentStatus().component, ipc::ComponentAPI);
  EXPECT_FALSE(runner_->RunnerConfig()->agent->TunnelEnabled) << "the running session keeps its configuration";

  // A configuration without a name never asks for a reload.
  runner_->SetStatus(bg, ipc::StatusRunning, "", ipc::ComponentProxy);
  // With the status back at running and no configuration, the unnamed document is installed and
  // the tunnel change after it is accepted without touching the status.
  runner_->SetRunnerConfig(nullptr);
  json unnamed = AgentDoc();
  unnamed.erase("name");
  ASSERT_TRUE(apply(unnamed).has_value());
  ASSERT_TRUE(apply(tunnel).has_value());
  EXPECT_TRUE(runner_->RunnerConfig()->agent->TunnelEnabled);
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusRunning);
}

TEST_F(ConfigTest, PullFailures) {
  LogCapture logs;
  // A 401 takes the reauthentication path: the pull succeeds, the status becomes token rejected,
  // and no configuration is installed.
  gw_->Script("GET", "/_pellory/agentconfig", {Response::Status(401, "expired")});
  ASSERT_TRUE(runner_->PullConfig(bg, Overrides({})).has_value()) << "rejected credentials end the pull quietly";
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusTokenRejected);
  EXPECT_TRUE(logs.Has("Bad or expired credentials. Requesting reauthentication..."));
  EXPECT_EQ(runner_->RunnerConfig(), nullptr);

  // A 500 fails the pull with the backend error prefix, and the same message is put in the error
  // status.
  gw_->Script("GET", "/_pellory/agentconfig", {Response::Status(500, "busy")});
  auto st = runner_->PullConfig(bg, Overrides({}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("unable to get config from backend: unable to get agent config: ", 0), 0u)
      << st.error().Message();
  EXPECT_EQ(runner_->CurrentStatus().code, ipc::StatusError);
  EXPECT_EQ(runner_->CurrentStatus().message, st.error().Message());

  auto empty = std::make_shared<config::Configuration>();
  EXPECT_EQ(runner_->ApplyConfig(bg, empty, nullptr).error().Message(), "received empty agent configuration");
  // With an agent but no proxy URL the apply fails one check later, and the status message differs
  // from the returned error.
  empty->agent = backend::AgentConfig{};
  EXPECT_EQ(runner_->ApplyConfig(bg, empty, nullptr).error().Message(), "proxyURL must not be empty");
  EXPECT_EQ(runner_->CurrentStatus().message, "empty URL received");
}

TEST_F(ConfigTest, LogLevelsAndDynamicPorts) {
  // These configurations have no Name, so the reload check never refuses them and each one becomes
  // the running configuration.
  auto cfg = [](std::string level, bool dynamic) {
    auto c = std::make_shared<config::Configuration>();
    c->agent = backend::AgentConfig{};
    c->agent->LogLevel = level;
    c->agent->UseDynamicPort = dynamic;
    c->proxy_url = "https://gw.test";
    return c;
  };
  LogCapture logs;  // restores the level afterwards
  // Warn, Error and Debug map to their own levels; Trace, Fatal and an empty text set Info, even
  // right after Warn was in force.
  for (auto [level, want] : std::vector<std::pair<std::string, logging::Level>>{
           {"Warn", logging::Level::kWarn}, {"Trace", logging::Level::kInfo}, {"Error", logging::Level::kError},
           {"Fatal", logging::Level::kInfo}, {"", logging::Level::kInfo}, {"Debug", logging::Level::kDebug}}) {
    ASSERT_TRUE(runner_->ApplyConfig(bg, cfg(level, false), nullptr).has_value());
    EXPECT_EQ(logging::CurrentLevel(), want) << level;
  }

  // The first dynamic-port configuration fixes the address at port 40001; the later one asks for
  // port 0 but keeps 40001 and the PAC URL built from it.
  auto first = cfg("Info", true);
  first->SetListeningHostPort("127.0.0.1:40001");
  ASSERT_TRUE(runner_->ApplyConfig(bg, first, nullptr).has_value());
  auto later = cfg("Info", true);
  later->SetListeningHostPort("127.0.0.1:0");
  ASSERT_TRUE(runner_->ApplyConfig(bg, later, nullptr).has_value());
  EXPECT_EQ(runner_->RunnerConfig()->listening_host_port, "127.0.0.1:40001");
  EXPECT_EQ(runner_->RunnerConfig()->pac, "http://127.0.0.1:40001/_pellory/proxy.pac");
  EXPECT_EQ(runner_->IPCConfig().listen, "127.0.0.1:40001");
}

TEST(ReloadChanges, EachRelevantFieldAndNothingElse) {
  config::Configuration running;
  running.proxy_url = "https://gw";
  running.agent = backend::AgentConfig{};
  running.agent->Name = "cfg";
  running.agent->ListeningPort = "8081";
  running.agent->DriverExcludedAddresses = std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  backend::DriverPortRange r;
  r.Start = 80;
  r.End = 443;
  // Named, so every change below is judged; the list and range fields start set so their edits can
  // be compared.
  running.agent->DriverPortRanges = std::vector<backend::DriverPortRange>{r};

  using Mut = std::function<void(config::Configuration&)>;
  // Each case edits a copy of running and states whether the change needs a reload.
  struct Case {
    const char* name;
    Mut change;
    bool reload;
  } cases[] = {
      {"nothing", [](config::Configuration&) {}, false},
      {"proxy url", [](config::Configuration& c) { c.proxy_url = "https://other"; }, true},
      {"address order",
       [](config::Configuration& c) { c.agent->DriverExcludedAddresses = std::vector<std::string>{"10.0.0.2", "10.0.0.1"}; },
       true},
      {"port range end", [](config::Configuration& c) { (*c.agent->DriverPortRanges)[0].End = 444; }, true},
      {"no port ranges", [](config::Configuration& c) { c.agent->DriverPortRanges.reset(); }, true},
      {"listening port", [](config::Configuration& c) { c.agent->ListeningPort = "9000"; }, true},
      {"dynamic port",
       [](config::Configuration& c) {
         // The mode switch alone decides this case; the check returns before the ports are
         // compared.
         c.agent->UseDynamicPort = true;
         c.agent->ListeningPort = "9000";
       },
       true},
      {"dns policy", [](config::Configuration& c) { c.agent->DNSMonitorPolicy = "Enforce"; }, true},
      {"scan throttle", [](config::Configuration& c) { c.agent->ScanThrottle = "1s"; }, true},
      {"token ttl interval", [](config::Configuration& c) { c.agent->TokenTTLFetchInterval = "1h"; }, true},
      {"proxy management", [](config::Configuration& c) { c.agent->SystemProxyManagementDisabled = true; }, true},
      {"ping interval", [](config::Configuration& c) { c.agent->PingInterval = "1m"; }, false},
      {"log level", [](config::Configuration& c) { c.agent->LogLevel = "Debug"; }, false},
      {"tunnel proxy", [](config::Configuration& c) { c.agent->TunnelProxyURL = "http://p"; }, false},
      {"name", [](config::Configuration& c) { c.agent->Name = "other"; }, false},
  };
  for (const auto& c : cases) {
    config::Configuration next = running;
    c.change(next);
    EXPECT_EQ(CheckForReloadChanges(&running, next), c.reload) << c.name;
  }
  // No running configuration, or an unnamed one, never asks for a reload, even with a changed
  // proxy URL.
  EXPECT_FALSE(CheckForReloadChanges(nullptr, running));
  config::Configuration unnamed = running;
  unnamed.agent->Name.clear();
  config::Configuration changed = running;
  changed.proxy_url = "https://elsewhere";
  EXPECT_FALSE(CheckForReloadChanges(&unnamed, changed));
  // The first range's group holds start 80 as its first member.
  EXPECT_EQ(LogDriverPortRanges(*running.agent->DriverPortRanges).members.at(0).members.at(0).text, "80");
}

// The refresh task on a fake clock: the first pull after the interval plus the delay, retries
// 5 s apart while pulls fail (logged once), and a health check when pulls work again.
TEST_F(ConfigTest, RefreshTask) {
  LogCapture logs;
  // Installs the agent document, whose 10m refresh interval the task reads when it starts.
  ASSERT_TRUE(runner_->PullConfig(bg, Overrides({})).has_value());
  auto [ctx, cancel] = base::WithCancel(bg);
  base::CancelOnExit guard(cancel);
  // The session the refresh task belongs to, which the health check looks at.
  runner_->Publish(std::make_shared<LiveSession>(ctx, LiveSession::Handles{}));
  // Only pulls made by the refresh task are counted from here on.
  gw_->ClearRequests();
  std::thread refresh([&, ctx = ctx, overrides = Overrides({})] { runner_->RunConfigRefresh(ctx, overrides); });
  auto pulls = [&] { return gw_->RequestsFor("GET", "/_pellory/agentconfig").size(); };
  // Waits until the task sleeps on the fake clock before time is moved.
  ASSERT_TRUE(clock_.AwaitPending(1));
  // The first wait is 10m plus a delay of 0 to 59 s, so one second short of 10m no pull can have
  // happened.
  clock_.Advance(10min - 1s);
  EXPECT_EQ(pulls(), 0u);
  // The random delay is at most 59 s; one minute more passes any draw.
  gw_->Script("GET", "/_pellory/agentconfig", {Response::Status(500, "a"), Response::Status(500, "b")});
  // Each 1 s step may reach the end of the wait; after the failed pull the task sleeps 5 s, which
  // AwaitPending waits for.
  while (pulls() == 0) {
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.AwaitPending(1));
  }
  // The second scripted 500 fails again and starts another 5 s wait.
  clock_.Advance(5s);
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(pulls(), 2u) << "retried after 5 s";
  // The third pull is not scripted and succeeds, ending the run of failures.
  clock_.Advance(5s);
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(pulls(), 3u);
  int failure_lines = 0;
  for (const auto& l : logs.Lines()) failure_lines += l.find("Unable to pull config") != std::string::npos;
  EXPECT_EQ(failure_lines, 1) << "only the first failure of a run";
  EXPECT_TRUE(runner_->CurrentStatus().health_check.has_value()) << "a success after failures checks health";

  // Once the session has no running configuration after a pull, the task ends.
  runner_->SetRunnerConfig(nullptr);
  // The 401 takes the reauthentication path, which neither fails nor installs a configuration, so
  // the task finds none and ends.
  gw_->Script("GET", "/_pellory/agentconfig", {Response::Status(401, "gone")});
  // The pull may be on its way when the clock is looked at: the task then ends without a
  // timer, so the clock is moved until the pull was made rather than awaited.
  for (auto until = std::chrono::steady_clock::now() + 30s; pulls() == 3;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no pull after the interval";
    (void)clock_.AwaitPending(1, 100ms);
    // The regular wait is at most 10m59s, so at most eleven one-minute steps reach the pull.
    clock_.Advance(1min);
  }
  // The task returned on its own; the context is cancelled only afterwards, before waiting for the
  // health check's tasks.
  refresh.join();
  cancel();
  runner_->WaitForHealthTasks();
}

}  // namespace
}  // namespace corvane::daemon::runner
