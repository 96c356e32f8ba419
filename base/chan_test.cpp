/*
 * Drives the queues, Select and the clock types across real threads: unbuffered hand-over and its
 * cancellation, buffered capacity with close-then-drain, context-woken receives, drop counting,
 * signal coalescing, Select across many producers, and timers, tickers and sleeps on a fake and on
 * the system clock. Where a second task is involved, short real sleeps give it time to block
 * before the main thread acts, and joins come before the final checks.
 */
#include "base/chan.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/select.h"
#include "base/task.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  // An unbuffered TrySend succeeds only when more receivers are subscribed than senders are
  // queued; here both counts are zero.
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver is waiting";
  std::atomic<bool> sent{false};
  Task sender = Task::Start([&] {
    ASSERT_TRUE(ch.Send(Context::Background(), 42).has_value());
    sent = true;
  });
  // The sender has queued its value but returns only once a receiver takes it, so sent must still
  // be false after the pause.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  auto v = ch.Recv(Context::Background());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);
  sender.Join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, UnbufferedSendCancelledIsNotDelivered) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Task sender = Task::Start([&, c = ctx] {
    auto r = ch.Send(c, 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  });
  std::this_thread::sleep_for(10ms);
  cancel();
  sender.Join();
  // A cancelled Send removes its own pending entry, so nothing is left behind for a later
  // receiver.
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(ChanTest, BufferedBlocksWhenFullAndCloseDrains) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // Two values fill capacity 2, so the third is refused without blocking.
  EXPECT_FALSE(ch.TrySend(3));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // The buffer stays full, so Send waits until the 20ms deadline ends the context.
  auto r = ch.Send(ctx, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
  ch.Close();
  // After Close, Send fails at once, yet both buffered values can still be received; only the
  // third Recv, on a closed and empty queue, gets ErrClosed.
  EXPECT_FALSE(ch.Send(Context::Background(), 4).has_value());
  EXPECT_EQ(*ch.Recv(Context::Background()), 1);
  EXPECT_EQ(*ch.Recv(Context::Background()), 2);
  auto end = ch.Recv(Context::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrClosed()));
}

TEST(ChanTest, RecvWokenByCancel) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Task t = Task::Start([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  // Recv registers its waiter with the context, so the cancel from the other task wakes it.
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(ChanTest, DropQueueCountsDrops) {
  DropQueue<int> q(3);
  for (int i = 0; i < 10; ++i) q.Offer(i);
  // Values 0, 1 and 2 fill capacity 3; the offers of 3 through 9 are refused, seven drops.
  EXPECT_EQ(q.Dropped(), 7u);
  EXPECT_EQ(*q.Recv(Context::Background()), 0);
  // Receiving 0 frees one slot, so this offer fits.
  EXPECT_TRUE(q.Offer(10));
}

TEST(ChanTest, SignalCoalesces) {
  Signal s;
  s.Notify();
  s.Notify();
  // The slot holds one notification, so the second Notify is refused; one Wait consumes it and
  // Drain finds nothing.
  EXPECT_TRUE(s.Wait(Context::Background()).has_value());
  EXPECT_FALSE(s.Drain());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  // Nothing is pending, so the wait lasts until the 10ms timeout ends the context.
  EXPECT_FALSE(s.Wait(ctx).has_value());
}

// Many producers into one unbuffered queue, one consumer selecting between it, a signal and
// the context: every value arrives exactly once and nothing is lost or duplicated.
TEST(ChanTest, SelectManyProducersNoLossNoDuplicates) {
  Chan<int> ch;
  Signal sig;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Producer p sends p*500 to p*500+499, so the values 0 to 3999 are all distinct and the set
  // reaches 4000 only if each arrives.
  constexpr int kProducers = 8, kEach = 500;
  std::vector<Task> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(Task::Start([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(ch.Send(Context::Background(), p * kEach + i).has_value());
        if (i % 50 == 0) sig.Notify();
      }
    }));
  }
  std::set<int> seen;
  int signals = 0;
  while (seen.size() < kProducers * kEach) {
    std::optional<int> v;
    // Select returns the index of the case it completed: 0 fills v, 1 takes a signal, 2 means the
    // context ended.
    switch (Select(RecvCase(ch, v), RecvCase(sig.C()), DoneCase(ctx))) {
      case 0:
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(seen.insert(*v).second) << "duplicate " << *v;
        break;
      case 1:
        ++signals;
        break;
      default:
        FAIL() << "context ended";
    }
  }
  producers.clear();
  EXPECT_GT(signals, 0);
  // Clears any leftover notification so that only the cancelled context is ready and Select
  // returns 1, the DoneCase.
  sig.Drain();
  cancel();
  EXPECT_EQ(Select(RecvCase(sig.C()), DoneCase(ctx)), 1u);
}

TEST(ChanTest, SelectPrefersFirstReadyAndSeesClose) {
  Chan<int> a(1), b(1);
  a.TrySend(1);
  b.TrySend(2);
  std::optional<int> va, vb;
  // Both cases are ready and the first listed wins, taking 1 from a.
  EXPECT_EQ(Select(RecvCase(a, va), RecvCase(b, vb)), 0u);
  EXPECT_EQ(*va, 1);
  b.TryRecv();
  b.Close();
  // a was drained above; b is empty but closed, so its case is ready with vb left empty.
  EXPECT_EQ(Select(RecvCase(a, va), RecvCase(b, vb)), 1u);
  EXPECT_FALSE(vb.has_value());
  // TrySelect returns -1 instead of waiting when no case is ready.
  EXPECT_EQ(TrySelect(RecvCase(a, va)), -1);
}

TEST(ClockTest, FakeTimerTickerAndSleep) {
  FakeClock clock;
  Timer timer(clock, 5s);
  Ticker ticker(clock, 2s);
  // The tick at 2s fills the one-slot channel and re-arms for 4s; the 4s tick finds the slot full
  // and is dropped.
  clock.Advance(4s);
  EXPECT_FALSE(timer.C().TryRecv().has_value());
  ASSERT_TRUE(ticker.C().TryRecv().has_value()) << "tick at 2s";
  EXPECT_FALSE(ticker.C().TryRecv().has_value()) << "tick at 4s was coalesced into the slot";
  clock.Advance(1s);
  auto fired = timer.C().TryRecv();
  ASSERT_TRUE(fired.has_value());
  // Advance sets the fake time to the due time before the call runs, and ends at that same 5s
  // instant.
  EXPECT_EQ(*fired, clock.Now());
  ticker.Stop();
  clock.Advance(10s);
  EXPECT_FALSE(ticker.C().TryRecv().has_value());

  // Sleep returns when the clock passes, and a sleeper can be seen waiting.
  std::atomic<bool> woke{false};
  Task sleeper = Task::Start([&] {
    EXPECT_TRUE(Sleep(Context::Background(), 1h, clock).has_value());
    woke = true;
  });
  // Only Sleep's own timer is scheduled now, so one pending call shows the sleeper is waiting
  // before time moves.
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_FALSE(woke.load());
  clock.Advance(1h);
  sleeper.Join();
  EXPECT_TRUE(woke.load());
}

TEST(ClockTest, LongestDelaysStayInTheFuture) {
  // A call scheduled the longest duration ahead is due at the clock's last instant, after
  // every nearer one; an overflow would make it due at once and a ticker of that period spin.
  std::atomic<bool> far_ran{false};
  Chan<int> near(1);
  Clock& real = SystemClock();
  // The saturated due time sorts after the 1ms call, so the far call has not run by the time near
  // is received.
  uint64_t far_id = real.Schedule(Duration::max(), [&] { far_ran = true; });
  real.Schedule(1ms, [&] { near.TrySend(1); });
  ASSERT_TRUE(near.Recv(Context::Background()).has_value());
  EXPECT_FALSE(far_ran.load());
  EXPECT_TRUE(real.Unschedule(far_id));

  FakeClock fake;
  Timer timer(fake, Duration::max());
  Ticker ticker(fake, Duration::max());
  // Both due times lie past the 200 years advanced, so neither the timer nor the ticker fires.
  fake.Advance(std::chrono::hours(24 * 365 * 200));
  EXPECT_FALSE(timer.C().TryRecv().has_value());
  EXPECT_FALSE(ticker.C().TryRecv().has_value());
}

TEST(ClockTest, SleepCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is already cancelled, so Sleep fails at once instead of waiting the hour.
  auto r = Sleep(ctx, 1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  EXPECT_TRUE(Sleep(Context::Background(), 1ms).has_value());
}

}  // namespace
}  // namespace corvane::base
