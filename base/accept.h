// Accept loops that outlive a bad moment: running out of descriptors, buffers or memory, or a
// connection aborted before it was taken, ends one accept and not the listener.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"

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

}  // namespace corvane::base
