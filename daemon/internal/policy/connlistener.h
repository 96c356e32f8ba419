// What the shim accepts its connections from: a plain listener, or one that checks each
// connection first.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace corvane::daemon::policy {

class ConnListener {
 public:
  virtual ~ConnListener() = default;
  // The next connection; ErrNetClosed once closed; the context's error when it is done.
  virtual base::Result<std::unique_ptr<base::Conn>> Accept(const base::Context& ctx) = 0;
  // Stops accepting and wakes a waiting Accept. Idempotent.
  virtual void Close() = 0;
  virtual std::string Addr() const = 0;
};

}  // namespace corvane::daemon::policy
