/*
 * Runs calls at chosen times: a real clock fires them from a detached thread against steady time,
 * while a fake clock fires them only when a test advances it. Both keep calls in a Schedule, a
 * time-ordered multimap with an id index that makes removal a lookup. Timers and tickers deliver
 * into one-slot channels with TrySend, so a full slot drops a firing rather than blocking the
 * clock's thread. Their callbacks hold weak pointers, so a firing after the owner is gone does
 * nothing. Each tick arms the next one, and a generation counter lets Ticker::Reset orphan
 * callbacks from an earlier period.
 */
#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/duration.h"

namespace corvane::base {

namespace {

// Scheduled calls keyed by due time; shared by the system clock and the fake clock.
template <class Time>
class Schedule {
 public:
  uint64_t Add(Time due, std::function<void()> fn) {
    // Ids start at 1, so 0 never names a call; Timer::Stop relies on that.
    uint64_t id = next_id_++;
    // Calls with equal due times are inserted after existing ones, so they run in scheduling
    // order.
    auto it = by_time_.emplace(due, Entry{id, std::move(fn)});
    // multimap iterators survive other inserts and erases, so storing them lets Remove erase
    // directly.
    by_id_[id] = it;
    return id;
  }
  bool Remove(uint64_t id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    by_time_.erase(it->second);
    by_id_.erase(it);
    return true;
  }
  bool Empty() const { return by_time_.empty(); }
  std::size_t Size() const { return by_time_.size(); }
  // Precondition: the schedule is not empty.
  Time NextDue() const { return by_time_.begin()->first; }
  // Removes and returns the earliest call.
  std::function<void()> PopFirst() {
    auto it = by_time_.begin();
    auto fn = std::move(it->second.fn);
    // The id map entry is erased first, because its key is read from the node about to be erased.
    by_id_.erase(it->second.id);
    by_time_.erase(it);
    return fn;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  uint64_t next_id_ = 1;
  std::multimap<Time, Entry> by_time_;
  std::unordered_map<uint64_t, typename std::multimap<Time, Entry>::iterator> by_id_;
};

class RealClock final : public Clock {
 public:
  // thread_ is declared last, so the mutex, condition variable and schedule exist before Run uses
  // them.
  RealClock() : thread_([this] { Run(); }) { thread_.detach(); }

  TimePoint Now() override { return std::chrono::system_clock::now(); }

  uint64_t Schedule(Duration after, std::function<void()> fn) override {
    // Due times use steady_clock, so changes to wall time do not move them, even though Now
    // reports system time.
    auto due = AddSaturating(std::chrono::steady_clock::now(), after);
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = schedule_.Add(due, std::move(fn));
    }
    // Wakes Run, which may be waiting for a later call than this one.
    cv_.notify_one();
    return id;
  }

  bool Unschedule(uint64_t id) override {
    std::lock_guard lock(mu_);
    return schedule_.Remove(id);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (schedule_.Empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = schedule_.NextDue();
      if (std::chrono::steady_clock::now() < due) {
        // Loops back after any wake, because a new earlier call or an Unschedule may have changed
        // the head.
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = schedule_.PopFirst();
      // fn runs unlocked so it may Schedule or Unschedule on this clock; ArmTicker's callback does
      // both.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  base::Schedule<std::chrono::steady_clock::time_point> schedule_;
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: its thread may run until the process ends.
  static RealClock* clock = new RealClock();
  return *clock;
}

// ---- Timer ----

Timer::Timer(Clock& clock, Duration d) : clock_(clock), ch_(std::make_shared<Chan<Clock::TimePoint>>(1)) {
  Reset(d);
}

Timer::~Timer() { Stop(); }

// Unschedule fails once the call has run, so Stop reports whether the firing was prevented.
bool Timer::Stop() { return id_ != 0 && clock_.Unschedule(id_); }

void Timer::Reset(Duration d) {
  Stop();
  // Drops a firing that was delivered but never received, so the channel reflects only the new
  // arming.
  ch_->TryRecv();
  std::weak_ptr<Chan<Clock::TimePoint>> weak = ch_;
  Clock* clock = &clock_;
  id_ = clock_.Schedule(d, [weak, clock] {
    if (auto ch = weak.lock()) ch->TrySend(clock->Now());
  });
}

// ---- Ticker ----

struct Ticker::State {
  Chan<Clock::TimePoint> ch{1};
  std::mutex mu;
  uint64_t id = 0;
  // Bumped by each Reset; callbacks carry the value they were armed with and return once it
  // differs.
  uint64_t generation = 0;
  bool stopped = false;
};

namespace {
void ArmTicker(Clock& clock, const std::shared_ptr<Ticker::State>& s, Duration period, uint64_t gen) {
  std::weak_ptr<Ticker::State> weak = s;
  Clock* c = &clock;
  uint64_t id = clock.Schedule(period, [weak, c, period, gen] {
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard lock(st->mu);
      if (st->stopped || st->generation != gen) return;
    }
    // A tick still unreceived fills the one slot, so this send fails and a slow receiver misses
    // the tick.
    st->ch.TrySend(c->Now());
    ArmTicker(*c, st, period, gen);
  });
  std::lock_guard lock(s->mu);
  // Only the current generation may store its id, so an older arming never replaces the id Reset
  // will cancel.
  if (s->generation == gen) s->id = id;
}
}  // namespace

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock), state_(std::make_shared<State>()) {
  ArmTicker(clock_, state_, period, 0);
}

Ticker::~Ticker() { Stop(); }

Chan<Clock::TimePoint>& Ticker::C() { return state_->ch; }

void Ticker::Stop() {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    // stopped also halts a callback already running on the clock's thread, which Unschedule cannot
    // remove.
    state_->stopped = true;
    id = state_->id;
  }
  clock_.Unschedule(id);
}

void Ticker::Reset(Duration period) {
  uint64_t id, gen;
  {
    std::lock_guard lock(state_->mu);
    id = state_->id;
    // From this point, callbacks armed before the increment neither send nor re-arm.
    gen = ++state_->generation;
    state_->stopped = false;
  }
  clock_.Unschedule(id);
  ArmTicker(clock_, state_, period, gen);
}

Status Sleep(const Context& ctx, Duration d, Clock& clock) {
  // Nothing is scheduled for a zero or negative wait; only the context's state decides the result.
  if (d <= Duration::zero()) return ctx.Done() ? Fail(*ctx.Err()) : Ok();
  Timer t(clock, d);
  auto w = std::make_shared<Waiter>();
  // Both subscriptions come before the first TryRecv, so a firing or cancel in between still wakes
  // w.
  t.C().SubscribeRecv(w);
  bool done = ctx.Subscribe(w);
  Status result = Ok();
  for (;;) {
    if (t.C().TryRecv()) break;
    if (done || ctx.Done()) {
      result = Fail(*ctx.Err());
      break;
    }
    w->Wait();
  }
  t.C().UnsubscribeRecv(w);
  ctx.Unsubscribe(w);
  return result;
}

// ---- FakeClock ----

struct FakeClock::Impl {
  std::mutex mu;
  std::condition_variable changed;
  TimePoint now;
  base::Schedule<TimePoint> schedule;
};

FakeClock::FakeClock(TimePoint start) : impl_(std::make_unique<Impl>()) { impl_->now = start; }
FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::Now() {
  std::lock_guard lock(impl_->mu);
  return impl_->now;
}

uint64_t FakeClock::Schedule(Duration after, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    // The fake time is the base, so a call scheduled from a running callback counts from that
    // callback's due time.
    auto due = AddSaturating(impl_->now, after);
    id = impl_->schedule.Add(due, std::move(fn));
  }
  // Wakes AwaitPending, which waits for the schedule to reach a size.
  impl_->changed.notify_all();
  return id;
}

bool FakeClock::Unschedule(uint64_t id) {
  std::lock_guard lock(impl_->mu);
  return impl_->schedule.Remove(id);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(impl_->mu);
  auto target = AddSaturating(impl_->now, d);
  // Calls added by a callback are seen on the next pass; a 2s ticker advanced 4s fires at 2s and
  // 4s.
  while (!impl_->schedule.Empty() && impl_->schedule.NextDue() <= target) {
    // max keeps time from running backward for a call whose due time lies before now, such as one
    // scheduled with Duration::min().
    impl_->now = std::max(impl_->now, impl_->schedule.NextDue());
    auto fn = impl_->schedule.PopFirst();
    lock.unlock();
    fn();
    lock.lock();
  }
  impl_->now = target;
}

bool FakeClock::AdvanceToNext() {
  std::unique_lock lock(impl_->mu);
  if (impl_->schedule.Empty()) return false;
  impl_->now = std::max(impl_->now, impl_->schedule.NextDue());
  auto fn = impl_->schedule.PopFirst();
  lock.unlock();
  fn();
  return true;
}

std::size_t FakeClock::Pending() {
  std::lock_guard lock(impl_->mu);
  return impl_->schedule.Size();
}

bool FakeClock::AwaitPending(std::size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(impl_->mu);
  // Returns the predicate's value after the wait, so false means the real timeout passed first.
  return impl_->changed.wait_for(lock, real_timeout, [&] { return impl_->schedule.Size() >= n; });
}

}  // namespace corvane::base
