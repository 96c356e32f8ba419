/*
 * Runs a program from an argument vector with posix_spawnp, feeding standard input from a pipe or
 * /dev/null and capturing standard output and error through pipes. A single poll loop then reads
 * output, writes input and notices both the leader's exit, through a pidfd, and the end of the
 * context. The child leads its own process group, so cancellation sends SIGTERM and then SIGKILL
 * to the whole group. Fd owns each descriptor, so every early return closes whatever pipes exist
 * at that point. ExitText turns the recorded waitpid outcome into text.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/syserror.h"

extern char** environ;

namespace corvane::base {

std::string ProcessResult::ExitText() const {
  if (signal != 0) {
    // sigabbrev_np returns null for a number with no known name. For a known signal its
    // description, such as "Killed" for SIGKILL, is lowered below to give "signal: killed".
    std::string name = ::sigabbrev_np(signal) ? ::sigdescr_np(signal) : fmt::format("signal {}", signal);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fmt::format("signal: {}", name);
  }
  return fmt::format("exit status {}", exit_code);
}

namespace {

using Steady = std::chrono::steady_clock;

// A move-only owner of one descriptor, where -1 means none. Declaring the move members removes
// copying, so one descriptor is never closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  // Release clears fd_ before Reset looks at it, so self-move keeps the descriptor open.
  Fd& operator=(Fd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Called with no argument it closes and empties the Fd. The loop uses this to drop a finished
  // stream from its poll set.
  void Reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

Status MakePipe(Fd& r, Fd& w) {
  int p[2];
  // O_CLOEXEC keeps this process's pipe ends out of the child and any other spawned program. The
  // dup2 copies on 0, 1 and 2 do not carry the flag, so the child still gets its standard streams.
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  r.Reset(p[0]);
  w.Reset(p[1]);
  return Ok();
}

// Writes to a pipe whose reader may be gone, without letting SIGPIPE end this process:
// the signal is blocked in this thread and a pending one is taken back.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  // With SIGPIPE blocked, writing to a closed pipe leaves SIGPIPE pending on this thread. A
  // zero-timeout sigtimedwait consumes it, so unblocking afterwards delivers nothing.
  if (n < 0 && err == EPIPE) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Restored because sigtimedwait sets errno to EAGAIN when nothing is pending, and callers test
  // the write's errno.
  errno = err;
  return n;
}

// Milliseconds until `until`, as poll's timeout. The cast truncates, so one is added to avoid
// waking just before the deadline: 1.4 ms left gives 1, then 2. The value is capped at 2^30 to fit
// an int, and is 0 once the deadline has passed.
int PollMs(Steady::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opts) {
  if (opts.argv.empty()) return Fail("run: no program given");
  const std::string& prog = opts.argv[0];
  auto fail = [&](const Error& e) { return Fail(Wrap(e, fmt::format("run {}", prog))); };
  // An already finished context fails before any pipe is made or any process started.
  if (ctx.Done()) return fail(*ctx.Err());

  // in_r and in_w stay -1 when no stdin_data is given.
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (auto s = MakePipe(out_r, out_w); !s) return fail(s.error());
  if (auto s = MakePipe(err_r, err_w); !s) return fail(s.error());
  if (opts.stdin_data) {
    if (auto s = MakePipe(in_r, in_w); !s) return fail(s.error());
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  // A failing chdir in the child comes back as posix_spawnp's return code.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that cancellation reaches everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // Dispositions that this process ignores survive exec. SETSIGDEF resets the listed signals to
  // their defaults, and the empty mask unblocks everything in the child.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawnp searches PATH when prog has no slash. It returns an error number rather than
  // setting errno, so "/nonexistent/program" fails here with ENOENT.
  int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(SysError("start", rc));
  // This process's copies of the child's ends must close, or reads on out_r and err_r would never
  // see end of file.
  out_w.Reset();
  err_w.Reset();
  in_r.Reset();

  // The pidfd becomes readable when the process exits. On kernels without pidfd_open the Fd holds
  // -1, and exit is found by the 50 ms polling below.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Nonblocking, so a write after POLLOUT takes what fits instead of stalling while the child
  // waits for its output to be read.
  if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);

  ProcessResult result;
  std::size_t in_done = 0;
  // Empty input closes at once, so the child sees end of file immediately.
  if (opts.stdin_data && opts.stdin_data->empty()) in_w.Reset();
  bool exited = false, cancelled = false, killed = false;
  Steady::time_point kill_at{}, give_up_at{};
  int status = 0;

  // reap retries waitpid on EINTR. After a normal exit it opens the window for collecting output
  // from leftover descendants; after cancellation that window is set by the SIGKILL step instead.
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, flags);
    } while (w < 0 && errno == EINTR);
    if (w == pid) {
      exited = true;
      if (!cancelled) give_up_at = Steady::now() + opts.kill_grace;
    }
  };

  // The loop runs until both output pipes reach end of file and the leader is reaped, or until the
  // give-up time breaks it.
  while (out_r.get() >= 0 || err_r.get() >= 0 || !exited) {
    if (!cancelled && ctx.Done()) {
      cancelled = true;
      ::kill(-pid, SIGTERM);
      kill_at = Steady::now() + opts.kill_grace;
    }
    if (cancelled && !killed && Steady::now() >= kill_at) {
      killed = true;
      ::kill(-pid, SIGKILL);
      give_up_at = Steady::now() + opts.kill_grace;
    }
    // A leader that has exited may leave descendants holding the pipes; collect what they
    // write for a while, then stop listening.
    if (exited && give_up_at != Steady::time_point{} && Steady::now() >= give_up_at) break;

    pollfd p[5];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_r.get() >= 0) i_out = static_cast<int>(n), p[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) i_err = static_cast<int>(n), p[n++] = {err_r.get(), POLLIN, 0};
    if (in_w.get() >= 0) i_in = static_cast<int>(n), p[n++] = {in_w.get(), POLLOUT, 0};
    if (!exited && pidfd.get() >= 0) i_pid = static_cast<int>(n), p[n++] = {pidfd.get(), POLLIN, 0};
    const int ctx_fd = cancelled ? -1 : ctx.Fd();
    if (ctx_fd >= 0) p[n++] = {ctx_fd, POLLIN, 0};

    // The timeout is infinite while only descriptors matter, runs to kill_at during the SIGTERM
    // phase and to give_up_at after exit or SIGKILL. For example, with a 2000 ms grace and SIGTERM
    // sent 300 ms ago, it is about 1701 ms.
    int timeout = -1;
    if (cancelled && !killed) timeout = PollMs(kill_at);
    if (exited || killed) timeout = give_up_at == Steady::time_point{} ? 100 : PollMs(give_up_at);
    // Once the SIGKILL grace has run out, 10 ms keeps the loop from spinning while it waits to
    // reap.
    if (timeout == 0 && killed && !exited) timeout = 10;  // the kill is on its way
    // Without a pidfd (old kernels) the exit is noticed by looking now and then.
    if (!exited && pidfd.get() < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    // Without a descriptor for the context (none left) its end is noticed the same way.
    if (!cancelled && ctx_fd < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    int ready = ::poll(p, n, timeout);
    if (ready < 0 && errno != EINTR) {
      Error e = SysError("poll", errno);
      ::kill(-pid, SIGKILL);  // never leave the group running unwatched
      reap(0);
      return fail(e);
    }

    // Each ready stream gets one read of up to 64 KiB per round. End of file or a hard error
    // closes the stream, while EINTR and EAGAIN keep it. A hang-up also sets revents, so a hung-up
    // pipe is read until read returns 0.
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || p[idx].revents == 0) return;
      char buf[65536];
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    };
    if (ready > 0) {
      drain(i_out, out_r, result.out);
      drain(i_err, err_r, result.err);
      if (i_in >= 0 && p[i_in].revents != 0) {
        const std::string& data = *opts.stdin_data;
        // A nonblocking pipe may take only part of the data, so in_done advances by what was
        // written and the rest goes out on later rounds.
        ssize_t put = WriteNoSigpipe(in_w.get(), data.data() + in_done, data.size() - in_done);
        if (put > 0) in_done += static_cast<std::size_t>(put);
        // A program that stops reading its input is its own business.
        if (in_done == data.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) in_w.Reset();
      }
    }
    // Every round before the exit tries a nonblocking waitpid. The pidfd only serves to wake poll.
    if (i_pid >= 0 || pidfd.get() < 0) reap(WNOHANG);
  }
  in_w.Reset();
  if (!exited) {
    // Only reached after SIGKILL or a normal exit, so this does not wait long.
    reap(0);
  }
  // A cancelled run returns the context's error, even if the process exited by itself meanwhile,
  // and the collected output is dropped.
  if (cancelled) return fail(*ctx.Err());
  // exit_code stays -1 when a signal ended the process, and signal stays 0 after a normal exit.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace corvane::base
