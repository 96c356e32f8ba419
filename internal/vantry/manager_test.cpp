/*
 * Tests the manager against a local test gateway with a fake clock. The first test checks that the
 * first fetch is synchronous, that the refresh runs every 15 minutes, and that subscribers are
 * signalled. The second checks that a refresh outlasting its time limit keeps the old hosts and
 * still signals. The third checks that a start whose fetch keeps failing reports the first error
 * and leaves no record.
 */
#include "internal/vantry/manager.h"

#include <gtest/gtest.h>

#include "base/select.h"
#include "ipctransport/testutil.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::vantry {
namespace {

using namespace std::chrono_literals;
using ipctransport::testing::LogCapture;
using testgateway::Gateway;
using testgateway::Response;

// Waits up to ten seconds of real time, because the refresh runs on its own task even though the
// ticker follows the fake clock; returns false on timeout.
bool AwaitSignal(base::Signal& s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::CancelOnExit guard(cancel);
  return s.Wait(ctx).has_value();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = Gateway::Start();
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    gw_ = std::move(*g);
    gw_->SetDocument(testgateway::kDocPlatformInfo, R"({"API":"https://api.test","hosts":["a.test"]})");
    opts_.clock = &clock_;
    // Short retry pauses keep the failing-start test fast.
    opts_.retry.pause = 1ms;
  }
  std::unique_ptr<Gateway> gw_;
  base::FakeClock clock_;
  ManagerOptions opts_;
};

TEST_F(ManagerTest, RefreshesEveryFifteenMinutesAndSignalsSubscribers) {
  auto m = NewInfoManager(gw_->URL(), gw_->Client(), "/acme/eu", "corp", opts_);
  EXPECT_EQ(m->Info(), nullptr);
  auto sub = m->Subscribe();
  auto idle = m->Subscribe();  // never read
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  ASSERT_TRUE(m->Start(ctx).has_value());
  auto first = m->Info();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->hosts, std::vector<std::string>{"a.test"});
  EXPECT_FALSE(sub->Drain()) << "the first fetch signals nobody";
  auto reqs = gw_->RequestsFor("GET", "/_pellory/platform.info");
  ASSERT_EQ(reqs.size(), 1u);
  // The namespace and pac name reach the gateway as query parameters, and the namespace appears in
  // escaped form.
  EXPECT_EQ(reqs[0].query, "namespace=%252Facme%252Feu&pacname=corp");

  gw_->SetDocument(testgateway::kDocPlatformInfo, R"({"hosts":["b.test"],"excludedHosts":["x.test"]})");
  // 14 minutes is short of the 15 minute default period, so no refresh has run yet.
  clock_.Advance(14min);
  EXPECT_FALSE(sub->Drain());
  clock_.Advance(1min);
  // The final minute reaches the period, the ticker fires, and Refresh fetches the b.test
  // document.
  ASSERT_TRUE(AwaitSignal(*sub));
  auto second = m->Info();
  EXPECT_EQ(second->hosts, std::vector<std::string>{"b.test"});
  EXPECT_EQ(first->hosts, std::vector<std::string>{"a.test"}) << "a record once handed out never changes";

  // Another full period gives a second refresh, which sends a second signal to both subscribers.
  clock_.Advance(15min);
  ASSERT_TRUE(AwaitSignal(*sub));
  EXPECT_TRUE(idle->Drain()) << "an unread subscriber holds one signal";
  EXPECT_FALSE(idle->Drain());
}

TEST_F(ManagerTest, SlowRefreshKeepsTheOldHostsAndStillSignals) {
  LogCapture logs;
  // 100 ms against the 3 s response delay set below forces the refresh to time out.
  opts_.refresh_limit = 100ms;
  auto m = NewInfoManager(gw_->URL(), gw_->Client(), "/acme", "", opts_);
  auto sub = m->Subscribe();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  ASSERT_TRUE(m->Start(ctx).has_value());
  Response slow = Response::Json(R"({"hosts":["late.test"]})");
  slow.delay = 3s;
  gw_->Script("GET", "/_pellory/platform.info", {slow});
  clock_.Advance(15min);
  ASSERT_TRUE(AwaitSignal(*sub));
  // The timed-out refresh left the first record in place.
  EXPECT_EQ(m->Info()->hosts, std::vector<std::string>{"a.test"});
  EXPECT_TRUE(logs.Has("Unable to update managed hosts. Will retry later"));
  EXPECT_TRUE(logs.Has("context deadline exceeded"));
}

TEST_F(ManagerTest, FailedStartStartsNoRefresh) {
  // Every response is a 500, so the first fetch fails on each try; only the first error's body,
  // "a", appears in the message.
  gw_->Script("GET", "/_pellory/platform.info",
              {Response::Status(500, "a"), Response::Status(500, "b"), Response::Status(500, "c"), Response::Status(500, "d")});
  auto m = NewInfoManager(gw_->URL(), gw_->Client(), "/acme", "", opts_);
  auto st = m->Start(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to retrieve the initial list of managed hosts: unable to retrieve vantry "
                                  "platform info: invalid status code from " +
                                      gw_->URL() + "/_pellory/platform.info. must be 200, got 500: a");
  // A failed start stores nothing.
  EXPECT_EQ(m->Info(), nullptr);
}

}  // namespace
}  // namespace corvane::vantry
