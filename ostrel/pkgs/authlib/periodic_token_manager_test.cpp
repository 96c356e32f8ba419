/*
 * Tests the renewal loop on a fake clock. Harness runs Run on its own thread. Tick waits until the
 * loop waits on its timer and then advances one check interval. Take receives the next token
 * within 10 s of real time. Log calls arrive from the loop's thread, so they go into a list
 * guarded by a mutex.
 */
#include "ostrel/pkgs/authlib/periodic_token_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::authlib {
namespace {

using namespace std::chrono_literals;

// Drives a manager on a fake clock, one 60 s check at a time.
class Harness {
 public:
  // manager_ is declared after clock_, so the clock it is given is already constructed.
  Harness(TokenIssuerFunc issuer, base::Duration validity)
      : manager_(std::move(issuer), validity, &clock_,
                 [this](std::string_view msg, const base::Error& err) {
                   std::lock_guard lock(mu_);
                   logs_.push_back(std::string(msg) + ": " + err.Message());
                 }),
        start_(clock_.Now()) {
    // ctx_ receives the cancellable context before the thread starts, so the thread only ever
    // reads the final value.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      manager_.Run(ctx_, out_);
      done_ = true;
    });
  }
  // Cancelling first makes Run return from its timer or send wait; the join keeps the members
  // alive until it does.
  ~Harness() {
    cancel_();
    thread_.join();
  }
  // One check: waits until the manager waits on its timer, then moves 60 s on.
  void Tick() {
    // Waiting for the pending timer before advancing keeps an advance from landing before the loop
    // arms its timer.
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(kCheckInterval);
  }
  std::optional<std::string> Take() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::CancelOnExit guard(cancel);
    // Yields no value when no token arrives within the limit.
    auto v = out_.Recv(ctx);
    if (!v) return std::nullopt;
    return *v;
  }
  base::Duration Elapsed() { return clock_.Now() - start_; }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  base::FakeClock clock_;
  base::CancelFunc cancel_;
  std::atomic<bool> done_{false};

 private:
  PeriodicTokenManager manager_;
  base::Clock::TimePoint start_;
  base::Context ctx_ = base::Context::Background();
  base::Chan<std::string> out_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST(PeriodicTokenManager, RenewsAtHalfValidityThenHalfAfterEachRenewal) {
  std::vector<base::Duration> calls;
  std::mutex mu;
  // The issuer reads the elapsed time through hp, which is set before any tick can make it call.
  Harness* hp = nullptr;
  Harness h(
      [&](const base::Context&, base::Duration validity) -> base::Result<std::string> {
        EXPECT_EQ(validity, 2h);
        std::lock_guard lock(mu);
        calls.push_back(hp->Elapsed());
        return "token-" + std::to_string(calls.size());
      },
      2h);
  hp = &h;
  // 59 checks are 59 minutes, short of the 60-minute half of 2h.
  for (int i = 0; i < 59; ++i) h.Tick();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(calls.empty());
  }
  h.Tick();  // 60 min: due
  EXPECT_EQ(h.Take(), "token-1");
  // Sixty more checks reach 120 minutes, half a validity after the first renewal.
  for (int i = 0; i < 60; ++i) h.Tick();
  EXPECT_EQ(h.Take(), "token-2");
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<base::Duration>{60min, 120min}));
}

TEST(PeriodicTokenManager, ZeroValidityRenewsAtEveryCheck) {
  std::atomic<int> n{0};
  // Zero validity makes every check due.
  Harness h([&](const base::Context&, base::Duration) -> base::Result<std::string> { return std::to_string(++n); }, 0s);
  for (int i = 1; i <= 3; ++i) {
    h.Tick();
    EXPECT_EQ(h.Take(), std::to_string(i));
  }
}

TEST(PeriodicTokenManager, FailingIssuerIsRetriedAtEachCheckAndLoggedOnce) {
  std::atomic<int> n{0};
  Harness h(
      [&](const base::Context&, base::Duration) -> base::Result<std::string> {
        if (++n < 3) return base::Fail("platform down");
        return std::string("fresh");
      },
      -1s);
  for (std::size_t i = 1; i <= 2; ++i) {
    h.Tick();
    // The failure is logged after the call's time limit is released; only then is the
    // next check's timer the one pending.
    for (int w = 0; w < 5000 && h.Logs().size() < i; ++w) std::this_thread::sleep_for(1ms);
  }
  h.Tick();
  EXPECT_EQ(h.Take(), "fresh");
  // Each failure costs exactly one issuer call and one log line.
  EXPECT_EQ(n.load(), 3);
  EXPECT_EQ(h.Logs(), (std::vector<std::string>{"Unable to renew token: platform down",
                                                "Unable to renew token: platform down"}));
}

TEST(PeriodicTokenManager, IssuerContextEndsAfterTenSeconds) {
  std::atomic<bool> ended{false};
  std::atomic<bool> waiting{false};
  Harness h(
      [&](const base::Context& ctx, base::Duration) -> base::Result<std::string> {
        // The issuer blocks on its own context, which only the 10 s timeout can end.
        waiting = true;
        ctx.Wait();
        ended = true;
        return base::Fail(*ctx.Err());
      },
      0s);
  h.Tick();
  for (int i = 0; i < 1000 && !waiting; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waiting);
  // Nine fake seconds leave the call waiting; the tenth ends it with a deadline error, which is
  // then logged.
  h.clock_.Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended);
  h.clock_.Advance(1s);
  for (int i = 0; i < 1000 && h.Logs().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended);
  EXPECT_EQ(h.Logs(), std::vector<std::string>{"Unable to renew token: context deadline exceeded"});
}

TEST(PeriodicTokenManager, CancelWhileWaitingEndsWithoutIssuing) {
  std::atomic<int> n{0};
  Harness h([&](const base::Context&, base::Duration) -> base::Result<std::string> { ++n; return std::string("x"); }, 0s);
  // Cancelling while the first timer is pending ends Run without ever calling the issuer.
  ASSERT_TRUE(h.clock_.AwaitPending(1));
  h.cancel_();
  for (int i = 0; i < 1000 && !h.done_; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(h.done_);
  EXPECT_EQ(n.load(), 0);
}

TEST(PeriodicTokenManager, OwnerThatStopsReadingDoesNotBlockForever) {
  Harness h([&](const base::Context&, base::Duration) -> base::Result<std::string> { return std::string("x"); }, 0s);
  // Send also waits on ctx, so cancelling frees a token that nobody takes.
  h.Tick();  // the token waits in the hand-over; nobody takes it
  std::this_thread::sleep_for(10ms);
  h.cancel_();
  for (int i = 0; i < 1000 && !h.done_; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(h.done_);
}

}  // namespace
}  // namespace corvane::authlib
