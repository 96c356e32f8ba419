// Waits on several queues, signals, timers and contexts at once and takes exactly one:
//
//   std::optional<Msg> msg;
//   switch (base::Select(base::RecvCase(queue, msg), base::RecvCase(signal.C()),
//                        base::DoneCase(ctx))) {
//     case 0: ...  // msg holds the value, or nullopt when the queue was closed
//     case 1: ...
//     case 2: return;
//   }
//
// When several cases are ready the first one listed wins, so list the context last unless
// it must take priority.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/waiter.h"

namespace corvane::base {

// One alternative of a Select: how to try it now and how to be woken when it may be ready.
struct SelectCase {
  void* target;
  void* out;
  bool (*try_fire)(void* target, void* out);
  bool (*subscribe)(void* target, const std::shared_ptr<Waiter>& w);
  void (*unsubscribe)(void* target, const std::shared_ptr<Waiter>& w);
};

// Receives one value into `out` (nullopt when the queue is closed and drained).
template <class T>
SelectCase RecvCase(Chan<T>& ch, std::optional<T>& out) {
  return SelectCase{
      &ch, &out,
      [](void* t, void* o) {
        auto [ready, v] = static_cast<Chan<T>*>(t)->TryRecvOrClosed();
        if (ready) *static_cast<std::optional<T>*>(o) = std::move(v);
        return ready;
      },
      [](void* t, const std::shared_ptr<Waiter>& w) { return static_cast<Chan<T>*>(t)->SubscribeRecv(w); },
      [](void* t, const std::shared_ptr<Waiter>& w) { static_cast<Chan<T>*>(t)->UnsubscribeRecv(w); }};
}

// Receives and discards one value (for signals and tickers).
template <class T>
SelectCase RecvCase(Chan<T>& ch) {
  return SelectCase{
      &ch, nullptr, [](void* t, void*) { return static_cast<Chan<T>*>(t)->TryRecvOrClosed().first; },
      [](void* t, const std::shared_ptr<Waiter>& w) { return static_cast<Chan<T>*>(t)->SubscribeRecv(w); },
      [](void* t, const std::shared_ptr<Waiter>& w) { static_cast<Chan<T>*>(t)->UnsubscribeRecv(w); }};
}

// Ready once the context is done. The Context must outlive the Select call.
inline SelectCase DoneCase(const Context& ctx) {
  return SelectCase{
      const_cast<Context*>(&ctx), nullptr, [](void* t, void*) { return static_cast<Context*>(t)->Done(); },
      [](void* t, const std::shared_ptr<Waiter>& w) { return static_cast<Context*>(t)->Subscribe(w); },
      [](void* t, const std::shared_ptr<Waiter>& w) { static_cast<Context*>(t)->Unsubscribe(w); }};
}

namespace detail {
// Returns the index of the case taken, or -1 when `deadline` (if any) passed first.
int SelectImpl(SelectCase* cases, std::size_t n,
               std::optional<std::chrono::steady_clock::time_point> deadline);
}  // namespace detail

template <class... Cases>
std::size_t Select(Cases... cases) {
  std::array<SelectCase, sizeof...(Cases)> arr{cases...};
  return static_cast<std::size_t>(detail::SelectImpl(arr.data(), arr.size(), std::nullopt));
}

// Select that never blocks: -1 when nothing is ready (a "default" branch).
template <class... Cases>
int TrySelect(Cases... cases) {
  std::array<SelectCase, sizeof...(Cases)> arr{cases...};
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (arr[i].try_fire(arr[i].target, arr[i].out)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace corvane::base
