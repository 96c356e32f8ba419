// The system's service manager as the agent uses it: starting, stopping, enabling and reading
// system units and loading changed unit files, as the watchdog and the updater do; the same
// for the units of a logged-in user's own manager; and reading and setting variables there,
// so that programs the user starts afterwards inherit them. On Linux this is systemd through
// systemctl.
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
// The helper's unit, which the daemon restarts after updating the helper.
inline constexpr std::string_view kHelperUnit = "corvaneh.service";

// A logged-in user as the caller knows them: the id and the name, which must name that id.
struct User {
  uid_t uid = 0;
  std::string name;
};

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
  virtual Output Stop(const base::Context& ctx, std::string_view unit) = 0;
  virtual Output Enable(const base::Context& ctx, std::string_view unit) = 0;
  // Loads unit files that changed on disk.
  virtual Output DaemonReload(const base::Context& ctx) = 0;
  // One property of a unit as the manager shows it ("ActiveState=active"), read in the C
  // locale so that the text does not depend on the machine's language.
  virtual Output Show(const base::Context& ctx, std::string_view unit, std::string_view property) = 0;
  // The same for units of the user's own manager. A name that does not belong to the uid is
  // refused before anything runs.
  virtual Output UserStart(const base::Context& ctx, const User& user, std::string_view unit) = 0;
  virtual Output UserStop(const base::Context& ctx, const User& user, std::string_view unit) = 0;
  virtual Output UserEnable(const base::Context& ctx, const User& user, std::string_view unit) = 0;
  virtual Output UserDaemonReload(const base::Context& ctx, const User& user) = 0;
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
    // "start", "stop", "enable", "daemon-reload", "show", "user-start", "user-stop",
    // "user-enable", "user-daemon-reload", "getenv" or "setenv"
    std::string verb;
    uid_t uid = 0;
    std::vector<std::string> args;  // the unit (and property), or the user's name and the unit
  };

  Output Start(const base::Context& ctx, std::string_view unit) override;
  Output Stop(const base::Context& ctx, std::string_view unit) override;
  Output Enable(const base::Context& ctx, std::string_view unit) override;
  Output DaemonReload(const base::Context& ctx) override;
  Output Show(const base::Context& ctx, std::string_view unit, std::string_view property) override;
  Output UserStart(const base::Context& ctx, const User& user, std::string_view unit) override;
  Output UserStop(const base::Context& ctx, const User& user, std::string_view unit) override;
  Output UserEnable(const base::Context& ctx, const User& user, std::string_view unit) override;
  Output UserDaemonReload(const base::Context& ctx, const User& user) override;
  Output UserGetEnvironment(const base::Context& ctx, uid_t uid, std::string_view name) override;
  Output UserSetEnvironment(const base::Context& ctx, uid_t uid, std::string_view name,
                            std::string_view value) override;

  // The answer of every later call of that verb (a success with no output by default).
  void SetAnswer(std::string verb, Output out);
  // Answers for the next calls of that verb, one each, before the SetAnswer one.
  void QueueAnswer(std::string verb, Output out);
  // Sets a variable in a user's manager, as if it had been set before.
  void SetUserVariable(uid_t uid, std::string name, std::string value);
  std::vector<Call> Calls() const;

 private:
  Output Answer(const std::string& verb);
  Output Record(std::string verb, uid_t uid, std::vector<std::string> args);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, Output>> answers_;
  std::vector<std::pair<std::string, Output>> queued_;
  std::vector<std::tuple<uid_t, std::string, std::string>> vars_;
};

}  // namespace corvane::services
