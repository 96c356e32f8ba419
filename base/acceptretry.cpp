/*
 * Retries accept on errors that may pass, including network-down and unreachable codes, pausing 5
 * ms and doubling up to 1 s between tries.
 */
#include "base/acceptretry.h"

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
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<SocketConn>> RetryingAcceptor::Accept(const Context& ctx) {
  for (;;) {
    auto c = accept_(ctx);
    if (c) {
      // Reset so the next failure starts again at 5 ms.
      delay_ = std::chrono::milliseconds(0);
      return c;
    }
    if (!IsTemporaryAcceptError(c.error())) return c;
    if (on_error_) on_error_(c.error());
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
    // A sleep ended by the context returns its error instead of retrying.
    if (auto s = Sleep(ctx, delay_); !s) return Fail(s.error());
  }
}

}  // namespace corvane::base
