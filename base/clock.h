// Time that tests can control. Everything whose behaviour depends on time (back-off,
// expiry, rotation, renewal, tickers) takes a Clock; production code uses SystemClock(),
// tests a FakeClock that they advance by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/context.h"

namespace corvane::base {

using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // Runs fn once, `after` from now, on the clock's own thread (keep fn short and
  // non-blocking). Returns an id for Unschedule.
  virtual uint64_t Schedule(Duration after, std::function<void()> fn) = 0;
  // True when the call was removed before it ran.
  virtual bool Unschedule(uint64_t id) = 0;
};

Clock& SystemClock();

// A timer fires once: its channel receives the firing time.
class Timer {
 public:
  Timer(Clock& clock, Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  Chan<Clock::TimePoint>& C() { return *ch_; }
  // Prevents the firing; true when it had not fired yet.
  bool Stop();
  // Stops, drains and re-arms.
  void Reset(Duration d);

 private:
  Clock& clock_;
  std::shared_ptr<Chan<Clock::TimePoint>> ch_;
  uint64_t id_ = 0;
};

// A ticker fires every period; a slow receiver misses ticks rather than queueing them.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  Chan<Clock::TimePoint>& C();
  void Stop();
  void Reset(Duration period);

  struct State;

 private:
  Clock& clock_;
  std::shared_ptr<State> state_;
};

// Waits for d on the clock; the context's error when it is done first.
Status Sleep(const Context& ctx, Duration d, Clock& clock = SystemClock());

// A clock that only moves when told. Scheduled calls run on the thread that advances it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(24 * 365 * 55));
  ~FakeClock() override;

  TimePoint Now() override;
  uint64_t Schedule(Duration after, std::function<void()> fn) override;
  bool Unschedule(uint64_t id) override;

  // Moves time forward, running every call that falls due, in time order.
  void Advance(Duration d);
  // Moves to the next scheduled call and runs it; false when nothing is scheduled.
  bool AdvanceToNext();
  // How many calls are scheduled.
  std::size_t Pending();
  // Waits (in real time, bounded) until at least n calls are scheduled: lets a test know that
  // a task has started waiting before it advances the clock.
  bool AwaitPending(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::base
