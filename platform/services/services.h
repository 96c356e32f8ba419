// The system's service manager as the agent uses it: starting a system unit, and reading and
// setting variables in the per-user manager of a logged-in user, so that programs the user
// starts afterwards inherit them. On Linux this is systemd through systemctl.
//
// Each call answers with what the command printed and, on failure, why, so that callers can
// put both in their own messages.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace corvane::services {

// The daemon's unit, as the watchdog and the updater start it.
inline constexpr std::string_view kDaemonUnit = "corvaned.service";

// What one service-manager command gave.
struct Output {
  std::string out;  // standard output
  std::string err;  // standard error
  // Absent on success; the start failure, the context's end or the exit status otherwise.
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
  // Standard output then standard error, trimmed of surrounding white space.
  std::string Combined() const;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Starts a system unit.
  virtual Output Start(const base::Context& ctx, std::string_view unit) = 0;
  // The value of a variable in the user's own service manager: Output.out holds it, empty when
  // it is not set.
  virtual Output UserGetEnvironment(const base::Context& ctx, uid_t uid, std::string_view name) = 0;
  // Sets a variable in the user's own service manager.
  virtual Output UserSetEnvironment(const base::Context& ctx, uid_t uid, std::string_view name,
                                    std::string_view value) = 0;
};

// Runs the program of argv and gives its output; the runner is a parameter so that tests can
// record the commands that would run.
using RunFunc = std::function<base::Result<base::ProcessResult>(const base::Context&, const base::ProcessOptions&)>;

// systemctl, found on the search path. Another user's manager is reached through
// "--machine=<user>@.host"; our own through "--user" alone.
std::unique_ptr<Manager> NewSystemd(RunFunc run = base::RunProcess);

// The value of one variable in the output of "systemctl show-environment" (NAME=value lines,
// values with special characters written as $'...' with C escapes); "" when absent.
std::string EnvironmentValue(std::string_view listing, std::string_view name);

// A manager that records every call and answers from what the test set.
class Fake : public Manager {
 public:
  struct Call {
    std::string verb;  // "start", "getenv" or "setenv"
    uid_t uid = 0;
    std::vector<std::string> args;
  };

  Output Start(const base::Context& ctx, std::string_view unit) override;
  Output UserGetEnvironment(const base::Context& ctx, uid_t uid, std::string_view name) override;
  Output UserSetEnvironment(const base::Context& ctx, uid_t uid, std::string_view name,
                            std::string_view value) override;

  // The answer of every later call of that verb (a success with no output by default).
  void SetAnswer(std::string verb, Output out);
  // Sets a variable in a user's manager, as if it had been set before.
  void SetUserVariable(uid_t uid, std::string name, std::string value);
  std::vector<Call> Calls() const;

 private:
  Output Answer(const std::string& verb) const;

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, Output>> answers_;
  std::vector<std::tuple<uid_t, std::string, std::string>> vars_;
};

}  // namespace corvane::services
