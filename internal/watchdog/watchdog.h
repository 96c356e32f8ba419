// The daemon watchdog: every 5 s it looks for a process named corvaned, of root or of the user
// it runs as, and, when there is none, asks the service manager to start the daemon's unit.
// The helper runs one from the start of its monitor; the update engine starts and stops them
// around service restarts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/services/services.h"

namespace corvane::watchdog {

inline constexpr std::string_view kDaemonProcessName = "corvaned";

// The machine's process ids; the name of one process.
using ListFunc = std::function<base::Result<std::vector<pid_t>>(const base::Context&)>;
using NameFunc = std::function<base::Result<std::string>(const base::Context&, pid_t)>;
// The user one process runs as.
using OwnerFunc = std::function<base::Result<uid_t>(const base::Context&, pid_t)>;

struct Options {
  // The tick; the system clock when null.
  base::Clock* clock = nullptr;
  base::Duration interval = std::chrono::seconds(5);
  // Limit of the listing, of each name and of the start command (measured in real time).
  base::Duration limit = std::chrono::seconds(10);
  // /proc when empty.
  ListFunc list;
  NameFunc name;
  OwnerFunc owner;
  // systemd when null.
  std::shared_ptr<services::Manager> services;
  std::string unit = std::string(services::kDaemonUnit);
};

// The processes of /proc, and a process's name as /proc/<pid>/comm gives it.
base::Result<std::vector<pid_t>> ListProcesses(const base::Context& ctx);
base::Result<std::string> ProcessName(const base::Context& ctx, pid_t pid);
// The user a process runs as (its real user id).
base::Result<uid_t> ProcessOwner(const base::Context& ctx, pid_t pid);

// Starts a watchdog task and returns at once. The first context ends when the watchdog's loop
// has finished (it is not derived from ctx, so its end always means the loop stopped); the
// function stops the watchdog and may be called any number of times from any task.
std::pair<base::Context, base::CancelFunc> StartWatchdog(const base::Context& ctx, Options opts = {});

// One check: nothing when the daemon runs (a process of that name of root or of our own user),
// else one start of its unit.
base::Status CheckDaemon(const base::Context& ctx, const Options& opts);

}  // namespace corvane::watchdog
