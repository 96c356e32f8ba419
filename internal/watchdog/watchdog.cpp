/*
 * Keeps the daemon process running. StartWatchdog launches a detached task that runs Loop, which
 * calls CheckDaemon once at once and again on every tick until its context ends. CheckDaemon lists
 * process ids and compares each name case-insensitively with kDaemonProcessName. It accepts a
 * match owned by root or by the effective user; otherwise it asks the service manager to start the
 * unit. The listing, each per-pid lookup and the start call each get their own timeout of
 * opts.limit. The /proc readers and systemd are defaults filled in by WithDefaults, so callers and
 * tests can swap any of them.
 */
#include "internal/watchdog/watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/select.h"
#include "base/syserror.h"
#include "base/task.h"
#include "internal/logging/log.h"
#include "platform/processes/processes.h"

namespace corvane::watchdog {
namespace {

// Compares byte by byte, ignoring case, so "CORVANED" matches. The unsigned char cast keeps
// tolower defined for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Only empty members get defaults; whatever the caller set is kept.
Options WithDefaults(Options o) {
  if (!o.clock) o.clock = &base::SystemClock();
  if (!o.list) o.list = ListProcesses;
  if (!o.name) o.name = ProcessName;
  if (!o.owner) o.owner = ProcessOwner;
  if (!o.services) o.services = services::NewSystemd();
  return o;
}

void Loop(const base::Context& ctx, const Options& opts) {
  // The ticker runs on opts.clock, so a fake clock drives the ticks.
  base::Ticker ticker(*opts.clock, opts.interval);
  logging::Info("Starting daemon watchdog");
  for (;;) {
    // A failed check is logged and the loop goes on to the next tick.
    if (auto st = CheckDaemon(ctx, opts); !st) logging::Error("Unable to check for daemon process", {st.error()});
    // Select returns the index of the ready case, and 1 is DoneCase. The check runs before the
    // first wait, so even an ended context gets one check.
    if (base::Select(base::RecvCase(ticker.C()), base::DoneCase(ctx)) == 1) break;
  }
  logging::Info("Exiting daemon watchdog");
  ticker.Stop();
}

}  // namespace

// Entries that are not wholly a positive decimal number, such as "self" or ".", are skipped.
base::Result<std::vector<pid_t>> ListProcesses(const base::Context& ctx) {
  DIR* d = ::opendir("/proc");
  if (!d) return base::Fail(base::SysError("open /proc", errno));
  std::vector<pid_t> out;
  while (dirent* e = ::readdir(d)) {
    // The context is checked at each entry, and the directory is closed on this early return too.
    if (ctx.Done()) {
      ::closedir(d);
      return base::Fail(*ctx.Err());
    }
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// One read of up to 64 bytes, retried on EINTR. Trailing newlines and NULs are stripped.
base::Result<std::string> ProcessName(const base::Context& ctx, pid_t pid) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  std::string path = fmt::format("/proc/{}/comm", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("open " + path, errno));
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // errno is saved because close may change it.
  int err = errno;
  ::close(fd);
  if (n < 0) return base::Fail(base::SysError("read " + path, err));
  std::string name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

base::Result<uid_t> ProcessOwner(const base::Context& ctx, pid_t pid) {
  return processes::NewProc()->Uid(ctx, static_cast<int32_t>(pid));
}

base::Status CheckDaemon(const base::Context& ctx, const Options& given) {
  // Defaults are applied on every call, so CheckDaemon works with partly filled Options.
  Options opts = WithDefaults(given);
  std::vector<pid_t> pids;
  {
    auto [c, cancel] = base::WithTimeout(ctx, opts.limit);
    base::CancelOnExit guard(cancel);
    auto listed = opts.list(c);
    if (!listed) return base::Fail(base::Errorf("unable to get running processes: {}", listed.error()));
    pids = std::move(*listed);
  }
  for (pid_t pid : pids) {
    // Each pid gets a fresh timeout from ctx, so a slow lookup does not shorten the next one.
    auto [c, cancel] = base::WithTimeout(ctx, opts.limit);
    base::CancelOnExit guard(cancel);
    auto name = opts.name(c, pid);
    // Processes that vanish or cannot be read are skipped.
    if (!name || !EqualFold(*name, kDaemonProcessName)) continue;
    // Any user may call a process so; only root's, or one of our own user, is the daemon.
    auto owner = opts.owner(c, pid);
    // An owner lookup that fails does not count, and the search goes on.
    if (owner && (*owner == 0 || *owner == ::geteuid())) return base::Ok();
  }
  logging::Info("Daemon is not running; attempting to start it back up...", {{"name", opts.unit}});
  auto [c, cancel] = base::WithTimeout(ctx, opts.limit);
  base::CancelOnExit guard(cancel);
  services::Output out = opts.services->Start(c, opts.unit);
  if (!out.ok()) {
    // Both output streams go into the error, e.g. "(stdout: out text) (stderr: ...): exit status
    // 5".
    return base::Fail(base::Errorf("unable to start up daemon (stdout: {}) (stderr: {}): {}", out.out, out.err, *out.error));
  }
  logging::Info("Daemon started successfully", {{"name", opts.unit}});
  return base::Ok();
}

std::pair<base::Context, base::CancelFunc> StartWatchdog(const base::Context& ctx, Options given) {
  Options opts = WithDefaults(std::move(given));
  // watch is derived from ctx and stops the loop. done comes from Background, so only finish()
  // ends it, after Loop returns.
  auto [watch, stop] = base::WithCancel(ctx);
  auto [done, finish] = base::WithCancel(base::Context::Background());
  base::Task::Detached(
      [watch, finish, opts] {
        Loop(watch, opts);
        finish();
      },
      base::kSmallStack, "watchdog");
  return {done, stop};
}

}  // namespace corvane::watchdog
