// Accept loops that survive temporary failures: running out of descriptors or buffers, or a
// connection aborted before it was taken, must not end a listener for good.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace corvane::base {

// EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EPERM (a firewall refusing the
// connection) and the like: worth trying again after a short pause.
bool IsTemporaryAcceptError(const Error& err);

// Accepts from the listener; on a temporary error it calls on_error (for a log line), waits
// (5 ms doubling to 1 s, reset by the next success) and tries again. Returns only a
// connection, ErrNetClosed once the listener is closed, the context's error, or a permanent
// error.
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
  std::chrono::milliseconds delay_{0};
};

}  // namespace corvane::base
