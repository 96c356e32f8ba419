// The daemon's start: the single-instance lock of `agent`, cancellation on the first SIGINT or
// SIGTERM, the command, and the exit status.
#pragma once

#include <string>
#include <vector>

namespace corvane::daemon::entrypoint {

// Runs the program with its arguments (without the program name) and gives its exit status:
// 0 for a normal end and when another daemon holds the lock; 1 for a lock error, a command's
// error, a missing token file and a fatal configuration-file error.
int Run(const std::vector<std::string>& args);

// Run, with a failure that escapes it caught and logged ("Daemon panic"); the process then
// ends with status 1 so that the service manager starts it again.
int Main(const std::vector<std::string>& args);

}  // namespace corvane::daemon::entrypoint
