/*
 * Implements the back-off state shared between callers. Delay counts a failure, picks settings for
 * it and may push the global pause deadline later. Reset clears both the count and the deadline.
 * Wait sleeps until the deadline has passed. One mutex guards every field. Wait reads the deadline
 * through PausedUntil on each round, so a pause moved by another thread during the wait is
 * honoured.
 */
#include "internal/qvt/backoffstate.h"

#include <algorithm>
#include <limits>

#include "base/select.h"

namespace corvane::qvt {

BackoffState::BackoffState(base::Clock& clock) : clock_(clock), handling_(DefaultQvtErrorHandling()) {}

std::chrono::nanoseconds BackoffState::Delay(const base::Error& failure) {
  std::lock_guard lock(mu_);
  // The count stops at the maximum instead of wrapping to a negative attempt.
  if (failures_ < std::numeric_limits<int64_t>::max()) ++failures_;
  BackoffSettings s = handling_.ErrToBackoffSettings(failure);
  auto delay = s.Connection.Delay(failures_);
  if (s.HasAction(kActionBackoffGlobal)) {
    auto now = clock_.Now();
    // Saturate rather than overflow for the largest delays.
    auto room = base::Clock::TimePoint::max() - now;
    auto until = delay >= room ? base::Clock::TimePoint::max() : now + std::chrono::duration_cast<base::Clock::TimePoint::duration>(delay);
    if (until > until_) until_ = until;
  }
  return delay;
}

void BackoffState::Reset() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  until_ = {};
}

void BackoffState::UpdateErrorHandling(ErrorHandling h) {
  // The check is written as a negation, so a NaN interval is replaced too, not only zero and
  // negative ones.
  if (!(h.Default.Settings.Connection.Interval > 0)) h.Default.Settings = DefaultQvtErrorHandling().Default.Settings;
  std::lock_guard lock(mu_);
  handling_ = std::move(h);
}

base::Status BackoffState::Wait(const base::Context& ctx) {
  while (true) {
    auto until = PausedUntil();
    auto now = clock_.Now();
    if (until <= now) break;
    // Wait in bounded steps: the deadline may be far away (or saturated), and it is re-read.
    auto step = std::min<base::Duration>(until - now, std::chrono::hours(1));
    if (auto s = base::Sleep(ctx, step, clock_); !s) return s;
  }
  // A context that is already cancelled makes Wait fail even when no pause is in force, or when
  // the pause ended during the last sleep.
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

int64_t BackoffState::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

base::Clock::TimePoint BackoffState::PausedUntil() const {
  std::lock_guard lock(mu_);
  return until_;
}

}  // namespace corvane::qvt
