#include "quorix/signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/task.h"

namespace corvane::quorix {

namespace {

struct Hook {
  int sfd = -1;
  int stop_fd = -1;  // tells an earlier waiter to give up when it is replaced
};

std::mutex g_mu;
Hook g_current;

sigset_t TheSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void Wait(Hook hook, std::function<void()> callback) {
  pollfd p[2] = {{hook.sfd, POLLIN, 0}, {hook.stop_fd, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(p, 2, -1);
    if (rc < 0) continue;
    if (p[1].revents) break;  // replaced by a newer hook
    if (p[0].revents) {
      signalfd_siginfo info;
      if (::read(hook.sfd, &info, sizeof info) != sizeof info) continue;
      // Further signals while the callback runs stay pending in the blocked mask: absorbed.
      callback();
      std::lock_guard lock(g_mu);
      if (g_current.sfd == hook.sfd) {
        // Back to the default action: the next signal ends the process. Signals already
        // pending are discarded first, so only a new one does.
        sigset_t set = TheSignals();
        struct sigaction dfl {};
        dfl.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &dfl, nullptr);
        ::sigaction(SIGTERM, &dfl, nullptr);
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &dfl, nullptr);
        ::sigaction(SIGTERM, &dfl, nullptr);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        // Other threads inherited the blocked mask; a process-directed signal would stay
        // pending for them. Unblocking here is enough: the kernel delivers a process signal
        // to any thread that does not block it, and this thread lives on below.
        g_current = Hook{};
        ::close(hook.sfd);
        ::close(hook.stop_fd);
        for (;;) ::pause();
      }
      break;
    }
  }
  ::close(hook.sfd);
  ::close(hook.stop_fd);
}

}  // namespace

void InstallSIGINTHandler(std::function<void()> callback) {
  sigset_t set = TheSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Hook hook;
  hook.sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  hook.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  {
    std::lock_guard lock(g_mu);
    if (g_current.stop_fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(g_current.stop_fd, &one, sizeof one);
    }
    g_current = hook;
  }
  base::Task::Detached([hook, cb = std::move(callback)] { Wait(hook, cb); }, 64 * 1024, "signals");
}

}  // namespace corvane::quorix
