// A single-value hand-over between tasks: the latest value in a slot and a one-slot wake-up.
// Setters never wait; several Sets before a wait give one wake-up and Get gives the last value.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/chan.h"

namespace corvane::ipc {

template <class T>
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Set(T v) {
    auto fresh = std::make_shared<const T>(std::move(v));
    {
      std::lock_guard lock(mu_);
      value_ = std::move(fresh);
    }
    notify_.Notify();
  }
  // The stored value and true, or a zero value and false.
  std::pair<T, bool> Get() const {
    std::shared_ptr<const T> v;
    {
      std::lock_guard lock(mu_);
      v = value_;
    }
    if (!v) return {T{}, false};
    return {*v, true};
  }
  // The wake-up queue; a waiter that wakes on it calls Get.
  base::Chan<std::monostate>& Notify() { return notify_.C(); }
  void Reset() {
    {
      std::lock_guard lock(mu_);
      value_.reset();
    }
    notify_.Drain();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
  base::Signal notify_;
};

template <class T>
std::unique_ptr<Notifier<T>> NewNotifier() {
  return std::make_unique<Notifier<T>>();
}

}  // namespace corvane::ipc
