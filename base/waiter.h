// The wake-up mechanism shared by contexts, channels and Select: a waiting thread parks on one
// Waiter and every source it waits on wakes that Waiter. Wakes are sticky, so a wake that
// arrives between a check and the wait is never lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::base {

class Waiter {
 public:
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // Waits for a wake (or the deadline), then clears it. Returns false on time-out.
  template <class TimePoint>
  bool WaitUntil(const TimePoint& deadline) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_until(lock, deadline, [&] { return woken_; });
    woken_ = false;
    return ok;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The waiters parked on one source. Not locked itself: the owner's mutex guards it.
class WaitList {
 public:
  void Add(const std::shared_ptr<Waiter>& w) { waiters_.push_back(w); }
  void Remove(const std::shared_ptr<Waiter>& w) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == w) {
        waiters_.erase(it);
        return;
      }
    }
  }
  void WakeAll() {
    for (auto& w : waiters_) w->Wake();
  }
  bool Empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvane::base
