/*
 * Runs a helper program in its own process group, with stdin from /dev/null and stdout and stderr
 * merged onto one pipe the test reads. Bytes read are kept twice: pending_ holds text not yet
 * split into lines for WaitForLine, and seen_ holds everything for Output. WaitForExit drains the
 * pipe to its end and then reaps the child, caching the status, and the destructor signals the
 * whole group unless that status is already known.
 */
#include "base/testing/childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvane::base::testing {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
  int p[2];
  // O_CLOEXEC keeps the raw pipe ends out of the child; the dup2 copies on descriptors 1 and 2
  // lose the flag, so only those survive the spawn.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    std::perror("child process: pipe");
    std::abort();
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that ending it also ends what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group id 0 makes the child's pid its group id, which kill(-pid_) in the destructor addresses.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[1]);
  if (rc != 0) {
    std::fprintf(stderr, "child process: cannot start %s: %s\n", args[0], std::strerror(rc));
    std::abort();
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, p[0]));
}

ChildProcess::~ChildProcess() {
  // A status means WaitForExit already reaped the child, so it is not signalled.
  if (exit_status_) {
    ::close(fd_);
    return;
  }
  ::kill(-pid_, SIGTERM);
  int status = 0;
  // A peer that ignores SIGTERM gets SIGKILL after a grace of a second.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::close(fd_);
      return;
    }
    ::usleep(10000);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  ::close(fd_);
}

std::string ChildProcess::WaitForLine(std::string_view needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each complete line leaves pending_ whether or not it matches, so a later call never sees it
    // again; seen_ still has it.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line.find(needle) != std::string::npos) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd pfd{fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<std::size_t>(n));
    seen_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  // Reading to end of file keeps a child that writes a lot from blocking on a full pipe before it
  // can exit.
  while (!output_ended_) {
    if (left() <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_ended_ = true;
      break;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    seen_.append(buf, static_cast<std::size_t>(n));
  }
  // The output ends when the child closes it, which is at its end unless it closed it early.
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // For example, a child ended by SIGKILL (9) reports 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (left() <= 0) return std::nullopt;
    ::usleep(10000);
  }
}

}  // namespace corvane::base::testing
