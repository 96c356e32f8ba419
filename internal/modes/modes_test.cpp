/*
 * Checks which subscribers each kind of Set signals and how the token's "@usertoken:type" claim
 * decides proxy support. Pending drains a signal and returns whether one was queued. Each call
 * therefore also clears the signal for the next check.
 */
#include "internal/modes/modes.h"

#include <thread>

#include <gtest/gtest.h>

#include "ostrel/pkgs/token/identity_token.h"

namespace corvane::modes {
namespace {

bool Pending(base::Signal& s) { return s.Drain(); }

TEST(PauserTest, UserPauseSignalsEveryoneAndBypassOnlyTheAllSubscribers) {
  auto p = NewPauser();
  auto some = p->Subscribe();
  auto all = p->SubscribeAll();
  EXPECT_FALSE(p->Get());

  p->Set(true, false);
  EXPECT_TRUE(p->Get());
  EXPECT_TRUE(Pending(*some));
  EXPECT_TRUE(Pending(*all));

  // A bypass change reaches only the SubscribeAll signal, although Get reports the new state to
  // everyone.
  p->Set(true, true);
  EXPECT_TRUE(p->Get());
  EXPECT_FALSE(Pending(*some));
  EXPECT_TRUE(Pending(*all));

  // Setting the state it already has still signals.
  p->Set(false, false);
  p->Set(false, false);
  EXPECT_TRUE(Pending(*some));
  EXPECT_FALSE(Pending(*some)) << "two Sets before a read leave one signal";
  EXPECT_TRUE(Pending(*all));
  EXPECT_FALSE(p->Get());
}

TEST(PauserTest, WokenSubscriberReadsTheLatestState) {
  auto p = NewPauser();
  auto sub = p->Subscribe();
  std::atomic<bool> seen{false};
  // The thread waits on the signal. Set stores the state before notifying, so Get after the wake
  // must read true.
  std::thread t([&] {
    ASSERT_TRUE(sub->Wait(base::Context::Background()));
    seen = p->Get();
  });
  p->Set(true, false);
  t.join();
  EXPECT_TRUE(seen);
}

// Four threads set and subscribe at once while one subscriber never drains. The setters must not
// block on that full one-slot signal, and at the end exactly one signal is pending.
TEST(PauserTest, ConcurrentSettersNeverBlockOnSilentSubscribers) {
  auto p = NewPauser();
  auto silent = p->SubscribeAll();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 1000; ++k) {
        p->Set((k + i) % 2 == 0, k % 3 == 0);
        (void)p->Subscribe();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(Pending(*silent));
  EXPECT_FALSE(Pending(*silent));
}

// Claims are key=value texts. Only the first "@usertoken:type" counts, and the match ignores case.
// The last case expects an entry without "=" to make the claims unreadable, so the result is
// false.
TEST(TokenProxyTest, UserTokenTypeDecides) {
  struct Case {
    std::vector<std::string> identity;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"@usertoken:type=discovery"}, false},
      {{"@usertoken:type=DISCOVERY", "@org=acme"}, false},
      {{"@usertoken:type=Proxy"}, true},
      {{"@org=acme"}, true},
      {{}, true},
      {{"@usertoken:type=Proxy", "@usertoken:type=Discovery"}, true},
      {{"@usertoken:type=Discovery", "@usertoken:type=Proxy"}, false},
      {{"@usertoken:type=Discoveryx"}, true},
      {{"@org=acme", "noequalsign"}, false},
  };
  for (const auto& c : cases) {
    token::IdentityToken t;
    t.identity = c.identity;
    EXPECT_EQ(IsTokenProxySupported(&t), c.want) << ::testing::PrintToString(c.identity);
  }
  EXPECT_FALSE(IsTokenProxySupported(nullptr));
}

}  // namespace
}  // namespace corvane::modes
