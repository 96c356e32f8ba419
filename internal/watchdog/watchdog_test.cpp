/*
 * Tests the watchdog with a process table in memory, a fake clock and a fake service manager.
 * ProcTest uses the real /proc and a forked child instead. Table announces every listing on a
 * channel, so a test can wait until a check has begun before it moves the clock or stops. Setting
 * block makes a listing wait until its context ends.
 */
#include "internal/watchdog/watchdog.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/chan.h"

namespace corvane::watchdog {
namespace {

using namespace std::chrono_literals;

// A process table the test controls; every listing is announced on `listed`.
struct Table {
  std::mutex mu;
  std::vector<std::pair<pid_t, std::string>> procs;
  // TrySend on a 64-slot buffer keeps a full channel from holding up a listing.
  base::Chan<int> listed{64};
  std::atomic<bool> block{false};
  ListFunc List() {
    return [this](const base::Context& ctx) -> base::Result<std::vector<pid_t>> {
      listed.TrySend(1);
      // A listing with block set imitates one that hangs: it returns only once its context has
      // ended.
      if (block) {
        ctx.Wait();
        return base::Fail(*ctx.Err());
      }
      std::lock_guard lock(mu);
      std::vector<pid_t> out;
      for (auto& p : procs) out.push_back(p.first);
      return out;
    };
  }
  NameFunc Name() {
    return [this](const base::Context&, pid_t pid) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      for (auto& p : procs) {
        if (p.first == pid) return p.second;
      }
      // An unknown pid gives an error, which CheckDaemon skips.
      return base::Fail("no such process");
    };
  }
};

class WatchdogTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.clock = &clock_;
    o.list = table_.List();
    o.name = table_.Name();
    // Every process reports root as owner, so the name alone decides.
    o.owner = [](const base::Context&, pid_t) -> base::Result<uid_t> { return 0; };
    o.services = services_;
    return o;
  }
  void AwaitListing() { ASSERT_TRUE(table_.listed.Recv(base::Context::Background()).has_value()); }

  base::FakeClock clock_;
  Table table_;
  std::shared_ptr<services::Fake> services_ = std::make_shared<services::Fake>();
};

TEST_F(WatchdogTest, RunningDaemonInAnyCaseIsLeftAlone) {
  // "CORVANED" must count as the daemon despite its case.
  table_.procs = {{1, "systemd"}, {7, "CORVANED"}};
  auto [done, stop] = StartWatchdog(base::Context::Background(), Opts());
  AwaitListing();  // the first check runs at once
  // Waiting for one pending timer means the loop sits in its tick wait, so Advance(5s) fires
  // exactly one tick.
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(5s);
  AwaitListing();
  stop();
  stop();  // a second stop is harmless
  done.Wait();
  EXPECT_TRUE(services_->Calls().empty());
}

TEST_F(WatchdogTest, MissingDaemonIsStartedAtEveryTick) {
  // "corvaned-helper" differs in length, so no process matches.
  table_.procs = {{1, "systemd"}, {2, "corvaned-helper"}};
  auto [done, stop] = StartWatchdog(base::Context::Background(), Opts());
  AwaitListing();
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(5s);
  AwaitListing();
  // The second pending timer means the second check, with its start, has finished before stop,
  // which gives two calls.
  ASSERT_TRUE(clock_.AwaitPending(1));
  stop();
  done.Wait();
  auto calls = services_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].verb, "start");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"corvaned.service"});
}

TEST_F(WatchdogTest, CheckErrors) {
  services_->SetAnswer("start", services::Output{"out text", "Unit corvaned.service not found.",
                                                 base::MakeError("exit status 5")});
  auto st = CheckDaemon(base::Context::Background(), Opts());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "unable to start up daemon (stdout: out text) (stderr: Unit corvaned.service not found.): exit status 5");

  // A listing that outlasts its limit fails around the context's deadline error.
  Options o = Opts();
  o.limit = 20ms;
  table_.block = true;
  st = CheckDaemon(base::Context::Background(), o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to get running processes: context deadline exceeded");
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
  // The single call is the first CheckDaemon's; the listing that timed out never reached start.
  EXPECT_EQ(services_->Calls().size(), 1u);
}

// Stopping cancels watch, which ends the blocked listing's context; the check fails, the loop
// exits and nothing is started.
TEST_F(WatchdogTest, StopDuringACheckCutsItShort) {
  table_.block = true;
  auto [done, stop] = StartWatchdog(base::Context::Background(), Opts());
  AwaitListing();
  stop();
  done.Wait();
  EXPECT_TRUE(services_->Calls().empty());
}

// The loop checks before it waits, so a context ended beforehand still gets one listing. That
// listing sees the ended context and fails, so nothing is started.
TEST_F(WatchdogTest, EndedContextStillRunsTheFirstCheck) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  std::atomic<int> starts{0};
  Options o = Opts();
  o.list = [&](const base::Context& c) -> base::Result<std::vector<pid_t>> {
    ++starts;
    if (c.Done()) return base::Fail(*c.Err());
    return std::vector<pid_t>{};
  };
  auto [done, stop] = StartWatchdog(ctx, o);
  done.Wait();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_TRUE(services_->Calls().empty());
}

TEST(ProcTest, ListsUsAndReadsOurName) {
  auto pids = ListProcesses(base::Context::Background());
  ASSERT_TRUE(pids.has_value());
  EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
  auto name = ProcessName(base::Context::Background(), ::getpid());
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  // The name in /proc/<pid>/comm is cut to 15 bytes, so the expected name is cut the same way.
  EXPECT_EQ(*name, std::string("internal_watchdog_test").substr(0, 15));
  // pid 0 has no /proc entry, so name and owner both fail.
  EXPECT_FALSE(ProcessName(base::Context::Background(), 0).has_value());
  auto owner = ProcessOwner(base::Context::Background(), ::getpid());
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();
  EXPECT_EQ(*owner, ::geteuid());
  EXPECT_FALSE(ProcessOwner(base::Context::Background(), 0).has_value());
}

// Any user can call a process "corvaned"; one of another user must not pass for the daemon,
// or the real one would never be started again.
TEST(ProcTest, OnlyRootsOrOurOwnProcessCountsAsTheDaemon) {
  struct Case {
    uid_t uid;
    bool counts;
  } cases[] = {{::geteuid(), true}, {65534, false}};
  for (const Case& c : cases) {
    // Only root can make a process that runs as another user.
    if (c.uid != ::geteuid() && ::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root to make";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The child takes on the user, renames itself to corvaned, reports ready over the pipe, then
      // waits to be killed.
      if (::setresuid(c.uid, c.uid, c.uid) != 0 || ::prctl(PR_SET_NAME, "corvaned") != 0) ::_exit(1);
      if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char b = 0;
    // Reading the ready byte ensures the new name and user are in place before CheckDaemon looks.
    const bool started = ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
    auto services = std::make_shared<services::Fake>();
    Options o;
    // Only the child is listed, while name and owner come from the real /proc defaults.
    o.list = [child](const base::Context&) -> base::Result<std::vector<pid_t>> { return std::vector<pid_t>{child}; };
    o.services = services;
    auto st = CheckDaemon(base::Context::Background(), o);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(started) << "the child could not become user " << c.uid;
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // A start call must happen exactly when the process does not count as the daemon.
    EXPECT_EQ(services->Calls().empty(), c.counts) << "user " << c.uid;
  }
}

}  // namespace
}  // namespace corvane::watchdog
