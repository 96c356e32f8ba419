// A program a test runs beside itself (a real peer such as a Python or openssl server),
// whose output the test reads line by line, for example to learn the port it listens on.
// Failures to start abort: they are bugs in the test setup.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base::testing {

class ChildProcess {
 public:
  // Starts argv (argv[0] looked up in PATH) with standard output and error on one pipe and
  // standard input from /dev/null.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv);
  // Ends the child (SIGTERM, then SIGKILL) and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads lines until one contains `needle` and returns it; "" when the child ends its
  // output first or `limit` passes (a safety bound, not a timing assumption).
  std::string WaitForLine(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the child ends by itself, reading its output to the end: its exit status
  // (128 + the signal when one ended it), or nullopt when `limit` passes first.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything read so far.
  const std::string& Output() const { return seen_; }
  pid_t Pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
  bool output_ended_ = false;
  std::optional<int> exit_status_;
  std::string pending_;
  std::string seen_;
};

}  // namespace corvane::base::testing
