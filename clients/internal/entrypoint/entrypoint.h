// The start of the menu-bar client: one `systray` per user (an advisory lock in the user
// configuration folder), cancellation on SIGINT/SIGTERM, and the exit status of the run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clients/internal/subcmd/subcmd.h"

namespace corvane::clients::entrypoint {

inline constexpr const char* kLockName = "corvane.systray.lock";

// An open lock file; closing it releases the lock.
class Flock {
 public:
  explicit Flock(int fd) : fd_(fd) {}
  ~Flock();
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;

 private:
  int fd_;
};

// The lock file taken (exclusive, without waiting); nullptr when another process holds it.
base::Result<std::unique_ptr<Flock>> ClaimFlock();

// Runs the program with its arguments (without the program name) and returns the exit status.
int Run(subcmd::Program& program, const std::vector<std::string>& args);

}  // namespace corvane::clients::entrypoint
