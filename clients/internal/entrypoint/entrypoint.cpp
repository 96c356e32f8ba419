/*
 * Holds the client's advisory per-user lock file and runs the program under a cancellable context.
 * Only the systray command, when not asking for help or a version, claims the lock. Another holder
 * makes the run exit 0 without executing. The lock is released after execution and before the exit
 * status is chosen.
 */
#include "clients/internal/entrypoint/entrypoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/syserror.h"
#include "internal/logging/log.h"
#include "internal/xdg/xdg.h"
#include "quorix/signal.h"

namespace corvane::clients::entrypoint {

// Closing the descriptor releases the flock lock held on it.
Flock::~Flock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<Flock>> ClaimFlock() {
  const std::string path = xdg::ConfigHomeDir() + "/" + kLockName;
  // O_NOFOLLOW refuses a symbolic link at the lock path; the file is created readable only by its
  // owner.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("unable to open file lock ({}): {}", path, base::SysError("open", errno)));
  // LOCK_NB makes a held lock fail at once instead of waiting. On success the Flock owns fd.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<Flock>(fd);
  // errno is saved before close can change it.
  int err = errno;
  ::close(fd);
  // A lock held elsewhere is not an error: a null pointer reports it.
  if (err == EWOULDBLOCK) return std::unique_ptr<Flock>();
  return base::Fail(base::SysError("flock " + path, err));
}

int Run(subcmd::Program& program, const std::vector<std::string>& args) {
  std::unique_ptr<Flock> lock;
  if (subcmd::Program::CommandName(args) == subcmd::kSystray) {
    // Help and version arguments neither take nor test the lock; the program then runs no
    // session either (Program::IsInfoOnly).
    if (!subcmd::Program::IsInfoOnly(args)) {
      auto got = ClaimFlock();
      if (!got) {
        logging::Error("Unable to retrieve lock", {got.error()});
        return 1;
      }
      // Another instance runs for this user.
      if (!*got) return 0;
      lock = std::move(*got);
    }
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // SIGINT cancels ctx, which Execute receives.
  quorix::InstallSIGINTHandler(cancel);
  base::Status st = program.Execute(ctx, args);
  // Cancelling after Execute returns releases what the context holds, whatever the outcome.
  cancel();
  lock.reset();
  if (!st) {
    // Errors that carry their own exit code return it without being logged.
    if (auto code = subcmd::ExitCode(st.error())) return *code;
    logging::Error("Unable to execute client run", {st.error()});
    return 1;
  }
  return 0;
}

}  // namespace corvane::clients::entrypoint
