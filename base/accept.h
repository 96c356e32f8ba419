// Accept loops that outlive a bad moment: running out of descriptors, buffers or memory, or a
// connection aborted before it was taken, ends one accept and not the listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace corvane::base {

// True for accept failures that may pass: EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED,
// EPROTO, EPERM (a firewall rule), EINTR and ETIMEDOUT.
bool IsTemporaryAcceptError(const Error& err);

// The pause between retries: 5 ms, doubling up to 1 s; Reset after each success.
class AcceptBackoff {
 public:
  // Waits the next pause; false when ctx ended first.
  bool Wait(const Context& ctx);
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

// Accepts from a listener; on a temporary error it calls on_error (for a log line), waits with
// an AcceptBackoff and tries again. Returns only a connection, ErrNetClosed once the listener is
// closed, the context's error, or a permanent error.
class RetryingAcceptor {
 public:
  using AcceptFunc = std::function<Result<std::unique_ptr<SocketConn>>(const Context&)>;
  explicit RetryingAcceptor(Listener& l, std::function<void(const Error&)> on_error = nullptr)
      : RetryingAcceptor([&l](const Context& ctx) { return l.Accept(ctx); }, std::move(on_error)) {}
  RetryingAcceptor(AcceptFunc accept, std::function<void(const Error&)> on_error)
      : accept_(std::move(accept)), on_error_(std::move(on_error)) {}
  Result<std::unique_ptr<SocketConn>> Accept(const Context& ctx);

 private:
  AcceptFunc accept_;
  std::function<void(const Error&)> on_error_;
  AcceptBackoff backoff_;
};

}  // namespace corvane::base
