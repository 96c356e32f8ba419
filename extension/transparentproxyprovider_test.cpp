/*
 * Tests TransparentProxyProvider against a fake tunnel, a fake clock and real files in a per-test
 * folder. ProviderTest builds the provider with a saved config stamped for a fixed boot, a log
 * file whose text the checks search, and a trust set that replaces the root-ownership check; Send
 * and Configure pass JSON provider messages and decode the reply. The tests cover starting,
 * messages, rule building, the shim-outage drop and re-arm and how agent requests win over them,
 * flow decisions, adoption and splicing against a loopback listener acting as the shim, and the
 * preamble format.
 */
#include "extension/transparentproxyprovider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/chan.h"
#include "base/testing/threads.h"
#include "daemon/internal/policy/macosdriver/preamble.h"
#include "platform/procinfo/procinfo.h"
#include "platform/steering/fake.h"
#include "platform/unifiedlog/unifiedlog.h"

namespace corvane::extension {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using messages::ExtensionConfig;
using messages::ProviderResponse;
using steering::FakeFlow;
using steering::FlowKind;
using steering::SourceApp;

// Only the shim port and the ports are set; the other fields stay absent.
ExtensionConfig Config(uint16_t shim_port, std::vector<uint16_t> ports) {
  ExtensionConfig c;
  c.shimPort = shim_port;
  c.ports = std::move(ports);
  return c;
}

// A loopback port where nothing listens (the listener is gone once this returns).
uint16_t ClosedPort() {
  // Binds an ephemeral port and lets the listener close on return, so a shim at that port refuses
  // connections.
  auto ln = base::ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  return (*ln)->Port();
}

// Round-trips through the encoded text to get the JSON object that StartProxy receives.
nlohmann::json AsOptions(const ExtensionConfig& c) { return nlohmann::json::parse(c.Encode()); }

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name is part of the folder, so each test starts from an empty folder.
    dir_ = fs::temp_directory_path() /
           ("provider-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    unifiedlog::SetSinkForTesting([](const unifiedlog::Record&) {});
    log_file_ = std::make_shared<log::LogFile>((dir_ / "corvane.extension.log").string());
    saved_ = std::make_shared<SavedConfig>((dir_ / kSavedConfigName).string(),
                                           log::Log("corvane.proxy", "config", log_file_),
                                           [] { return std::optional<std::string>("this-boot"); });
    // The shim owner is this process's user, so the test's own loopback listener passes the
    // ownership check.
    provider_ = MakeProvider(::geteuid());
  }

  // A provider on the test's tunnel, saved file, log and clock; the shim's end must belong to
  // `shim_owner`.
  std::shared_ptr<TransparentProxyProvider> MakeProvider(uid_t shim_owner) {
    return TransparentProxyProvider::New(ProviderOptions{
        .tunnel = &tunnel_,
        .saved = saved_,
        .log = log::Log("corvane.proxy", "flow", log_file_),
        .dns = dns_,
        .clock = &clock_,
        .splice = {.shim_owner = shim_owner, .clock = &clock_},
        .trusted_path = [this](const std::string& p) { return trusted_.contains(p); },
    });
  }
  void TearDown() override {
    unifiedlog::SetSinkForTesting(nullptr);
    fs::remove_all(dir_);
  }

  std::string LogText() {
    log_file_->Flush();
    std::ifstream in(dir_ / "corvane.extension.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(std::string_view text) { return LogText().find(text) != std::string::npos; }

  // Sends a provider message and returns the reply (which may come later, from the settings'
  // completion).
  std::shared_ptr<base::Chan<std::string>> SendAsync(const std::string& request) {
    // Capacity 1 with TrySend keeps one reply; a missing reply is sent as an empty string, which
    // fails to decode.
    auto ch = std::make_shared<base::Chan<std::string>>(1);
    provider_->HandleAppMessage(request, [ch](std::optional<std::string> r) { ch->TrySend(r.value_or("")); });
    return ch;
  }
  ProviderResponse Send(const std::string& request) {
    // TryRecv does not wait, so Send expects the reply to be ready when HandleAppMessage returns,
    // which holds unless the test holds the tunnel's completions.
    auto r = SendAsync(request)->TryRecv();
    EXPECT_TRUE(r.has_value()) << "no reply to " << request;
    auto d = ProviderResponse::Decode(r.value_or("{}"));
    return d ? *d : ProviderResponse::Failure("undecodable reply");
  }
  ProviderResponse Configure(const ExtensionConfig& c) {
    return Send(R"({"op":"configure","config":)" + c.Encode() + "}");
  }
  bool Steering() { return Send(R"({"op":"status"})").steering.value_or(false); }

  std::optional<base::Error> Start(std::optional<nlohmann::json> options) {
    // Preset to an error, so a completion that never ran shows up as a failure.
    std::optional<base::Error> out = base::MakeError("not completed");
    provider_->StartProxy(options, [&](std::optional<base::Error> err) { out = err; });
    return out;
  }

  fs::path dir_;
  std::shared_ptr<log::LogFile> log_file_;
  std::shared_ptr<SavedConfig> saved_;
  // Flows whose shim never answers keep their detached thread asleep on this clock after the
  // test; the clock therefore lives until the program ends (kept reachable, never freed).
  static base::FakeClock& LastingClock() {
    // Allocated once and never freed, so each clock handed out outlives its fixture.
    static auto* clocks = new std::vector<std::unique_ptr<base::FakeClock>>();
    clocks->push_back(std::make_unique<base::FakeClock>());
    return *clocks->back();
  }
  base::FakeClock& clock_ = LastingClock();
  steering::FakeTunnel tunnel_;
  DNSSteering dns_ = DNSSteering::New(&clock_);
  std::set<std::string> trusted_;
  std::shared_ptr<TransparentProxyProvider> provider_;
};

// --- Start, messages and rules ---

TEST_F(ProviderTest, StartWithoutAnyConfiguration) {
  // With neither options nor a saved file, the start still succeeds and installs settings with no
  // included rules.
  EXPECT_FALSE(Start(std::nullopt).has_value());
  EXPECT_TRUE(Logged("ERR starting with no usable configuration — no flows will be adopted category=flow"));
  ASSERT_TRUE(tunnel_.Installed().has_value());
  EXPECT_TRUE(tunnel_.Installed()->included.empty());
  EXPECT_EQ(tunnel_.Installed()->tunnel_remote_address, "127.0.0.1");
  EXPECT_FALSE(Steering());
}

TEST_F(ProviderTest, StartPrefersUsableOptionsAndFallsBackToTheSavedFile) {
  auto c = Config(9000, {443, 80});
  // Usable options are applied, logged as coming from the agent, and stored.
  EXPECT_FALSE(Start(AsOptions(c)).has_value());
  EXPECT_TRUE(Logged("INF starting with shimPort=9000 ports=[443, 80] fromAgent=true"));
  EXPECT_EQ(provider_->CurrentConfig(), c);
  EXPECT_EQ(saved_->Load(), c);  // stored once the settings were in
  EXPECT_TRUE(Steering());

  // Options that are not usable (shim port 0, version 3): the saved file of this boot.
  for (auto options : {AsOptions(Config(0, {443})), nlohmann::json::parse(R"({"version":3,"shimPort":1,"ports":[1]})")}) {
    // The write time shows that the saved file is not rewritten when it was the source.
    auto before = fs::last_write_time(dir_ / kSavedConfigName);
    auto restarted = MakeProvider(::geteuid());
    std::optional<base::Error> err = base::MakeError("x");
    restarted->StartProxy(options, [&](std::optional<base::Error> e) { err = e; });
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(restarted->CurrentConfig(), c);
    EXPECT_EQ(fs::last_write_time(dir_ / kSavedConfigName), before);  // not written back
  }
  EXPECT_TRUE(Logged("INF starting with shimPort=9000 ports=[443, 80] fromAgent=false"));
}

TEST_F(ProviderTest, FailedSettingsChangeNothing) {
  auto c = Config(9000, {443});
  ASSERT_TRUE(Configure(c).ok);
  // From here on every settings install fails with this error.
  tunnel_.FailWith(base::MakeError("settings refused"));
  auto r = Configure(Config(9001, {80}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "settings refused");
  // The failed configure leaves both the configuration in force and the saved file as they were.
  EXPECT_EQ(provider_->CurrentConfig(), c);
  EXPECT_EQ(saved_->Load(), c);
  auto stop = Send(R"({"op":"stop"})");
  // A stop fails the same way and keeps the configuration.
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(provider_->CurrentConfig(), c);

  auto fresh = MakeProvider(::geteuid());
  std::optional<base::Error> err;
  // A start whose settings fail reports the error to its completion and logs it.
  fresh->StartProxy(AsOptions(c), [&](std::optional<base::Error> e) { err = e; });
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Logged("ERR startProxy failed: settings refused"));
}

TEST_F(ProviderTest, ProviderMessages) {
  auto c = Config(9000, {443});
  // "bad" is logged and skipped, yet the configure succeeds and the log still counts two CIDRs.
  c.excludedCIDRs = std::vector<std::string>{"10.0.0.0/8", "bad"};
  c.dnsProxy = true;
  c.managedHosts = std::vector<std::string>{"*.ai.example"};
  auto r = Configure(c);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.steering, true);
  EXPECT_FALSE(r.detail.has_value());
  EXPECT_TRUE(Logged("INF reconfigured: shimPort=9000 ports=[443] excludedCIDRs=2 category=flow"));
  EXPECT_TRUE(Logged("ERR ignoring malformed excluded CIDR bad"));
  // With dnsProxy on, the managed hosts reach the DNS state.
  EXPECT_TRUE(dns_.managedHosts->Matches("chat.ai.example"));
  EXPECT_EQ(saved_->Load(), c);
  EXPECT_TRUE(Steering());

  // A configure that is really a teardown is a stop; a stop twice is fine.
  auto teardown = Send(R"({"op":"configure","config":{"version":2,"shimPort":0,"ports":[443]}})");
  EXPECT_TRUE(teardown.ok);
  EXPECT_EQ(teardown.steering, false);
  EXPECT_TRUE(Logged("INF configure with no usable shim port — treating as stop"));
  // Stopping removes the saved file and the managed hosts.
  EXPECT_FALSE(fs::exists(dir_ / kSavedConfigName));
  EXPECT_FALSE(dns_.managedHosts->HasManagedHosts());
  ASSERT_TRUE(Configure(c).ok);
  for (int i = 0; i < 2; ++i) {
    auto stop = Send(R"({"op":"stop"})");
    EXPECT_TRUE(stop.ok);
    EXPECT_EQ(stop.steering, false);
  }
  EXPECT_TRUE(Logged("INF steering stopped by the agent"));
  // After a stop the installed settings include no rules.
  EXPECT_TRUE(tunnel_.Installed()->included.empty());
  // A configure without a config is treated as a stop, and succeeds.
  EXPECT_TRUE(Send(R"({"op":"configure"})").ok);

  // An unknown op fails to decode and is answered with a failure carrying the decoder's message.
  auto bad = Send(R"({"op":"restart"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.detail.has_value());
  EXPECT_TRUE(Logged("ERR undecodable provider message: "));
  // The version mismatch reaches the agent as the failure detail.
  EXPECT_EQ(Send(R"({"op":"configure","config":{"version":3}})").detail,
            "unsupported extension config version 3, expected 2");
  // No reply function: nothing to encode, nothing breaks.
  provider_->HandleAppMessage(R"({"op":"status"})", nullptr);
}

TEST_F(ProviderTest, NetworkRules) {
  using steering::RuleProtocol;
  // Neither port is ever steered, so nothing is left.
  EXPECT_EQ(TransparentProxyProvider::NetworkRules({53, 0}, false).error().Message(),
            "no configuration has been supplied by the agent");
  std::vector<uint16_t> ports;
  // Exactly 64 ports (1000 to 1063) fit the budget at two rules each; one more is refused with the
  // count.
  for (uint16_t p = 1000; p < 1064; ++p) ports.push_back(p);
  EXPECT_EQ(TransparentProxyProvider::NetworkRules(ports, false)->size(), 128u);
  ports.push_back(2000);
  EXPECT_EQ(TransparentProxyProvider::NetworkRules(ports, false).error().Message(),
            "65 ports exceeds the network rule budget");
  // 53 is dropped, and UDP widens the protocol to any.
  auto twice = TransparentProxyProvider::NetworkRules({443, 53, 80}, true);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, (std::vector<steering::NetworkRule>{{"0.0.0.0", 443, 0, RuleProtocol::kAny},
                                                         {"::", 443, 0, RuleProtocol::kAny},
                                                         {"0.0.0.0", 80, 0, RuleProtocol::kAny},
                                                         {"::", 80, 0, RuleProtocol::kAny}}));
  // A repeated port is not merged.
  EXPECT_EQ(TransparentProxyProvider::NetworkRules({443, 443}, false)->size(), 4u);

  log::Log log("corvane.proxy", "flow", log_file_);
  auto rules = TransparentProxyProvider::ExcludedRules(
      {"10.0.0.0/8", "192.168.1.10", "fd00::/8", "::1", "10.0.0.0/0", "10.0.0.0/+8", "10.0.0.0/33", "10.0.0.0/",
       "10.0.0.0/x", "10.0.0.0/8/9", "fe80::1%en0/64", "example.com/16", "", "10.0.0.0/-1",
       "10.0.0.0/99999999999999999999"},
      log);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& r : rules) got.emplace_back(r.host, r.prefix);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"10.0.0.0", 8}, {"192.168.1.10", 32}, {"fd00::", 8}, {"::1", 128}, {"10.0.0.0", 0}, {"10.0.0.0", 8}}));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/ ", "10.0.0.0/x", "10.0.0.0/8/9", "fe80::1%en0/64",
                          "example.com/16", "10.0.0.0/-1"}) {
    EXPECT_TRUE(Logged(std::string("ERR ignoring malformed excluded CIDR ") + bad)) << bad;
  }
}

// --- Shim outages ---

TEST_F(ProviderTest, ShimOutageDropsRearmsThreeTimesThenGivesUp) {
  // The shim port is closed, so every adopted flow ends in an outage.
  auto c = Config(ClosedPort(), {443});
  c.dnsProxy = true;
  c.managedHosts = std::vector<std::string>{"*.ai.example"};
  ASSERT_TRUE(Configure(c).ok);
  // One outage: a flow is adopted, its splice waits on the closed port, and the waiting timeout
  // reports the shim unreachable.
  auto outage = [&] {
    auto flow = std::make_shared<FakeFlow>(FakeFlow::Spec{.address = "192.0.2.9", .port = 443});
    ASSERT_TRUE(provider_->HandleNewFlow(flow));
    // Nothing listens at the shim's port: the splice waits, and 2 s later reports the shim
    // unreachable.
    ASSERT_TRUE(clock_.AwaitPending(2));
    clock_.Advance(kWaitingTimeoutInterval);
  };
  // Each of three outages drops the rules but keeps the DNS hosts, and the re-arm 5 s later
  // restores the configuration under the next attempt number.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    outage();
    EXPECT_FALSE(provider_->CurrentConfig().has_value()) << attempt;
    EXPECT_TRUE(tunnel_.Installed()->included.empty());
    EXPECT_TRUE(dns_.managedHosts->HasManagedHosts());  // kept while the outage lasts
    clock_.Advance(kShimRetryDelay);
    EXPECT_TRUE(Logged(fmt::format("INF re-arming network rules after shim outage (attempt {}/3)", attempt)));
    EXPECT_EQ(provider_->CurrentConfig(), c);
  }
  // The fourth outage finds three retries used: the rules stay off, the DNS hosts go, and no
  // re-arm follows.
  outage();
  EXPECT_TRUE(Logged("ERR shim still unreachable after 3 retries — steering stays off until the agent reconfigures"));
  EXPECT_FALSE(dns_.managedHosts->HasManagedHosts());
  clock_.Advance(kShimRetryDelay * 2);
  EXPECT_FALSE(provider_->CurrentConfig().has_value());
  EXPECT_EQ(provider_->ShimRetryCount(), 3);
  EXPECT_TRUE(Logged("ERR shim is unreachable — dropping network rules so traffic goes direct"));
  // A new configuration brings the rules back; the count stays until a splice succeeds.
  ASSERT_TRUE(Configure(c).ok);
  EXPECT_TRUE(provider_->CurrentConfig().has_value());
  EXPECT_EQ(provider_->ShimRetryCount(), 3);
}

TEST_F(ProviderTest, AgentRequestsWinOverTheShimOutage) {
  auto c = Config(ClosedPort(), {443});
  ASSERT_TRUE(Configure(c).ok);
  auto unreachable_flow = [&] {
    auto flow = std::make_shared<FakeFlow>(FakeFlow::Spec{.address = "192.0.2.9", .port = 443});
    ASSERT_TRUE(provider_->HandleNewFlow(flow));
    ASSERT_TRUE(clock_.AwaitPending(2));
  };
  // An outage while a configure is applying leaves the rules to it.
  unreachable_flow();
  // With completions held, the configure stays in flight, so the outage at the waiting timeout
  // finds an agent request applying and leaves the rules alone.
  tunnel_.HoldCompletions(true);
  auto reply = SendAsync(R"({"op":"configure","config":)" + c.Encode() + "}");
  clock_.Advance(kWaitingTimeoutInterval);
  tunnel_.HoldCompletions(false);
  // Releasing the held completion finishes the configure and sends its reply.
  tunnel_.ReleaseOne();
  ASSERT_TRUE(reply->TryRecv().has_value());
  EXPECT_TRUE(Logged("DBG shim is unreachable while an agent request is applying — leaving the rules to it"));
  EXPECT_EQ(provider_->CurrentConfig(), c);
  // No drop happened, so no retry was counted.
  EXPECT_EQ(provider_->ShimRetryCount(), 0);

  // A configure within the 5 s after a drop makes the re-arm stand down.
  unreachable_flow();
  clock_.Advance(kWaitingTimeoutInterval);
  EXPECT_FALSE(provider_->CurrentConfig().has_value());
  auto other = Config(ClosedPort(), {80});
  // The configure moves the generation past the one the drop recorded, so the re-arm at 5 s stands
  // down and the newer configuration stays.
  ASSERT_TRUE(Configure(other).ok);
  clock_.Advance(kShimRetryDelay);
  EXPECT_TRUE(Logged("INF dropping the shim-outage re-arm: the agent has changed the configuration since"));
  EXPECT_EQ(provider_->CurrentConfig(), other);

  // stopProxy drops a pending re-arm too, and leaves the saved file.
  unreachable_flow();
  clock_.Advance(kWaitingTimeoutInterval);
  bool stopped = false;
  // StopProxy completes at once, moves the generation so the re-arm stands down, and keeps the
  // saved file.
  provider_->StopProxy(1, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(Logged("INF stopped (reason 1)"));
  clock_.Advance(kShimRetryDelay);
  EXPECT_FALSE(provider_->CurrentConfig().has_value());
  EXPECT_TRUE(fs::exists(dir_ / kSavedConfigName));
}

// A configure that lands between the moment an outage takes the configuration and the drop of
// its rules is newer than the drop: the drop stands down and schedules no re-arm.
TEST_F(ProviderTest, AStaleOutageDropNeverRemovesANewerConfiguration) {
  auto c = Config(ClosedPort(), {443});
  ASSERT_TRUE(Configure(c).ok);
  auto newer = Config(ClosedPort(), {80});
  std::atomic<bool> fired{false};
  std::shared_ptr<base::Chan<std::string>> reply;
  // The sink sees the drop's log line, which is written after the outage took the configuration
  // and before it installs the drop; the configure sent from there completes in full, so the
  // drop's generation check fails.
  unifiedlog::SetSinkForTesting([&](const unifiedlog::Record& r) {
    // exchange lets the configure go out only once, even if the line is logged again.
    if (r.message.find("dropping network rules") != std::string::npos && !fired.exchange(true)) {
      reply = SendAsync(R"({"op":"configure","config":)" + newer.Encode() + "}");
    }
  });
  auto flow = std::make_shared<FakeFlow>(FakeFlow::Spec{.address = "192.0.2.9", .port = 443});
  ASSERT_TRUE(provider_->HandleNewFlow(flow));
  ASSERT_TRUE(clock_.AwaitPending(2));
  clock_.Advance(kWaitingTimeoutInterval);
  ASSERT_TRUE(fired.load());
  ASSERT_TRUE(reply && reply->TryRecv().has_value());
  // Back to a silent sink before the later checks log more.
  unifiedlog::SetSinkForTesting([](const unifiedlog::Record&) {});
  EXPECT_EQ(provider_->CurrentConfig(), newer);
  ASSERT_TRUE(tunnel_.Installed().has_value());
  EXPECT_FALSE(tunnel_.Installed()->included.empty());
  EXPECT_TRUE(Steering());
  // No re-arm was scheduled: the newer configuration survives the delay and no retry was counted.
  clock_.Advance(kShimRetryDelay);
  EXPECT_EQ(provider_->CurrentConfig(), newer);
  EXPECT_EQ(provider_->ShimRetryCount(), 0);
}

// --- Flow decisions ---

TEST_F(ProviderTest, FlowDecisions) {
  // Each injected spec becomes a fake flow passed to HandleNewFlow; the result gives whether it
  // was taken, along with the flow itself.
  steering::FlowInjector inject([this](const std::shared_ptr<steering::Flow>& f) { return provider_->HandleNewFlow(f); });
  const SourceApp curl{.pid = 812, .path = "/usr/bin/curl"};
  // Nothing is taken, nor logged, before a configuration.
  EXPECT_FALSE(inject.Inject({.source = curl, .address = "192.0.2.1", .port = 443}).taken);
  EXPECT_FALSE(inject.Inject({.kind = FlowKind::kUdp, .source = curl, .address = "192.0.2.1", .port = 443}).taken);
  EXPECT_EQ(LogText(), "");

  auto c = Config(9000, {443});
  c.selfExecutablePaths = std::vector<std::string>{"/opt/corvane/corvaned", "/home/u/corvaned"};
  c.selfSigningIDs = std::vector<std::string>{"corvane.daemon"};
  // A name pattern, a folder pattern containing '/', and a single-character wildcard.
  c.excludedProcessNames = std::vector<std::string>{"SSH", "/opt/tools/*", "zoom?"};
  c.blockQUIC = true;
  ASSERT_TRUE(Configure(c).ok);
  // Only the first own path is trusted; the second is listed but not trusted, like a folder others
  // can write.
  trusted_ = {"/opt/corvane/corvaned"};

  // Each case gives the flow, whether it is taken, and a log line that the decision must have
  // written.
  struct Case {
    const char* what;
    FakeFlow::Spec spec;
    bool taken;
    const char* log;  // a line the decision writes, or nullptr
  } cases[] = {
      {"own program in a root-only folder",
       {.source = SourceApp{.pid = 1, .path = "/opt/corvane/corvaned"}, .address = "192.0.2.1", .port = 443}, false, nullptr},
      {"own path in a folder others can write: not ours",
       {.source = SourceApp{.pid = 2, .path = "/home/u/corvaned"}, .address = "192.0.2.1", .port = 443}, true, nullptr},
      {"a signing identifier proves nothing",
       {.signing_id = "corvane.daemon", .source = curl, .address = "192.0.2.1", .port = 443}, true, nullptr},
      {"excluded name, case folded",
       {.source = SourceApp{.pid = 3, .path = "/usr/bin/ssh"}, .address = "192.0.2.1", .port = 443}, false,
       "INF flow declined: excluded process SSH"},
      {"excluded folder, nested",
       {.source = SourceApp{.pid = 4, .path = "/opt/tools/a/b/tool"}, .address = "192.0.2.1", .port = 443}, false,
       "INF flow declined: excluded process /opt/tools/*"},
      {"a name pattern never matches folder names",
       {.source = SourceApp{.pid = 5, .path = "/opt/zoom1/app"}, .address = "192.0.2.1", .port = 443}, true, nullptr},
      {"UDP while QUIC is blocked",
       {.kind = FlowKind::kUdp, .source = curl, .address = "192.0.2.1", .port = 443}, true,
       "INF QUIC flow blocked: pid 812 /usr/bin/curl"},
      {"other kinds of flow", {.kind = FlowKind::kOther, .source = curl, .address = "192.0.2.1", .port = 443}, false, nullptr},
      {"port 0", {.source = curl, .address = "192.0.2.1", .port = 0}, false,
       "ERR declining flow with unusable destination 192.0.2.1:0"},
      {"no address", {.source = curl, .address = "", .port = 443}, false, "ERR declining flow with unusable destination :443"},
      {"a host name", {.source = curl, .address = "example.com", .port = 443}, false,
       "ERR declining flow with unusable destination example.com:443"},
      {"zoned link-local goes direct", {.source = curl, .address = "fe80::1%eth0", .port = 443}, false,
       "ERR declining flow with unusable destination fe80::1%eth0:443"},
      {"no identity at all", {.address = "2001:db8::5", .port = 443}, true,
       "ERR no resolvable identity for flow (pid -1) — assuming it is not our flow"},
  };
  for (auto& tc : cases) {
    auto r = inject.Inject(tc.spec);
    EXPECT_EQ(r.taken, tc.taken) << tc.what;
    if (tc.log) {
      EXPECT_TRUE(Logged(tc.log)) << tc.what << "\n" << LogText();
    }
    // Blocked UDP flows are closed in both directions with the refusal.
    if (tc.spec.kind == FlowKind::kUdp) {
      EXPECT_EQ(r.flow->Closes(), (std::vector<std::string>{"read: the flow was refused", "write: the flow was refused"}));
    }
  }

  // UDP passes when QUIC is not blocked.
  c.blockQUIC.reset();
  ASSERT_TRUE(Configure(c).ok);
  EXPECT_FALSE(inject.Inject({.kind = FlowKind::kUdp, .source = curl, .address = "192.0.2.1", .port = 443}).taken);

  // Known direct addresses are left alone, but only while DNS steering is on.
  dns_.managedHosts->Update({"*.ai.example"}, {});
  dns_.directAddresses->Record("cdn.example", {std::string("\xc0\x00\x02\x07", 4)}, 600);
  EXPECT_TRUE(inject.Inject({.source = curl, .address = "192.0.2.7", .port = 443}).taken);
  c.dnsProxy = true;
  c.managedHosts = std::vector<std::string>{"*.ai.example"};
  ASSERT_TRUE(Configure(c).ok);
  // Recorded again after the configure that turns dnsProxy on, so the record comes after that
  // configure's pattern change.
  dns_.directAddresses->Record("cdn.example", {std::string("\xc0\x00\x02\x07", 4)}, 600);
  // Now the known direct address is declined.
  EXPECT_FALSE(inject.Inject({.source = curl, .address = "192.0.2.7", .port = 443}).taken);
  EXPECT_TRUE(Logged("DBG declining flow known direct via DNS 192.0.2.7:443"));
}

// --- Adoption and splices, against a shim listening on loopback ---

class SpliceTest : public ProviderTest {
 protected:
  // A real loopback listener owned by this user acts as the shim, configured for port 443.
  void SetUp() override {
    ProviderTest::SetUp();
    auto ln = base::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln.has_value());
    shim_ = std::move(*ln);
    ASSERT_TRUE(Configure(Config(shim_->Port(), {443})).ok);
  }

  std::unique_ptr<base::SocketConn> AcceptShim() {
    // Accept waits at most 10 s, and the accepted connection's reads get the same bound.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::CancelOnExit guard(cancel);
    auto c = shim_->Accept(ctx);
    EXPECT_TRUE(c.has_value());
    if (c) (*c)->SetReadDeadline(std::chrono::system_clock::now() + 10s);
    return c ? std::move(*c) : nullptr;
  }

  // Reads until end of stream, an error or the 10 s deadline, and returns what arrived.
  static std::string ReadToEnd(base::Conn& c) {
    c.SetReadDeadline(std::chrono::system_clock::now() + 10s);
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = c.Read(buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  // Waits (bounded) until the table of live splices has n entries.
  bool AwaitSplices(std::size_t n) {
    // Polls every 5 ms for up to 2000 rounds, about 10 s, because splices end asynchronously.
    for (int i = 0; i < 2000; ++i) {
      if (provider_->ActiveSplices() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Adoption must be reported as taken.
  std::shared_ptr<FakeFlow> Adopt(FakeFlow::Spec spec) {
    auto flow = std::make_shared<FakeFlow>(std::move(spec));
    EXPECT_TRUE(provider_->HandleNewFlow(flow));
    return flow;
  }

  std::unique_ptr<base::Listener> shim_;
};

// The preamble as the shim got it, with its "fd" taken out once checked: the descriptor it
// names must be the extension's (this process's) end of the shim connection.
std::string CheckedDescriptorOut(const std::string& text, const base::Conn& shim) {
  // The descriptor number differs from run to run, so it is checked and cut out to leave a fixed
  // text.
  const std::string key = ",\"fd\":";
  const std::size_t at = text.find(key);
  const std::size_t end = text.find("}\n", at);
  if (at == std::string::npos || end == std::string::npos) return text + " (no descriptor named)";
  const int fd = std::stoi(text.substr(at + key.size(), end - at - key.size()));
  // The shim connection's remote end is the extension's side; the socket found for that pair must
  // be what this process's descriptor fd refers to.
  auto ours = procinfo::ParseEndpoint(shim.RemoteAddr());
  auto theirs = procinfo::ParseEndpoint(shim.LocalAddr());
  auto sock = procinfo::LookupTcpSocket(*ours, *theirs);
  if (!sock || !procinfo::DescriptorIsSocket(::getpid(), fd, sock->inode)) return text + " (a wrong descriptor)";
  // Keeps the closing brace and newline, dropping only the descriptor field.
  return text.substr(0, at) + text.substr(end);
}

TEST_F(SpliceTest, PreambleFirstThenBothWaysUntilTheShimEnds) {
  // The pid and path come from the source app and end up in the preamble.
  auto flow = Adopt({.source = SourceApp{.pid = 812, .path = "/usr/bin/curl"}, .address = "192.0.2.1", .port = 443});
  auto app = flow->TakeApp();
  ASSERT_TRUE(app->Write("hello"));
  // The app closes its sending side before the shim has even been accepted.
  ASSERT_TRUE(app->CloseWrite());
  auto shim = AcceptShim();
  ASSERT_NE(shim, nullptr);
  // The app's end of stream reaches the shim while the shim's answer still reaches the app.
  EXPECT_EQ(CheckedDescriptorOut(ReadToEnd(*shim), *shim),
            "CORVANE/1 {\"dstIP\":\"192.0.2.1\",\"dstPort\":443,\"proto\":\"tcp\",\"pid\":812,"
            "\"path\":\"\\/usr\\/bin\\/curl\"}\nhello");
  ASSERT_TRUE(shim->Write("answer"));
  shim->Close();
  // The shim's answer and its close reach the app; then the splice leaves the table and the flow
  // is closed both ways without an error text.
  EXPECT_EQ(ReadToEnd(*app), "answer");
  ASSERT_TRUE(AwaitSplices(0));
  EXPECT_EQ(flow->Closes(), (std::vector<std::string>{"read", "write"}));
  EXPECT_TRUE(Logged("INF flow adopted: 192.0.2.1:443"));
  EXPECT_TRUE(Logged("INF shim connection preparing for 192.0.2.1:443"));
}

TEST_F(SpliceTest, TheShimClosingFirstEndsTheFlowWithoutError) {
  // No source app, only a host name: the preamble carries the host name and no pid or path.
  auto flow = Adopt({.hostname = "chat.ai.example", .address = "2001:db8::1", .port = 443});
  auto app = flow->TakeApp();
  auto shim = AcceptShim();
  char line[256];
  auto n = shim->Read(line);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(CheckedDescriptorOut(std::string(line, *n), *shim), "CORVANE/1 {\"dstIP\":\"2001:db8::1\",\"dstPort\":443,\"proto\":\"tcp\","
                                   "\"hostname\":\"chat.ai.example\"}\n");
  // The app is still writing when the shim closes; the app sees end of stream and the flow ends
  // with plain closes.
  ASSERT_TRUE(app->Write("still sending"));
  shim->Close();
  EXPECT_EQ(ReadToEnd(*app), "");
  ASSERT_TRUE(AwaitSplices(0));
  EXPECT_EQ(flow->Closes(), (std::vector<std::string>{"read", "write"}));
}

TEST_F(SpliceTest, ConcurrentFlowsEachHaveTheirEntry) {
  auto a = Adopt({.address = "192.0.2.1", .port = 443});
  auto b = Adopt({.address = "192.0.2.2", .port = 443});
  auto sa = AcceptShim();
  auto sb = AcceptShim();
  ASSERT_TRUE(sa && sb);
  // Each flow has its own splice entry while both shim connections are open.
  EXPECT_EQ(provider_->ActiveSplices(), 2u);
  sa->Close();
  sb->Close();
  EXPECT_TRUE(AwaitSplices(0));
}

TEST_F(SpliceTest, UnopenedAndOversizedFlows) {
  // An open error is only logged: the flow is not closed and no splice is kept.
  auto unopened = Adopt({.address = "192.0.2.1", .port = 443, .open_error = base::MakeError("no memory")});
  EXPECT_TRUE(Logged("ERR unable to open flow: no memory"));
  EXPECT_TRUE(unopened->Closes().empty());
  EXPECT_EQ(provider_->ActiveSplices(), 0u);

  // A 5001-character path makes the preamble 5080 bytes, over the 4096 cap, so the flow is closed
  // with that error and never opened.
  auto huge = Adopt({.source = SourceApp{.pid = 1, .path = "/" + std::string(5000, 'p')}, .address = "192.0.2.1",
                     .port = 443});
  EXPECT_TRUE(Logged("ERR unable to build preamble: preamble of 5080 bytes exceeds the 4096 byte cap"));
  EXPECT_EQ(huge->Closes(), (std::vector<std::string>{"read: preamble of 5080 bytes exceeds the 4096 byte cap",
                                                      "write: preamble of 5080 bytes exceeds the 4096 byte cap"}));
  EXPECT_FALSE(huge->Opened());
}

// Run in a death-test child, which may lose its threads for good: 0 when the flow was refused
// and the provider went on, else the step that failed.
int AdoptWithoutThreads(TransparentProxyProvider& provider) {
  // Codes: 2 when the shortage could not be started, 3 when the flow was not taken, 4 when a
  // splice was kept, 5 when the flow was not closed with a read error, 6 when the status did not
  // report steering.
  base::testing::ThreadShortage shortage;
  if (!shortage.Start()) return 2;
  auto flow = std::make_shared<FakeFlow>(FakeFlow::Spec{.address = "192.0.2.1", .port = 443});
  if (!provider.HandleNewFlow(flow)) return 3;
  if (provider.ActiveSplices() != 0) return 4;
  auto closes = flow->Closes();
  if (closes.size() != 2 || closes[0].rfind("read: ", 0) != 0) return 5;
  // The provider still answers.
  std::optional<std::string> status;
  provider.HandleAppMessage(R"({"op":"status"})", [&](std::optional<std::string> r) { status = r; });
  if (!status || status->find("\"steering\":true") == std::string::npos) return 6;
  return 0;
}

TEST_F(SpliceTest, AFlowWithoutAThreadIsRefusedAndTheProviderGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user with a thread limit";
  // The threadsafe death-test style runs the child through a fresh start of the test binary; _Exit
  // ends it with the helper's code without running destructors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(AdoptWithoutThreads(*provider_)), ::testing::ExitedWithCode(0), "");
}

TEST_F(SpliceTest, WaitingShimThatComesBackIsSplicedNormally) {
  // The port is kept so that a new listener can take it back.
  const uint16_t port = shim_->Port();
  shim_.reset();  // the shim is gone
  auto flow = Adopt({.address = "192.0.2.1", .port = 443});
  ASSERT_TRUE(clock_.AwaitPending(2));  // the waiting timer and the next try
  auto ln = base::ListenTcp(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(ln.has_value());
  shim_ = std::move(*ln);
  clock_.Advance(250ms);  // the next try reaches it
  auto shim = AcceptShim();
  ASSERT_NE(shim, nullptr);
  char buf[16];
  ASSERT_TRUE(shim->Read(buf).has_value());
  // Well past the waiting timeout, the configuration must still be in force, so reaching the shim
  // in time avoided an outage.
  clock_.Advance(10s);
  EXPECT_TRUE(provider_->CurrentConfig().has_value()) << "the waiting timer fired after the shim was reached";
  EXPECT_TRUE(Logged("ERR shim connection waiting for 192.0.2.1:443: "));
  EXPECT_FALSE(Logged("stuck waiting"));
  shim->Close();
  EXPECT_TRUE(AwaitSplices(0));
}

TEST_F(SpliceTest, AShimPortHeldByAnotherUserIsNotTheShim) {
  // A provider that expects the shim's end to belong to another user.
  provider_ = MakeProvider(::geteuid() + 1);
  ASSERT_TRUE(Configure(Config(shim_->Port(), {443})).ok);
  auto flow = Adopt({.address = "192.0.2.1", .port = 443});
  ASSERT_TRUE(AwaitSplices(0));
  ASSERT_EQ(flow->Closes().size(), 2u);
  // The close text names the user that actually owns the listener.
  EXPECT_NE(flow->Closes()[0].find(fmt::format("belongs to uid {}", ::geteuid())), std::string::npos)
      << flow->Closes()[0];
  EXPECT_TRUE(Logged("ERR shim connection failed for 192.0.2.1:443: the shim's end of "));
  // Counted as an outage: the rules went and a re-arm is scheduled. Waiting for the count also keeps
  // the splice's outage handling from outliving the fixture's fake tunnel.
  for (int i = 0; i < 2000 && provider_->ShimRetryCount() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(provider_->ShimRetryCount(), 1);
  EXPECT_FALSE(provider_->CurrentConfig().has_value());
  ASSERT_TRUE(tunnel_.Installed().has_value());
  EXPECT_TRUE(tunnel_.Installed()->included.empty());
}

TEST_F(SpliceTest, AShimThatStaysAwayClosesTheFlowAfterTwoSeconds) {
  shim_.reset();
  auto flow = Adopt({.address = "192.0.2.1", .port = 443});
  ASSERT_TRUE(clock_.AwaitPending(2));
  // One millisecond short of the waiting timeout the flow is still open; at the timeout it is
  // closed with the refusal and counted as an outage.
  clock_.Advance(kWaitingTimeoutInterval - 1ms);
  EXPECT_TRUE(flow->Closes().empty());
  clock_.Advance(1ms);
  ASSERT_TRUE(AwaitSplices(0));
  ASSERT_EQ(flow->Closes().size(), 2u);
  EXPECT_NE(flow->Closes()[0].find("connection refused"), std::string::npos) << flow->Closes()[0];
  EXPECT_TRUE(Logged("ERR shim connection stuck waiting for 192.0.2.1:443: "));
  EXPECT_TRUE(Logged(" — treating as unreachable"));
  EXPECT_EQ(provider_->ShimRetryCount(), 1);
}

TEST(FlowPreamble, FormatCapAndTheShimsReader) {
  FlowMetadata m{.dstIP = "93.184.216.34", .dstPort = 443, .pid = 812, .path = "/usr/bin/curl"};
  // The preamble is "CORVANE/1 ", a JSON object with '/' escaped, and a newline.
  auto line = m.Preamble();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "CORVANE/1 {\"dstIP\":\"93.184.216.34\",\"dstPort\":443,\"proto\":\"tcp\",\"pid\":812,"
                   "\"path\":\"\\/usr\\/bin\\/curl\"}\n");
  FlowMetadata bare{.dstIP = "2001:db8::5", .dstPort = 8443};
  // Fields that are not set are left out.
  EXPECT_EQ(*bare.Preamble(), "CORVANE/1 {\"dstIP\":\"2001:db8::5\",\"dstPort\":8443,\"proto\":\"tcp\"}\n");

  // Exactly the cap is sent and the shim's reader takes it; one byte more is refused.
  FlowMetadata big{.dstIP = "192.0.2.1", .dstPort = 443, .path = ""};
  // This is the size with an empty path; filling the path with that many one-byte characters lands
  // exactly on the cap.
  const std::size_t base_size = big.Preamble()->size();
  big.path = std::string(kPreambleCap - base_size, 'a');
  auto at_cap = big.Preamble();
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), 4096u);
  // The shim's reader is given the line without its newline.
  auto read = daemon::policy::macosdriver::ParsePreamble(std::string_view(*at_cap).substr(0, at_cap->size() - 1));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->Path, *big.path);
  big.path->push_back('/');  // escaped: two bytes more
  auto over = big.Preamble();
  ASSERT_FALSE(over.has_value());
  // 4096 plus the two bytes of the escaped slash gives 4098, which is refused.
  EXPECT_EQ(over.error().Message(), "preamble of 4098 bytes exceeds the 4096 byte cap");

  // Every field the reader knows arrives as written, escaping and all.
  FlowMetadata full{.dstIP = "192.0.2.1", .dstPort = 80, .hostname = "a/b", .pid = 7, .path = "/x/\"y\"\\z",
                    .signingID = "s/1"};
  // Every field round-trips through the reader, quotes, backslashes and slashes included; with no
  // descriptor field the reader reports -1.
  auto parsed = daemon::policy::macosdriver::ParsePreamble(full.Preamble()->substr(0, full.Preamble()->size() - 1));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->Hostname, "a/b");
  EXPECT_EQ(parsed->Path, "/x/\"y\"\\z");
  EXPECT_EQ(parsed->SigningID, "s/1");
  EXPECT_EQ(parsed->PID, 7);
  EXPECT_EQ(parsed->FD, -1);

  // The shim connection's descriptor goes last, where the reader finds it; a line at the cap
  // leaves without it.
  std::string with_fd = PreambleWithDescriptor(*full.Preamble(), 41);
  EXPECT_TRUE(with_fd.ends_with(",\"fd\":41}\n")) << with_fd;
  auto hinted = daemon::policy::macosdriver::ParsePreamble(std::string_view(with_fd).substr(0, with_fd.size() - 1));
  ASSERT_TRUE(hinted.has_value()) << hinted.error().Message();
  EXPECT_EQ(hinted->FD, 41);
  EXPECT_EQ(hinted->PID, 7);
  EXPECT_EQ(PreambleWithDescriptor(*at_cap, 41), *at_cap);
}

}  // namespace
}  // namespace corvane::extension
