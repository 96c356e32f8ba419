/*
 * Tests the pinger against a local test gateway with a fake clock, a fixed 7 s delay and a
 * configuration the test can change or withdraw. The tests check the body and headers of each
 * ping, the timing of the first, periodic and final Stopped pings, and the interval fallbacks and
 * clamping. They also cover pause and resume handling, SetStatus deduplication, fetching a new
 * token on each retry, and the final ping when the session ends during a retry pause.
 */
#include "internal/vantry/pinger.h"

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/select.h"
#include "base/timetext.h"
#include "ipctransport/testutil.h"
#include "pkgs/version/version.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::vantry {
namespace {

using namespace std::chrono_literals;
using ipctransport::testing::LogCapture;
using testgateway::Gateway;
using testgateway::Response;

// The session's configuration as the test sets it; an empty interval means "unavailable".
struct Config {
  std::mutex mu;
  // Starts at 6h; nullopt makes Func fail as if no configuration were running.
  std::optional<std::string> interval = "6h";
  void Set(std::optional<std::string> i) {
    std::lock_guard lock(mu);
    interval = std::move(i);
  }
  ConfigFunc Func() {
    return [this]() -> base::Result<backend::AgentConfig> {
      std::lock_guard lock(mu);
      if (!interval) return base::Fail("no running config set");
      backend::AgentConfig c = backend::NewAgentConfig();
      c.PingInterval = *interval;
      c.ManagedCADisabled = true;
      // Headers and basic auth are filled in so the tests can check that they never reach a ping
      // body.
      c.TunnelProxyHeaders = std::map<std::string, std::string>{{"x-secret", "s"}};
      backend::TunnelProxyAuth auth;
      auth.Basic = backend::TunnelProxyAuthBasic{};
      auth.Basic->Password = "hunter2";
      c.TunnelProxyAuth = auth;
      return c;
    };
  }
};

class PingerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = Gateway::Start();
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    gw_ = std::move(*g);
    opts_.clock = &clock_;
    opts_.retry.pause = 1ms;
    // A fixed delay makes each gap between pings exactly the interval plus 7 s.
    opts_.delay = 7s;
  }
  std::unique_ptr<Pinger> Make(modes::Pauser* pauser = nullptr, TokenFunc token = {}) {
    // The default token gives the header "Bearer tok".
    if (!token) token = [] { return std::string("tok"); };
    return std::make_unique<Pinger>(gw_->URL(), "alice", "host1", token, gw_->Client(), config_.Func(), pauser, opts_);
  }
  // The next published result.
  PingInfo Next(Pinger& p) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::CancelOnExit guard(cancel);
    // Select returns 0 for the notify case; 1 would mean ten real seconds passed with no result.
    EXPECT_EQ(base::Select(base::RecvCase(p.Notif.Notify()), base::DoneCase(ctx)), 0u);
    return p.Notif.Get().first;
  }
  std::vector<nlohmann::json> Pings() {
    std::vector<nlohmann::json> out;
    for (const auto& r : gw_->RequestsFor("POST", "/_pellory/agentping")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  base::Clock::TimePoint PingTime(const nlohmann::json& j) {
    // Ping times come from the fake clock, so a gap between pings equals the scheduled wait.
    return base::ParseRFC3339(j["ping"].get<std::string>())->ToTimePoint();
  }

  std::unique_ptr<Gateway> gw_;
  base::FakeClock clock_;
  PingerOptions opts_;
  Config config_;
};

TEST_F(PingerTest, PingsAtOnceEveryIntervalAndStoppedAtTheEnd) {
  auto p = Make();
  auto [session, end] = base::WithCancel(base::Context::Background());
  // The fake clock has not moved since construction, so t0 equals the pinger's start time.
  const auto t0 = clock_.Now();
  p->Start(session);
  PingInfo first = Next(*p);
  EXPECT_EQ(first.status, "Alive");
  EXPECT_FALSE(first.err.has_value());

  auto reqs = gw_->RequestsFor("POST", "/_pellory/agentping");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Pellory-Discovery-User"), "alice");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  auto j = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(j["status"], "Alive");
  EXPECT_EQ(j["hostname"], "host1");
  EXPECT_EQ(j["currentVersion"], version::Short());
  // The test configuration disables the managed CA and leaves system proxy management enabled.
  EXPECT_EQ(j["managedCAState"], false);
  EXPECT_EQ(j["systemProxyManagementState"], true);
  EXPECT_EQ(j["managedInterfaces"], nlohmann::json::array());
  EXPECT_TRUE(j["principal"].is_object());
  EXPECT_EQ(j["agentConfig"]["pingInterval"], "6h");
  for (const char* removed : {"tunnelProxyAuth", "tunnelProxyHeaders", "scanInstalledApps"}) {
    // Each field BuildAgent resets is absent or null in the JSON.
    EXPECT_TRUE(j["agentConfig"].value(removed, nlohmann::json()).is_null()) << removed;
  }
  EXPECT_EQ(reqs[0].body.find("hunter2"), std::string::npos);
  EXPECT_EQ(*base::ParseRFC3339(j["start"].get<std::string>()), t0);

  // Waits until Loop has armed its timer, so the advance below fires it instead of running before
  // the timer exists.
  ASSERT_TRUE(clock_.AwaitPending(1));
  ASSERT_TRUE(clock_.AdvanceToNext());
  EXPECT_EQ(Next(*p).status, "Alive");
  auto pings = Pings();
  ASSERT_EQ(pings.size(), 2u);
  // 6h configured plus the 7 s delay.
  EXPECT_EQ(PingTime(pings[1]) - PingTime(pings[0]), 6h + 7s);

  end();
  // StopCtx ends only after the Stopped result is published, so Get reads it.
  p->StopCtx().Wait();
  PingInfo last = p->Notif.Get().first;
  EXPECT_EQ(last.status, "Stopped");
  EXPECT_FALSE(last.err.has_value());
  pings = Pings();
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[2]["status"], "Stopped");
}

TEST_F(PingerTest, IntervalFollowsTheConfigurationAndFallsBackToTheFirst) {
  LogCapture logs;
  // With no configuration at start, Loop's first interval becomes the 10 minute fallback.
  config_.Set(std::nullopt);
  auto p = Make();
  auto [session, end] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(end);
  p->Start(session);
  Next(*p);
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_TRUE(logs.Has("Unable to get config; no change to interval interval=10m0s"));
  // Changed after the wait was armed, so 1h applies only to the wait that follows the next ping.
  config_.Set("1h");
  // The wait armed while the configuration was missing is the 10 min fallback.
  ASSERT_TRUE(clock_.AdvanceToNext());
  Next(*p);
  ASSERT_TRUE(clock_.AwaitPending(1));
  config_.Set(std::nullopt);
  ASSERT_TRUE(clock_.AdvanceToNext());
  Next(*p);
  ASSERT_TRUE(clock_.AwaitPending(1));
  // Set before the advance, so the wait computed after the fourth ping reads it and logs the parse
  // warning; the fourth gap itself comes from the missing configuration.
  config_.Set("bogus");
  ASSERT_TRUE(clock_.AdvanceToNext());
  Next(*p);
  ASSERT_TRUE(clock_.AwaitPending(1));
  auto pings = Pings();
  ASSERT_EQ(pings.size(), 4u);
  EXPECT_EQ(PingTime(pings[1]) - PingTime(pings[0]), 10min + 7s);
  EXPECT_EQ(PingTime(pings[2]) - PingTime(pings[1]), 1h + 7s);
  EXPECT_EQ(PingTime(pings[3]) - PingTime(pings[2]), 10min + 7s) << "back to the first interval, not the last";
  EXPECT_TRUE(logs.Has("Unable to parse ping interval; no change to interval interval=10m0s"));
}

// The longest interval a duration text can hold, plus the per-process delay, must still be a
// wait in the future: a wrapped sum would make the pinger ping without pause.
TEST_F(PingerTest, LongestConfiguredIntervalStillWaits) {
  // Clamped to kMaxPingInterval before the 7 s delay is added.
  config_.Set("2562047h47m16.854775807s");
  auto p = Make();
  auto [session, end] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(end);
  p->Start(session);
  Next(*p);
  ASSERT_TRUE(clock_.AwaitPending(1));
  ASSERT_TRUE(clock_.AdvanceToNext());
  Next(*p);
  auto pings = Pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(PingTime(pings[1]) - PingTime(pings[0]), kMaxPingInterval + 7s);
}

TEST(GetIntervalTest, Values) {
  auto cfg = [](std::string interval) {
    return [interval]() -> base::Result<backend::AgentConfig> {
      backend::AgentConfig c = backend::NewAgentConfig();
      c.PingInterval = interval;
      return c;
    };
  };
  // 1h30m parses to 90 minutes.
  EXPECT_EQ(GetInterval(cfg("1h30m"), 10min), 90min);
  EXPECT_EQ(GetInterval(cfg("x"), 10min), 10min);
  EXPECT_EQ(GetInterval(cfg("0s"), 10min), kMinPingInterval) << "no interval of zero";
  EXPECT_EQ(GetInterval(cfg("-5m"), 10min), kMinPingInterval);
  EXPECT_EQ(GetInterval(cfg("2562047h47m16.854775807s"), 10min), kMaxPingInterval) << "room left for the delay";
  EXPECT_EQ(GetInterval([]() -> base::Result<backend::AgentConfig> { return backend::NewAgentConfig(); }, 10min), 6h)
      << "the built-in default";
  auto d = PingDelay();
  // Drawn once per process, so two calls agree.
  EXPECT_EQ(d, PingDelay());
  EXPECT_GE(d, 0s);
  EXPECT_LE(d, 59s);
  EXPECT_EQ(d % 1s, 0s);
}

TEST_F(PingerTest, PauseAndResumePingAtOnceButBypassDoesNot) {
  modes::Pauser pauser;
  auto p = Make(&pauser);
  auto [session, end] = base::WithCancel(base::Context::Background());
  p->Start(session);
  EXPECT_EQ(Next(*p).status, "Alive");
  // A message added while Alive costs one ping, the second.
  ASSERT_TRUE(p->SetStatus(base::Context::Background(), "Alive", "with a note").has_value());
  pauser.Set(true, false);
  // The pause signal wakes PauseLoop, and BuildAgent turns Alive into Paused with the message
  // kept.
  EXPECT_EQ(Next(*p).status, "Paused");
  pauser.Set(false, false);
  // Resuming also pings, with status Alive and the message cleared.
  EXPECT_EQ(Next(*p).status, "Alive");
  auto pings = Pings();
  ASSERT_EQ(pings.size(), 4u);
  EXPECT_EQ(pings[2]["statusMessage"], "with a note") << "the message stays while paused";
  EXPECT_EQ(pings[3]["statusMessage"], "") << "resuming clears it";

  // The automatic bypass sends nothing by itself; the next ping reports it.
  pauser.Set(true, true);
  ASSERT_TRUE(clock_.AwaitPending(1));
  ASSERT_TRUE(clock_.AdvanceToNext());
  // The timer's ping reads the pauser's state and reports Paused.
  EXPECT_EQ(Next(*p).status, "Paused");
  ASSERT_TRUE(p->SetStatus(base::Context::Background(), "Error", "health check failed").has_value());
  EXPECT_EQ(Pings().back()["status"], "Error") << "an error is never turned into a pause";
  // Start, note, pause, resume, timer and Error make six pings.
  EXPECT_EQ(Pings().size(), 6u);
  end();
  p->StopCtx().Wait();
}

TEST_F(PingerTest, SetStatusPingsOnlyOnChange) {
  auto p = Make();
  // No Start: SetStatus pings from the caller's task alone.
  ASSERT_TRUE(p->SetStatus(base::Context::Background(), "Error", "pac failed").has_value());
  ASSERT_TRUE(p->SetStatus(base::Context::Background(), "Error", "pac failed").has_value());
  // The repeated identical pair sent nothing.
  ASSERT_EQ(Pings().size(), 1u);
  ASSERT_TRUE(p->SetStatus(base::Context::Background(), "Alive", "").has_value());
  EXPECT_EQ(Pings().size(), 2u);
}

TEST_F(PingerTest, RetriesAskForTheTokenAgainAndRejectionIsPublished) {
  std::atomic<int> n{0};
  auto p = Make(nullptr, [&] { return "t" + std::to_string(++n); });
  // One scripted 502 and then a success, so Send returns OK after two tries.
  gw_->Script("POST", "/_pellory/agentping", {Response::Status(502, "busy")});
  ASSERT_TRUE(p->Send(base::Context::Background()).has_value());
  auto reqs = gw_->RequestsFor("POST", "/_pellory/agentping");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t1");
  // The token function is called again for each try.
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t2");

  gw_->ClearRequests();
  gw_->Script("POST", "/_pellory/agentping", {Response::Status(401, "expired")});
  auto [session, end] = base::WithCancel(base::Context::Background());
  p->Start(session);
  PingInfo info = Next(*p);
  ASSERT_TRUE(info.err.has_value());
  // A 401 reaches the published result as ErrUnauthorized.
  EXPECT_TRUE(base::Is(*info.err, ErrUnauthorized()));
  EXPECT_EQ(gw_->Requests().size(), 1u) << "a rejected token ends the tries at once";
  end();
  p->StopCtx().Wait();
}

TEST_F(PingerTest, SessionEndingDuringRetriesStillSendsStopped) {
  LogCapture logs;
  opts_.retry.pause = 1h;  // the pause ends only with the session
  auto p = Make();
  gw_->Script("POST", "/_pellory/agentping", {Response::Status(500, "down")});
  auto [session, end] = base::WithCancel(base::Context::Background());
  p->Start(session);
  // Waits in real time for the retry warning, so the first ping is in its hour-long pause when the
  // session ends.
  ASSERT_TRUE(logs.Has("Unable to communicate with vantry for ping. Retrying", 10s));
  end();
  // The ended session cuts the pause short, and the Stopped ping goes out under stop_ctx_, which
  // is still live.
  p->StopCtx().Wait();
  EXPECT_EQ(p->Notif.Get().first.status, "Stopped");
  EXPECT_EQ(Pings().back()["status"], "Stopped");
  // The first ping's failure is logged with PingAndPublish's message.
  EXPECT_TRUE(logs.Has("Unable to send ping to backend"));
  EXPECT_TRUE(logs.Has("Sent stop ping to backend"));
}

}  // namespace
}  // namespace corvane::vantry
