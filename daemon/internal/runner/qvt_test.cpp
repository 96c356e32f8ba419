#include <sys/stat.h>

#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/internal/runner/fixtures_test.h"
#include "daemon/internal/runner/runner.h"
#include "pellib/login/keyring.h"
#include "platform/keychain/keychain.h"
#include "tests/fixtures/registry/registry.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Token;

constexpr const char* kClaims =
    R"({"iss":"https://issuer.example","ten":42,"profile":{"kind":"endpoint","realm":"realm-a","region":"eu"}})";

// A session whose token came through the registration service, against the test gateway
// playing the gateway and the service.
class QvtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = testgateway::Gateway::Start();
    ASSERT_TRUE(g.has_value());
    gw_ = std::move(*g);
    opts_.update_interval_ms = 60000;
    testregistry::Install(*gw_, opts_);
    gw_->SetDocument(testgateway::kDocDiscovery, json{{"url", gw_->URL()}, {"port", 0}}.dump());
    login::SetKeychain(keychain_);
    const std::string install = (dirs_.Root() / "install.json").string();
    std::ofstream(install) << testregistry::InstallationFile(gw_->URL() + opts_.base_path,
                                                             testregistry::UnsignedJWT(kClaims));
    ::chmod(install.c_str(), 0600);
    Settings s;
    s.tls.ca_pem = gw_->CAPem();
    s.tls.system_roots = false;
    s.machine_id = "machine-9";
    Options o;
    o.clock = &clock_;
    o.config.retry.tries = 1;
    runner_ = testing::MakeRunner(s, o, gw_->URL(), install);
    auto [tok, text] = Token({"@usertoken:name=QVT-Light-Discovery", "@origin=qvt"}, {{"iss", gw_->URL()}});
    ipc::UserInfo u;
    u.uid = "501";
    u.username = "alice";
    u.mode = "Discovery";
    u.token = text;
    runner_->SetActiveInfo(u, tok);
  }
  void TearDown() override { login::SetKeychain(nullptr); }

  std::size_t Registrations() { return gw_->RequestsFor("POST", opts_.base_path + "/instances").size(); }
  std::size_t Heartbeats() {
    return gw_->RequestsFor("POST", opts_.base_path + "/instances/" + opts_.instance_id + "/heartbeats").size();
  }

  testing::TempFolders dirs_;
  base::FakeClock clock_;
  testregistry::Options opts_;
  std::unique_ptr<testgateway::Gateway> gw_;
  std::shared_ptr<keychain::FakeKeychain> keychain_ = std::make_shared<keychain::FakeKeychain>();
  std::unique_ptr<Runner> runner_;
};

// The first session registers and keeps the registration; the next one restores it with a
// heartbeat instead of registering again; the heartbeat task then renews it on the service's
// own period.
// The service's update interval comes in milliseconds; one past what the clock can hold in
// nanoseconds is held at the clock's end, not wrapped into a negative period.
TEST_F(QvtTest, AnUpdateIntervalBeyondTheClocksRangeIsHeldAtItsEnd) {
  for (int64_t ms : {std::numeric_limits<int64_t>::max(), int64_t{9223372036855}}) {
    opts_.update_interval_ms = ms;
    testregistry::Install(*gw_, opts_);
    auto cfg = runner_->RunQvtAuthentication(base::Context::Background());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(runner_->QvtHeartbeatInterval(), base::Duration::max()) << ms;
  }
}

// A service that fails is asked again after its back-off, on the daemon's clock, until it
// registers the agent; a local failure (no installation file) ends at once without a request.
TEST_F(QvtTest, RetriesTheServiceUntilItAnswersButNotALocalFailure) {
  gw_->Script("POST", opts_.base_path + "/instances",
              {testgateway::Response::Status(503, "busy"), testgateway::Response::Status(502, "down")});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::CancelOnExit guard(cancel);
  auto result = std::async(std::launch::async, [&, c = ctx] { return runner_->RunQvtAuthentication(c); });
  while (result.wait_for(0s) != std::future_status::ready) {
    if (clock_.AwaitPending(1, 50ms)) clock_.Advance(24h);
  }
  auto cfg = result.get();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(Registrations(), 3u);

  Settings s;
  s.tls.ca_pem = gw_->CAPem();
  s.machine_id = "machine-10";
  Options o;
  o.clock = &clock_;
  auto local = testing::MakeRunner(s, o, gw_->URL(), (dirs_.Root() / "missing.json").string());
  local->SetActiveAuth(runner_->GetActiveAuth().token, runner_->GetActiveAuth().token_string);
  auto failed = local->RunQvtAuthentication(ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(ctx.Done()) << "it waited: " << failed.error().Message();
  EXPECT_EQ(Registrations(), 3u) << "a local failure is not retried against the service";
}

TEST_F(QvtTest, RegistersOnceThenRestoresAndKeepsAHeartbeat) {
  ASSERT_TRUE(runner_->GetActiveAuth().qvt_authed);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  auto cfg = runner_->RunQvtAuthentication(ctx);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE((*cfg)->agent.has_value());
  EXPECT_EQ((*cfg)->proxy_url, gw_->URL());
  EXPECT_EQ(Registrations(), 1u);
  EXPECT_EQ(Heartbeats(), 0u);
  EXPECT_EQ(runner_->QvtHeartbeatInterval(), 60s) << "the service's update interval";
  ASSERT_TRUE(runner_->GetActiveAuth().qvt.has_value());

  cfg = runner_->RunQvtAuthentication(ctx);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(Registrations(), 1u) << "the stored registration is restored";
  EXPECT_EQ(Heartbeats(), 1u);
  auto beat = gw_->RequestsFor("POST", opts_.base_path + "/instances/" + opts_.instance_id + "/heartbeats");
  EXPECT_EQ(beat.back().Header("Authorization"), "Bearer " + opts_.heartbeat_token);

  ASSERT_TRUE(runner_->ApplyConfig(ctx, *cfg, nullptr).has_value());
  std::thread heartbeat([&, c = ctx] { runner_->RunQvtHeartbeat(c, nullptr); });
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(59s);
  EXPECT_EQ(Heartbeats(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(Heartbeats(), 2u);
  cancel();
  heartbeat.join();
}

}  // namespace
}  // namespace corvane::daemon::runner
