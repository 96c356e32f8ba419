// Running programs: an argument vector (never a shell), optional environment, folder and
// standard input, with standard output and error captured, bounded by a context.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::base {

struct ProcessOptions {
  // argv[0] names the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries replacing the environment; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // The working folder; empty keeps ours.
  std::string dir;
  // Bytes for standard input; nullopt gives /dev/null.
  std::optional<std::string> stdin_data;
  // When the context ends the process group gets SIGTERM, and SIGKILL after this grace.
  // Also how long output is still collected from a group whose leader has exited.
  std::chrono::milliseconds kill_grace{2000};
};

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = -1;  // when the process exited
  int signal = 0;      // when a signal ended it
  bool Success() const { return signal == 0 && exit_code == 0; }
  // "exit status 2" or "signal: killed", as shells and logs show it.
  std::string ExitText() const;
};

// Runs the program to its end. A process that runs and fails is a result, not an error;
// errors are for programs that cannot start and for a context that ended first, in which
// case the whole process group was killed and reaped.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opts);

}  // namespace corvane::base
