/*
 * Tests Context from the outside: cancellation flowing from parent to children, the readiness
 * descriptor, deadlines on a fake clock and the real one, saturating timeouts, done callbacks and
 * value lookup. Cancels often run on another thread, so waking and callbacks are checked across
 * threads. Each test builds its own tree from Background, so no test shares state with another.
 */
#include "base/context.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// True only when poll reports exactly one descriptor ready with POLLIN within timeout_ms; a
// timeout of 0 checks without waiting, and a poll error also gives false.
bool FdReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Cancelling the middle of a three-level chain reaches down to the grandchild but leaves the
  // parent running.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  cancel_parent();
  // A child made from a done parent is done at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, FdBecomesReadableOnCancelEvenWhenCreatedLater) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fd = ctx.Fd();
  EXPECT_FALSE(FdReadable(fd, 0));
  // The cancel runs on another thread, so the poll below really blocks, for at most 5 s, and must
  // be woken by it.
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(FdReadable(fd, 5000));
  t.join();
  // A descriptor first asked for after cancellation must already be readable.
  auto [done_ctx, cancel2] = WithCancel(Context::Background());
  cancel2();
  EXPECT_TRUE(FdReadable(done_ctx.Fd(), 0));
}

TEST(ContextTest, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, &clock);
  auto [child, cancel_child] = WithTimeout(ctx, 1h, &clock);  // parent's deadline is earlier
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  clock.Advance(9s);
  EXPECT_FALSE(ctx.Done());
  // The deadline counts as reached when the clock equals it, at exactly 10 s.
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  // The child reports the parent's reason because it became done through its parent.
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  // Cancelling removes the scheduled deadline.
  auto [other, cancel_other] = WithTimeout(Context::Background(), 1s, &clock);
  // A count of one shows that ctx and child, now done, leave no timer pending on the clock.
  EXPECT_EQ(clock.Pending(), 1u);
  cancel_other();
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_TRUE(Is(*other.Err(), ErrCanceled()));
}

TEST(ContextTest, RealDeadlineWakesWaiter) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  // A negative timeout puts the deadline in the past, so the context is done when it is made.
  auto [expired, c2] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(expired.Done());
}

TEST(ContextTest, LongestTimeoutsNeverWrapIntoThePast) {
  // A limit taken from a setting may be the longest duration there is: the deadline then holds
  // at the clock's last instant instead of overflowing to one long gone.
  FakeClock fake;
  // Both the fake and the system clock must saturate: the deadline must lie more than 100 years
  // past the clock's own Now().
  for (Clock* clock : std::initializer_list<Clock*>{&fake, &SystemClock()}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::max(), clock);
    EXPECT_FALSE(ctx.Done());
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_GT(*ctx.Deadline(), clock->Now() + std::chrono::hours(24 * 365 * 100));
  }
  fake.Advance(std::chrono::hours(24 * 365 * 100));

  // Waiting as long as a duration allows ends only with the context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  // WaitFor must return true whether cancel runs before or after the wait starts; a 0 would mean
  // the maximal timeout ended the wait early.
  std::thread waiter([&, c = ctx] { result = c.WaitFor(Duration::max()) ? 1 : 0; });
  cancel();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

TEST(ContextTest, AfterDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0, removed_runs = 0;
  ctx.AfterDone([&] { ++runs; });
  auto stop = ctx.AfterDone([&] { ++removed_runs; });
  stop();
  // The second cancel changes nothing: each callback runs at most once.
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  ctx.AfterDone([&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}

// Removing a callback while it runs on the cancelling thread waits for it to finish, so what
// the callback touches may be destroyed right after removal.
TEST(ContextTest, RemovingAfterDoneWaitsForARunningCallback) {
  // Even rounds wait until the callback has started before removing it, so removal overlaps a
  // running callback; odd rounds let removal race the cancelling task.
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto flag = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> started{false};
    auto remove = ctx.AfterDone([&started, p = flag.get()] {
      started = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      p->store(1);
    });
    Task canceller = Task::Start([c = cancel] { c(); });
    while (round % 2 == 0 && !started.load()) std::this_thread::yield();
    remove();
    flag.reset();  // a callback still running would now write freed memory (ASan)
    canceller.Join();
  }
}

TEST(ContextTest, ValuesAreFoundThroughChildrenAndFollowCancellation) {
  // Keys are compared by address, so two distinct statics are two keys even though both hold 0.
  static const char kKey = 0, kOther = 0;
  auto [parent, cancel] = WithCancel(Context::Background());
  Context with = WithValue(parent, &kKey, std::make_shared<const int>(7));
  auto [child, cancel_child] = WithTimeout(with, 1h);
  Context shadow = WithValue(child, &kKey, std::make_shared<const int>(8));
  ASSERT_NE(child.Value(&kKey), nullptr);
  // The timeout context between child and with carries no value, yet lookup passes through it to
  // find 7.
  EXPECT_EQ(*std::static_pointer_cast<const int>(child.Value(&kKey)), 7);
  EXPECT_EQ(*std::static_pointer_cast<const int>(shadow.Value(&kKey)), 8);
  EXPECT_EQ(child.Value(&kOther), nullptr);
  // Lookup goes only toward the root, so the parent, made before any value, finds none.
  EXPECT_EQ(parent.Value(&kKey), nullptr);
  cancel();
  EXPECT_TRUE(with.Done());
  EXPECT_TRUE(shadow.Done());
}

TEST(ContextTest, ManyChildrenCancelledConcurrently) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::atomic<int> done{0};
  std::vector<Task> tasks;
  // Sixteen tasks make and cancel children of parent while cancel_parent runs, so adding and
  // removing children races the parent's cancellation.
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(Task::Start([&, p = parent] {
      for (int j = 0; j < 200; ++j) {
        auto [c, cancel] = WithCancel(p);
        if (j % 2) cancel();
      }
      // This child may be made before or after the parent is cancelled; Wait must return in both
      // orders, or done would fall short of 16.
      auto [c, cancel] = WithCancel(p);
      c.Wait();
      done.fetch_add(1);
    }));
  }
  cancel_parent();
  tasks.clear();
  EXPECT_EQ(done.load(), 16);
}

}  // namespace
}  // namespace corvane::base
