/*
 * Tests the /proc process lister against a live child process and a hand-built fixture tree, and
 * tests the fake lister. The live test starts a child through a symlink whose name is longer than
 * the kernel keeps, so Name has to be completed from the command line. The fixture test writes
 * comm, cmdline and status files under a temporary root and passes that root to NewProc.
 */
#include "platform/processes/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane::processes {
namespace {

namespace fs = std::filesystem;

// A child process started through a link with a name longer than the kernel keeps, so the
// name must be completed from the command line.
class Child {
 public:
  // The link's 22-character name is longer than the kernel keeps: comm holds only its first 15,
  // "quillo-renderer".
  explicit Child(const fs::path& dir) {
    link_ = dir / "quillo-renderer-helper";
    fs::create_symlink("/bin/sleep", link_);
    // The write end closes on exec, so reading it to its end waits for the exec.
    int fds[2];
    // The read below returns end of file once every write end is closed. The parent closes its own
    // end, and the child's end closes on a successful exec or on _exit, so construction returns
    // only after the child runs sleep.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(link_.c_str(), link_.c_str(), "30", "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) > 0) {
    }
    ::close(fds[0]);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  const fs::path& link() const { return link_; }

 private:
  fs::path link_;
  pid_t pid_ = -1;
};

// The folder name carries this process's pid, so test binaries running at the same time use
// separate folders; removing it first clears anything left by an earlier run.
fs::path TempDir() {
  auto d = fs::temp_directory_path() / ("corvane-proc-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(ProcTest, ReadsARealChildProcess) {
  auto dir = TempDir();
  Child child(dir);
  auto lister = NewProc();
  auto ctx = base::Context::Background();

  auto pids = lister->Pids(ctx);
  ASSERT_TRUE(pids) << pids.error().Message();
  EXPECT_TRUE(std::is_sorted(pids->begin(), pids->end()));
  EXPECT_NE(std::find(pids->begin(), pids->end(), child.pid()), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());

  auto name = lister->Name(ctx, child.pid());
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "quillo-renderer-helper");

  auto cmd = lister->Cmdline(ctx, child.pid());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, child.link().string() + " 30 1");

  auto exe = lister->Exe(ctx, child.pid());
  ASSERT_TRUE(exe);
  // The exe link resolves to the real binary, not to the symlink the child was started through, so
  // the expected value is /bin/sleep's canonical path.
  EXPECT_EQ(*exe, fs::canonical("/bin/sleep").string());

  auto ppid = lister->Ppid(ctx, child.pid());
  ASSERT_TRUE(ppid);
  EXPECT_EQ(*ppid, ::getpid());

  auto uid = lister->Uid(ctx, child.pid());
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ::getuid());

  auto user = lister->Username(ctx, child.pid());
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(*user, *LookupUsername(::getuid()));
  fs::remove_all(dir);
}

TEST(ProcTest, ShortNamesAndKernelCutNamesFromAFakeTree) {
  auto root = TempDir();
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  };
  // A name cut to 15 characters whose first argument does not complete it stays as it is.
  write("12/comm", "abcdefghijklmno\n");
  // The explicit length of 17 keeps the NULs: "/usr/bin/other" (14) + NUL + "x" + NUL. The first
  // argument does not complete "abcdefghijklmno", so the cut name is kept.
  write("12/cmdline", std::string("/usr/bin/other\0x\0", 17));
  write("12/status", "Name:\tabcdefghijklmno\nPPid:\t1\nUid:\t1000\t1000\t1000\t1000\n");
  // A kernel thread: empty command line.
  write("7/comm", "kworker/0:1\n");
  write("7/cmdline", "");
  write("7/status", "Name:\tkworker/0:1\nPPid:\t2\nUid:\t0\t0\t0\t0\n");
  // Entries such as "self" and "sys" are not numbers and must be left out of Pids.
  write("self/comm", "x\n");  // not a process id
  fs::create_directories(root / "sys");

  auto lister = NewProc(root.string());
  auto ctx = base::Context::Background();
  auto pids = lister->Pids(ctx);
  ASSERT_TRUE(pids);
  // Numeric order puts 7 before 12, where an order by text would put "12" first.
  EXPECT_EQ(*pids, (std::vector<int32_t>{7, 12}));
  EXPECT_EQ(*lister->Name(ctx, 12), "abcdefghijklmno");
  EXPECT_EQ(*lister->Name(ctx, 7), "kworker/0:1");
  EXPECT_EQ(*lister->Cmdline(ctx, 7), "");
  EXPECT_EQ(*lister->Ppid(ctx, 7), 2);
  EXPECT_EQ(*lister->Uid(ctx, 12), 1000u);
  EXPECT_FALSE(lister->Name(ctx, 99)) << "a process that is gone fails";
  EXPECT_FALSE(lister->Exe(ctx, 12)) << "no exe link";

  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(lister->Pids(done));
  fs::remove_all(root);
}

TEST(FakeTest, DetailsFailOnTheirOwn) {
  Fake f;
  f.Add({.pid = 5, .name = "node", .cmdline = "node x"});
  auto ctx = base::Context::Background();
  EXPECT_EQ(*f.Name(ctx, 5), "node");
  EXPECT_FALSE(f.Exe(ctx, 5));
  EXPECT_FALSE(f.Name(ctx, 6));
  f.FailList(base::MakeError("boom"));
  EXPECT_FALSE(f.Pids(ctx));
  // The failing call to Pids is still counted.
  EXPECT_EQ(f.ListCalls(), 1);
}

}  // namespace
}  // namespace corvane::processes
