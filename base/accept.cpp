/*
 * Retries an accept through temporary failures with a growing pause, handing every other result to
 * the caller.
 */
#include "base/accept.h"

#include <cerrno>

#include "base/clock.h"
#include "base/syserror.h"

namespace corvane::base {

bool IsTemporaryAcceptError(const Error& err) {
  switch (ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool AcceptBackoff::Wait(const Context& ctx) {
  using std::chrono::milliseconds;
  // 5 ms first, then doubling: 10, 20 … 640, then 1280 is capped to 1000 ms.
  delay_ = delay_ == milliseconds(0) ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
  return Sleep(ctx, delay_).has_value();
}

Result<std::unique_ptr<SocketConn>> RetryingAcceptor::Accept(const Context& ctx) {
  for (;;) {
    auto c = accept_(ctx);
    if (c) {
      // Reset so the next failure starts again at 5 ms.
      backoff_.Reset();
      return c;
    }
    if (!IsTemporaryAcceptError(c.error())) return c;
    if (on_error_) on_error_(c.error());
    // Wait fails only when ctx has ended, so the context's error is returned.
    if (!backoff_.Wait(ctx)) return Fail(*ctx.Err());
  }
}

}  // namespace corvane::base
