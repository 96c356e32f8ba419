// Test helper: makes every further thread start of this process fail, as when the system has
// no thread left to give, so per-connection code can show that it refuses one connection
// instead of ending the process.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace corvane::base::testing {

// The process becomes a user of its own (an unused user id, so no other process counts
// against it) that may start no thread at all, whatever threads end meanwhile; those running
// go on. That needs root and cannot be undone, so only a death-test child calls it; Allow
// lifts the limit again.
class ThreadShortage {
 public:
  // False when the process is not root (nothing changed then).
  bool Start() {
    if (::geteuid() != 0) return false;
    const uid_t unused = static_cast<uid_t>(1'500'000'000u + static_cast<unsigned>(::getpid()));
    if (::setresuid(unused, unused, unused) != 0) return false;
    if (::getrlimit(RLIMIT_NPROC, &old_) != 0) return false;
    rlimit low = old_;
    low.rlim_cur = 1;
    return ::setrlimit(RLIMIT_NPROC, &low) == 0;
  }
  void Allow() { ::setrlimit(RLIMIT_NPROC, &old_); }

 private:
  rlimit old_{};
};

}  // namespace corvane::base::testing
