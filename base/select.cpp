#include "base/select.h"

namespace corvane::base {

const Error& ErrClosed() {
  static const Error e = Error::New("queue closed");
  return e;
}

namespace detail {

int SelectImpl(SelectCase* cases, std::size_t n,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (std::size_t i = 0; i < n; ++i) {
    if (cases[i].try_fire(cases[i].target, cases[i].out)) return static_cast<int>(i);
  }
  auto w = std::make_shared<Waiter>();
  for (std::size_t i = 0; i < n; ++i) cases[i].subscribe(cases[i].target, w);
  int taken = -1;
  for (;;) {
    // Check after subscribing: a value that arrived in between has woken w or is seen here.
    for (std::size_t i = 0; i < n && taken < 0; ++i) {
      if (cases[i].try_fire(cases[i].target, cases[i].out)) taken = static_cast<int>(i);
    }
    if (taken >= 0) break;
    if (deadline) {
      if (!w->WaitUntil(*deadline)) break;
    } else {
      w->Wait();
    }
  }
  for (std::size_t i = 0; i < n; ++i) cases[i].unsubscribe(cases[i].target, w);
  return taken;
}

}  // namespace detail
}  // namespace corvane::base
