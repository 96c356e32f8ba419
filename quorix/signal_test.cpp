#include "quorix/signal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::quorix {
namespace {

using namespace std::chrono_literals;

// Runs in a forked child: the first SIGINT runs the callback (which writes a byte to the
// pipe), a SIGTERM during the callback is absorbed, and a SIGINT after it ends the process.
[[noreturn]] void Child(int out) {
  std::atomic<int> calls{0};
  InstallSIGINTHandler([&] {
    calls++;
    ::kill(::getpid(), SIGTERM);  // arrives while the callback runs: absorbed
    std::this_thread::sleep_for(50ms);
    char c = 'c';
    [[maybe_unused]] auto n = ::write(out, &c, 1);
  });
  ::kill(::getpid(), SIGINT);
  for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // the absorbed SIGTERM must not have ended us
  char d = calls.load() == 1 ? 'd' : 'x';
  [[maybe_unused]] auto n = ::write(out, &d, 1);
  ::kill(::getpid(), SIGINT);  // default action now
  std::this_thread::sleep_for(5s);
  ::_exit(3);
}

TEST(SignalHookTest, FirstSignalRunsCallbackSecondEndsProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    Child(fds[1]);
  }
  ::close(fds[1]);
  std::string got;
  char buf[8];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got, "cd");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace corvane::quorix
