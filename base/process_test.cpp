#include "base/process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/syserror.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

ProcessResult MustRun(ProcessOptions o) {
  auto r = RunProcess(Context::Background(), o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(ProcessResult{});
}

TEST(ProcessTest, ArgumentsEnvironmentFolderAndStatus) {
  // Arguments reach the program as they are: no shell splits or expands them.
  auto echo = MustRun({.argv = {"printf", "%s|%s", "a b", "$HOME;*"}});
  EXPECT_EQ(echo.out, "a b|$HOME;*");
  EXPECT_TRUE(echo.Success());

  auto env = MustRun({.argv = {"env"}, .env = std::vector<std::string>{"ONLY=1"}});
  EXPECT_EQ(env.out, "ONLY=1\n");

  auto pwd = MustRun({.argv = {"pwd"}, .dir = "/usr"});
  EXPECT_EQ(pwd.out, "/usr\n");

  auto status = MustRun({.argv = {"sh", "-c", "echo oops >&2; exit 3"}});
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_EQ(status.err, "oops\n");
  EXPECT_FALSE(status.Success());
  EXPECT_EQ(status.ExitText(), "exit status 3");

  auto sig = MustRun({.argv = {"sh", "-c", "kill -KILL $$"}});
  EXPECT_EQ(sig.signal, SIGKILL);
  EXPECT_EQ(sig.ExitText(), "signal: killed");

  auto missing = RunProcess(Context::Background(), {.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT) << missing.error().Message();
  EXPECT_FALSE(RunProcess(Context::Background(), {}).has_value());
}

TEST(ProcessTest, LargeInputAndOutputsDoNotDeadlock) {
  // More than any pipe buffer on all three streams at once.
  std::string input(8 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  auto r = MustRun({.argv = {"sh", "-c", "head -c 3000000 /dev/zero >&2; cat"}, .stdin_data = input});
  EXPECT_TRUE(r.Success()) << r.ExitText();
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err.size(), 3000000u);

  // A program that never reads its input neither blocks us nor kills us with SIGPIPE.
  auto ignored = MustRun({.argv = {"true"}, .stdin_data = input});
  EXPECT_TRUE(ignored.Success());
  auto empty = MustRun({.argv = {"cat"}, .stdin_data = std::string()});
  EXPECT_EQ(empty.out, "");
  auto devnull = MustRun({.argv = {"cat"}});
  EXPECT_EQ(devnull.out, "");
}

TEST(ProcessTest, ExitIsSeenWhateverThePipesDo) {
  // Closes its output early and goes on running: the exit status is still awaited.
  auto closed = MustRun({.argv = {"sh", "-c", "echo early; exec >&- 2>&-; sleep 0.3; exit 4"}});
  EXPECT_EQ(closed.exit_code, 4);
  EXPECT_EQ(closed.out, "early\n");

  // Leaves a descendant holding the pipes: output is collected for the grace period, then
  // the result comes back without waiting for the descendant.
  auto t0 = std::chrono::steady_clock::now();
  auto left = MustRun({.argv = {"sh", "-c", "echo parent; (sleep 0.05; echo child; sleep 3) & exit 0"},
                       .kill_grace = 500ms});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_EQ(left.exit_code, 0);
  EXPECT_EQ(left.out, "parent\nchild\n");
}

bool Gone(pid_t pid) {
  // Dead, or a zombie waiting for its new parent to reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ProcessTest, CancellationKillsTheWholeGroup) {
  auto dir = std::filesystem::temp_directory_path() / ("proc_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pidfile = dir / "child.pid";
  struct Case {
    const char* name;
    std::string script;
    bool cancel;
  };
  std::vector<Case> cases = {
      {"cancel", "sleep 100 & echo $! > " + pidfile.string() + "; wait", true},
      // Ignores SIGTERM, so only SIGKILL after the grace ends it.
      {"deadline, stubborn", "trap '' TERM; sleep 100 & echo $! > " + pidfile.string() + "; wait; wait", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(pidfile);
    auto [ctx, cancel] = tc.cancel ? WithCancel(Context::Background())
                                   : WithTimeout(Context::Background(), 200ms);
    std::thread canceller;
    if (tc.cancel) {
      canceller = std::thread([c = cancel] {
        std::this_thread::sleep_for(200ms);
        c();
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = RunProcess(ctx, {.argv = {"sh", "-c", tc.script}, .kill_grace = 300ms});
    auto took = std::chrono::steady_clock::now() - t0;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), tc.cancel ? ErrCanceled() : ErrDeadlineExceeded())) << r.error().Message();
    EXPECT_LT(took, 10s);
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = Gone(child);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "grandchild " << child << " survived";
    cancel();
  }
  std::filesystem::remove_all(dir);

  // An already finished context starts nothing.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(RunProcess(done, {.argv = {"true"}}).has_value());
}

}  // namespace
}  // namespace corvane::base
