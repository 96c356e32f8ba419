// Cancellation and deadlines for tasks and blocking calls.
//
// A Context is a cheap shared handle. It becomes done once: when cancelled, when its deadline
// passes or when its parent is done. Blocking code waits on it through Wait*, through Select
// (base/select.h) or, for file descriptors, by polling Fd() beside its own descriptor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace corvane::base {

class Clock;
class Waiter;

// The errors a done context reports.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

using CancelFunc = std::function<void()>;

class Context {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The root context: never done.
  static Context Background();

  bool Done() const;
  // Why the context is done: ErrCanceled() or ErrDeadlineExceeded(); nullopt while running.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<TimePoint> Deadline() const;

  // A descriptor that becomes readable (POLLIN) when the context is done. Valid as long as
  // any copy of this context lives. Created on first use.
  int Fd() const;

  // Blocks until done. Returns false when `timeout` passes first.
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Registers w to be woken when the context is done; true if already done.
  bool Subscribe(const std::shared_ptr<Waiter>& w) const;
  void Unsubscribe(const std::shared_ptr<Waiter>& w) const;

  // The value stored under `key` by WithValue in this context or a parent; null when none.
  std::shared_ptr<const void> Value(const void* key) const;

  // Runs fn (on the cancelling thread) when the context becomes done, or at once if it is.
  // Returns a function that unregisters fn.
  CancelFunc AfterDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                                     Clock* clock);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A context that is done when its parent is and carries one value under `key` (the address of
// a private object of the package that owns the value, so keys never collide).
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
// The deadline is measured on `clock` (the system clock when null).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline,
                                            Clock* clock = nullptr);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           Clock* clock = nullptr);

// Cancels on destruction: `auto [ctx, cancel] = WithCancel(p); CancelOnExit guard(cancel);`
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc f) : f_(std::move(f)) {}
  ~CancelOnExit() {
    if (f_) f_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace corvane::base
