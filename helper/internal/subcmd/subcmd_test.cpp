// The program itself, run as a child: its command line, its lock, and its monitor beside a
// scripted daemon and menu-bar client on the real IPC transport, against a local release hub.
#include "helper/internal/subcmd/subcmd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/testing/tempdir.h"
#include "internal/ipc/ipc.h"
#include "internal/logging/configure.h"
#include "internal/update/testutil.h"
#include "ipctransport/testutil.h"
#include "pkgs/version/version.h"
#include "tests/fixtures/yamuxpeer/process.h"

namespace corvane::helper::subcmd {
namespace {

namespace fs = std::filesystem;
using update::testing::ReadFile;
using update::testing::WriteFile;

// A log text without its colours.
std::string Plain(const std::string& text) { return logging::StripAnsi(text).value_or(text); }

// A root flag that takes a value swallows the next word, as "--config monitor" shows, and a word
// after "--" is a plain argument, so neither case names the command.
TEST(CommandName, FindsTheCommandBehindRootFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
  } cases[] = {
      {{"monitor"}, "monitor"},
      {{"--log-level", "debug", "monitor", "--repo", "x"}, "monitor"},
      {{"--config=/etc/c.yaml", "monitor"}, "monitor"},
      {{"--config", "monitor"}, ""},  // "monitor" is the flag's value
      {{"--version"}, ""},
      {{"help", "monitor"}, ""},
      {{"--", "monitor"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandName(c.args), c.name) << ::testing::PrintToString(c.args);
}

// Runs the built program as a child process, each test in its own folder named by the test
// process's pid and the test's name.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvaneh-test-" + std::to_string(::getpid())) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run with the same pid and test name left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    // The sockets' folder is short whatever TMPDIR is.
    sock_ = base::testing::ShortTempDir("cvh");
    ASSERT_FALSE(sock_.empty());
    // The service manager the program finds on its path: it records what it is asked.
    WriteFile((dir_ / "bin/systemctl").string(),
              "#!/bin/sh\necho \"$*\" >> " + (dir_ / "systemctl.log").string() +
                  "\ncase \"$1\" in show) echo ActiveState=active;; esac\nexit 0\n");
    ::chmod((dir_ / "bin/systemctl").c_str(), 0755);
    ::setenv("CORVANE_SOCKET_DIR", sock_.c_str(), 1);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    if (!sock_.empty()) fs::remove_all(sock_);
    std::error_code ec;
    // fs::remove deletes a folder only when it is empty, so the shared parent goes only after the
    // last test; the error on a non-empty folder is ignored through ec.
    fs::remove(dir_.parent_path(), ec);  // once the last test's folder is gone
  }

  static std::string Binary() {
    if (const char* b = std::getenv("CORVANE_BINARY_DIR")) return std::string(b) + "/helper/corvaneh";
    // Without CORVANE_BINARY_DIR the binary is looked up two folders above the test executable.
    return (fs::read_symlink("/proc/self/exe").parent_path() / "../../corvaneh").lexically_normal().string();
  }
  static bool Root() { return ::geteuid() == 0; }

  std::vector<std::string> Env(const std::vector<std::string>& extra) const {
    const std::string home = (dir_ / "home").string();
    // The test's bin comes first so that the fake systemctl is found before any real one; the XDG
    // variables keep the configuration folder and thus the fallback lock inside the test's home.
    std::vector<std::string> env = {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin",
                                    "HOME=" + home,
                                    "XDG_CONFIG_HOME=" + home + "/.config",
                                    "XDG_DATA_HOME=" + home + "/.local/share",
                                    "XDG_CONFIG_DIRS=" + (dir_ / "etc").string(),
                                    "CORVANE_SOCKET_DIR=" + sock_.string(),
                                    "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Runs the program to its end as the nobody user (when we are root), so that "/var/run"
  // refuses it as it refuses any other user.
  base::ProcessResult AsUser(const std::vector<std::string>& args) {
    if (Root()) {
      base::ProcessOptions chown;
      chown.argv = {"chown", "-R", "65534:65534", (dir_ / "home").string()};
      // As root, the home is handed to uid and gid 65534 so that the unprivileged child can create
      // its configuration folder and lock there.
      EXPECT_TRUE(base::RunProcess(base::Context::Background(), chown)->Success());
    }
    base::ProcessOptions po;
    // setpriv switches to uid and gid 65534 and drops the supplementary groups before starting the
    // program.
    if (Root()) po.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    po.argv.push_back(Binary());
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.env = Env({});
    auto r = base::RunProcess(base::Context::Background(), po);
    EXPECT_TRUE(r.has_value());
    // A failed start yields an empty result; the EXPECT above has already recorded the failure.
    return r ? *r : base::ProcessResult{};
  }

  // Starts the program in the background with its log lines on the stdout pipe. Run as root
  // it gets a /run of its own, where its lock goes; with own_pids only its own processes are
  // seen too.
  std::unique_ptr<fixtures::Subprocess> Start(const std::vector<std::string>& args,
                                              const std::vector<std::string>& env, bool own_pids = false) {
    std::vector<std::string> argv;
    // With sh -c the word after the script becomes $0, so Binary() is what gets executed with the
    // test's arguments as "$@"; exec replaces the shell so that signals reach the program, and
    // 2>&1 puts its log on the stdout pipe.
    std::string script = "exec \"$0\" \"$@\" 2>&1";
    if (Root()) {
      argv = {"unshare", "-m"};
      // Adds a pid namespace with a fresh /proc; --kill-child ends the program if unshare itself
      // dies.
      if (own_pids) argv.insert(argv.end(), {"-p", "-f", "--mount-proc", "--kill-child"});
      script = "mount -t tmpfs tmpfs /run && " + script;
    }
    argv.insert(argv.end(), {"/bin/sh", "-c", script, Binary()});
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = fixtures::Subprocess::Start(argv, Env(env));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  fs::path dir_;
  fs::path sock_;
};

TEST_F(ProgramTest, VersionHelpAndCommandLineErrors) {
  auto v = AsUser({"--version", "--no-log-file"});
  EXPECT_EQ(v.exit_code, 0);
  // The version text starts with the product name and a blank line before the version field.
  EXPECT_TRUE(v.out.starts_with("corvane\n\nversion:\t")) << v.out;
  EXPECT_TRUE(v.out.ends_with("\n"));

  auto bare = AsUser({});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, "");

  auto help = AsUser({"monitor", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Run the monitor"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--update-interval"), std::string::npos);
  EXPECT_EQ(help.err, "") << "help needs neither the lock nor logging";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"monitor", "--bogus"}, 2, "Error: unknown flag: --bogus"},
      {{"monitor", "--release-train-offset", "two"}, 2, "Error: "},
      {{"monitor", "--start-watchdog=sometimes"}, 2, "invalid argument \"sometimes\" for \"--start-watchdog\" flag"},
      {{"bogus"}, 1, "Unable to execute helper run"},
      {{"--config", (dir_ / "missing.yaml").string(), "--version"}, 1, "Config file does not exist"},
  };
  for (const auto& c : cases) {
    auto r = AsUser(c.args);
    EXPECT_EQ(r.exit_code, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

TEST_F(ProgramTest, OneMonitorAtATimeWithItsLockInTheUserFolder) {
  const fs::path lock = dir_ / "home/.config/corvane" / kLockName;
  // An interval with days does not parse; the monitor held the lock in the user folder,
  // since "/var/run" refuses this user.
  auto r = AsUser({"monitor", "--update-interval", "1d", "--no-log-file", "--start-watchdog=false"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Unable to execute helper run"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unable to start updater: unable to parse update interval '1d'"), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(lock));
  // The lock file is made readable and writable by its owner only.
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms(0600));

  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The test now holds the lock, so every claim by a child finds another holder.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto second = AsUser({"monitor", "--update-interval", "1d"});
  EXPECT_EQ(second.exit_code, 0) << "another instance holds the lock";
  // The early claim in Run ends the program with status 0 before anything is logged.
  EXPECT_EQ(second.out + second.err, "");
  // A positional "help" does not keep the monitor from running, so it claims the lock too
  // (after the start-up step has logged).
  auto help = AsUser({"monitor", "help", "--update-interval", "1d"});
  EXPECT_EQ(help.exit_code, 0);
  // Here Run's early claim is skipped; Monitor's claim then ends the run with status 0 before the
  // cmd=monitor logger is set, so no line carries it.
  EXPECT_EQ(Plain(help.err).find("cmd=monitor"), std::string::npos) << help.err;
  ::close(fd);
}

TEST_F(ProgramTest, AnswersTheDaemonWithItsOwnConfigurationFromTheEnvironment) {
  ipc::Server daemon(ipc::kChannelHelper, false);
  ASSERT_TRUE(daemon.Start(base::Context::Background()));
  auto p = Start({"monitor", "--no-log-file", "--start-watchdog=false"},
                 {"CORVANE_REPO=releases/other", "CORVANE_RELEASE_TRAIN=weekly"});
  ASSERT_TRUE(p);
  auto is = [](ipc::MessageType t) { return [t](const ipctransport::Message& m) { return !m.err && m.msg_type == t; }; };
  // The helper's first message on the channel is an empty request for its configuration.
  auto request = ipctransport::testing::ReadUntil(daemon, is(ipc::MsgHelperConfiguration), std::chrono::seconds(30));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->data, "");
  // An empty request of the same type asks for the helper's own configuration.
  ASSERT_TRUE(daemon.WriteWithCtx(base::Context::Background(), ipc::MsgHelperConfiguration, ""));
  auto own = ipctransport::testing::ReadUntil(daemon, is(ipc::MsgHelperConfiguration), std::chrono::seconds(30));
  ASSERT_TRUE(own);
  // The daemon sent no user, so no user keys appear; "dev" is the version this test build answers
  // with.
  EXPECT_EQ(nlohmann::json::parse(own->data, nullptr, false),
            (nlohmann::json{{"repo", "releases/other"}, {"currentVersion", "dev"},
                            {"currentVersionNumeric", version::Values().numeric_version},
                            {"releaseTrain", "Stable"}}))
      << own->data;
  // Expected to end the program with status 0, after the monitor logged that it stopped.
  auto st = p->Stop(SIGTERM);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, 0);
  EXPECT_TRUE(p->WaitLineContaining("Helper monitor stopped"));
  // With --start-watchdog=false no watchdog line appears at all.
  EXPECT_FALSE(p->WaitLineContaining("Starting daemon watchdog")) << "the watchdog was switched off";
}

// Beside a running daemon the helper gets its configuration and starts its update loop; the
// attended question reaches the menu-bar client through the daemon, and a no skips the cycle.
TEST_F(ProgramTest, AnAttendedQuestionReachesTheClientAndANoSkipsTheCycle) {
  update::testing::Scratch keys;
  update::testing::MakeKey(keys.Path(), "release");
  update::testing::Hub hub(keys.Path("hub"));
  // The hub serves v2.4.1 as an app release that replaces the file at dir_/app, signed with the
  // test key.
  hub.Publish("releases/corvane",
              {{"v2.4.1", false,
                update::testing::FileRelease(update::kUpdateKindApp, "2.4.1", "app", (dir_ / "app").string(),
                                             keys.Path("release.key"))}});
  WriteFile((dir_ / "app").string(), "app 2.3.0");

  const base::Context bg = base::Context::Background();
  ipc::Server daemon(ipc::kChannelHelper, false);
  ASSERT_TRUE(daemon.Start(bg));
  // Plays the daemon's side of the menu-bar channel, which the client below connects to.
  ipc::Server tray(ipc::kChannelCorvane, false);
  ASSERT_TRUE(tray.Start(bg));
  // The client lives on the context it starts with.
  auto [client_ctx, stop_client] = base::WithCancel(bg);
  base::CancelOnExit stop_client_guard(stop_client);
  ipc::Client client(ipc::kChannelCorvane);
  ASSERT_TRUE(client.Start(client_ctx));

  auto p = Start({"monitor", "--update-interval", "1m", "--repo", "releases/corvane", "--start-watchdog=false",
                  "--no-log-file"},
                 {"CORVANE_RELEASE_HUB=" + hub.URL(), "CORVANE_UPDATE_SIGNING_KEY=" + ReadFile(keys.Path("release.pub"))});
  ASSERT_TRUE(p);
  auto configured = p->WaitLineContaining("Updater configured", std::chrono::seconds(30));
  ASSERT_TRUE(configured) << configured.error().Message();
  // Colours are stripped before the key=value pairs are matched.
  EXPECT_NE(Plain(*configured).find("repo=releases/corvane update-interval=1m"), std::string::npos) << *configured;

  auto is = [](ipc::MessageType t) { return [t](const ipctransport::Message& m) { return !m.err && m.msg_type == t; }; };
  ASSERT_TRUE(ipctransport::testing::ReadUntil(daemon, is(ipc::MsgHelperConfiguration), std::chrono::seconds(30)));
  ipc::HelperConfiguration cfg;
  cfg.attended_upgrades = true;
  cfg.current_uid = "1000";
  cfg.current_username = "alice";
  cfg.current_version = "2.3.0";
  cfg.current_version_numeric = "2.3.0000";
  cfg.release_train = "Stable";
  ipc::Status status;
  status.helper_configuration = cfg;
  // attended_upgrades is true, so the run asks before upgrading.
  ASSERT_TRUE(daemon.WriteWithCtx(bg, ipc::MsgStatus, *ipc::EncodeJSON(status)));

  // The daemon relays the question to the menu-bar client ...
  auto question = ipctransport::testing::ReadUntil(daemon, is(ipc::MsgUpgradeConfirmation), std::chrono::seconds(30));
  ASSERT_TRUE(question);
  EXPECT_EQ(question->data, "2.4.1");
  // The test does the daemon's relaying itself, passing the offered version on to the menu bar as
  // an upgrade offer.
  ASSERT_TRUE(tray.WriteWithCtx(bg, ipc::MsgUpgradeAvailable, question->data));
  // ... whose user says no ...
  auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::seconds(30));
  base::CancelOnExit guard(cancel);
  // Waits at most 30 seconds for the offer to reach the client.
  auto shown = client.StdCh().Recv(ctx);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->msg_type, ipc::MsgUpgradeAvailable);
  EXPECT_EQ(shown->data, "2.4.1");
  ASSERT_TRUE(client.WriteWithCtx(bg, ipc::MsgUpgradeConfirmation, "false"));
  // ... and the daemon hands the answer back to the helper.
  auto answer = ipctransport::testing::ReadUntil(tray, is(ipc::MsgUpgradeConfirmation), std::chrono::seconds(30));
  ASSERT_TRUE(answer);
  // The answer "false" goes back to the helper as an upgrade confirmation.
  ASSERT_TRUE(daemon.WriteWithCtx(bg, ipc::MsgUpgradeConfirmation, answer->data));

  auto declined = p->WaitLineContaining("User declined upgrade. Skipping this cycle.", std::chrono::seconds(30));
  EXPECT_TRUE(declined) << declined.error().Message();
  auto st = p->Stop(SIGTERM);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, 0);
  // The declined upgrade leaves the app file as it was.
  EXPECT_EQ(ReadFile((dir_ / "app").string()), "app 2.3.0");
  client.Close();
}

TEST_F(ProgramTest, TheWatchdogStartsAMissingDaemon) {
  if (!Root()) GTEST_SKIP() << "needs root for a process namespace in which no daemon runs";
  // Inside its own pid namespace no daemon process is visible, so the watchdog starts one; the
  // fake systemctl records the request.
  auto p = Start({"monitor", "--no-log-file"}, {}, true);
  ASSERT_TRUE(p);
  auto started = p->WaitLineContaining("Daemon started successfully", std::chrono::seconds(30));
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_NE(ReadFile((dir_ / "systemctl.log").string()).find("start corvaned.service"), std::string::npos);
}

}  // namespace
}  // namespace corvane::helper::subcmd
