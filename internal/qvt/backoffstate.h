// The back-off state shared by registration and heartbeats: the latest rules, the count of
// consecutive failures and the deadline of a global pause. One state lives as long as the
// daemon, so a pause delivered during one session also holds back the next session's calls.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/qvt/backoff.h"

namespace corvane::qvt {

class BackoffState {
 public:
  explicit BackoffState(base::Clock& clock = base::SystemClock());

  // Counts the failure and returns the wait before the next attempt, chosen by the rules; a
  // rule with the global action also moves the pause deadline (never earlier).
  std::chrono::nanoseconds Delay(const base::Error& failure);
  // After a successful call: no failures, no pause.
  void Reset();
  // Stores delivered rules; a default whose interval is not positive becomes the built-in one.
  void UpdateErrorHandling(ErrorHandling h);
  // Waits until no global pause is in force (re-reading the deadline, which may move), or
  // returns the context's error.
  base::Status Wait(const base::Context& ctx);

  int64_t Failures() const;
  base::Clock::TimePoint PausedUntil() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  ErrorHandling handling_;
  int64_t failures_ = 0;
  base::Clock::TimePoint until_{};
};

}  // namespace corvane::qvt
