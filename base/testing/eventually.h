// Waiting in a test for a condition that another thread brings about, where no event says so.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "base/context.h"

namespace corvane::base::testing {

// Checks pred every millisecond; false when `limit` (a safety bound, not a timing
// assumption) passes first.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The next value of a channel; nullopt when `limit` passes first or the channel is closed.
template <class T>
std::optional<T> Receive(Chan<T>& ch, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  CancelOnExit guard(cancel);
  auto v = ch.Recv(ctx);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace corvane::base::testing
