// The program as one: `corvane systray` against a scripted daemon on the real IPC transport,
// and `corvane cleanup` with the file proxy settings and the stand-in control library.
#include "clients/internal/entrypoint/program.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "clients/internal/entrypoint/entrypoint.h"
#include "pkgs/version/version.h"
#include "clients/internal/systray/tray/testing_test.h"
#include "internal/platform/pac/pac.h"
#include "ipctransport/testutil.h"
#include "platform/consoleuser/consoleuser.h"
#include "ostrel/pkgs/token/identity_token.h"
#include "platform/keychain/keychain.h"
#include "tests/fixtures/gateway/gateway.h"
#include "tests/fixtures/platform/platform.h"
#include "tests/fixtures/softhsm/softhsm.h"
#include "tests/fixtures/yamuxpeer/process.h"

namespace corvane::clients::entrypoint {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path TestDir() {
  fs::path d = fs::temp_directory_path() / ("clients-entrypoint-" + std::to_string(::getpid())) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string Binary() {
  if (const char* b = std::getenv("CORVANE_BINARY_DIR")) return std::string(b) + "/clients/corvane";
  return (fs::read_symlink("/proc/self/exe").parent_path() / "../../corvane").lexically_normal().string();
}

// The program in an application folder of the test's, beside a daemon program it only looks
// for: a link to the built one where the file system allows it (the program finds its folder
// through /proc/self/exe), else a copy.
void InstallProgram(const fs::path& bin) {
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_hard_link(Binary(), bin / "corvane", ec);
  if (ec) fs::copy_file(Binary(), bin / "corvane");
  std::ofstream(bin / "corvaned") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "corvaned", fs::perms(0755));
}

constexpr uid_t kNobody = 65534;

// The client's folders, the system ones included, below dir: run as root, the client would
// otherwise log to and keep its files in the machine's agent folders.
void UseTestFolders(const fs::path& dir) {
  xdg::SetBaseDirsForTesting({dir.string(), (dir / "data").string(), (dir / "config").string(), {}});
  xdg::SetSystemPathsForTesting({(dir / "state/shared").string(), (dir / "state/log").string(),
                                 (dir / "state/run").string()});
  xdg::ResetStateForTesting();
}

void ForgetTestFolders() {
  xdg::ResetStateForTesting();
  xdg::SetSystemPathsForTesting({});
}

// `corvane systray` as the desktop user would run it, without a session bus or display, so the
// status item is the headless one on standard input and output. The program only talks to a
// daemon that runs as root, so the test needs root for its daemon and runs the program as
// nobody.
class SystrayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the client talks only to a daemon running as root";
    dir_ = TestDir();
    InstallProgram(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    base::ProcessOptions chown;
    chown.argv = {"chown", "-R", "65534:65534", (dir_ / "home").string(), (dir_ / "tmp").string()};
    ASSERT_TRUE(base::RunProcess(base::Context::Background(), chown)->Success());
    // The program's channel is always "corvane": it gets a socket folder of its own.
    sockets_ = fs::path(ipctransport::testing::TestSocketDir()) / ipctransport::testing::UniqueName("systray");
    fs::create_directories(sockets_);
    fs::permissions(sockets_, fs::perms(0755));
    ::setenv("CORVANE_SOCKET_DIR", sockets_.c_str(), 1);
    daemon_ = std::make_unique<tray::testing::ScriptedDaemon>(ipc::kChannelCorvane,
                                                              std::make_shared<consoleuser::Fake>(kNobody));
  }
  void TearDown() override {
    program_.reset();
    daemon_.reset();
    ::setenv("CORVANE_SOCKET_DIR", ipctransport::testing::TestSocketDir().c_str(), 1);
    if (!dir_.empty()) fs::remove_all(dir_.parent_path());
    if (!sockets_.empty()) fs::remove_all(sockets_);
  }

  void Launch(const std::vector<std::string>& flags = {}) {
    const std::string home = (dir_ / "home").string();
    std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home,
                                     "XDG_CONFIG_HOME=" + home + "/.config",
                                     "XDG_DATA_HOME=" + home + "/.local/share",
                                     "XDG_CONFIG_DIRS=" + (dir_ / "etc").string(),
                                     "TMPDIR=" + (dir_ / "tmp").string(), "CORVANE_SOCKET_DIR=" + sockets_.string(),
                                     "ASAN_OPTIONS=detect_leaks=0", "setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--", (dir_ / "bin/corvane").string(), "systray",
                                     "--no-log-file"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto p = fixtures::Subprocess::Start(argv);
    ASSERT_TRUE(p) << p.error().Message();
    program_ = std::move(*p);
  }
  // The full status request, then the start the token upkeep sends for code 2.
  void Establish(const ipc::Configuration& cfg) {
    auto first = daemon_->Next();
    EXPECT_EQ(first.msg_type, ipc::MsgStatus);
    EXPECT_EQ(first.data, ipc::kProvideFullStatus);
    daemon_->SendStatus(tray::testing::MakeStatus(ipc::StatusStartRequired, cfg));
    EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgStartSession);
    EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  }
  void ShutdownExitsZero() {
    daemon_->Send(ipc::MsgShutdown, "");
    auto code = program_->Stop(0);
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, 0);
  }

  fs::path dir_;
  fs::path sockets_;
  std::unique_ptr<tray::testing::ScriptedDaemon> daemon_;
  std::unique_ptr<fixtures::Subprocess> program_;
};

TEST_F(SystrayProgramTest, RunsTheSessionToRunningAndExitsZeroOnShutdown) {
  Launch();
  auto first = daemon_->Next();
  EXPECT_EQ(first.msg_type, ipc::MsgStatus);
  EXPECT_EQ(first.data, ipc::kProvideFullStatus);

  // The start comes from the token upkeep: the user as the program runs, and no stored token.
  daemon_->SendStatus(tray::testing::MakeStatus(ipc::StatusStartRequired));
  auto start = daemon_->Next();
  ASSERT_EQ(start.msg_type, ipc::MsgStartSession);
  ipc::UserInfo info;
  ASSERT_TRUE(ipc::DecodeJSON(start.data, info)) << start.data;
  EXPECT_EQ(info.uid, "65534");
  EXPECT_EQ(info.mode, "Discovery");
  EXPECT_EQ(info.token, "");
  EXPECT_EQ(info.log_location, (dir_ / "home/.local/share/corvane").string());
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);

  // Running with a gateway: the status item comes up and asks for a health check.
  daemon_->SendStatus(
      tray::testing::MakeStatus(ipc::StatusRunning, tray::testing::FullConfig(), ipc::ComponentProxy, "Enforced"));
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgHealthCheck);

  // The headless item answers each command on standard input; the status line is clicked
  // (which only asks the daemon for a status) once it says Running.
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    ASSERT_TRUE(program_->WriteLine("click Running"));
    auto answer = program_->WaitLineContaining("Running");
    ASSERT_TRUE(answer) << answer.error().Message();
    running = *answer == "clicked Running";
  }
  ASSERT_TRUE(running);
  ASSERT_TRUE(program_->WriteLine("menu"));
  auto line = program_->WaitLine("- \"Running\"");
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_THAT(*line, HasSubstr("tooltip=\"api: https://api.example.test org: acme listen: 127.0.0.1:3128\""));

  ShutdownExitsZero();
}

// Without a desktop a question waits for the user's answer on standard input, as clicks do:
// an upgrade the user confirms there is answered yes, not cancelled by itself.
TEST_F(SystrayProgramTest, HeadlessQuestionIsAnsweredOnStandardInput) {
  Launch();
  Establish(tray::testing::FullConfig());
  daemon_->Send(ipc::MsgUpgradeAvailable, "10.0.0");
  auto asked = program_->WaitLine("answer with \"ok\" or \"cancel\"");
  ASSERT_TRUE(asked) << asked.error().Message();
  ASSERT_TRUE(program_->WriteLine("ok"));
  auto answer = daemon_->NextOf(ipc::MsgUpgradeConfirmation);
  EXPECT_EQ(answer.data, "true");
  ShutdownExitsZero();
}

// Code 5 with a client certificate on the command line: the token upkeep logs in to the
// platform with it (mutual TLS), keeps the token in the user's keychain and hands it to the
// daemon.
TEST_F(SystrayProgramTest, LogsInWithTheClientCertificateWhenTheDaemonAsks) {
  auto ca = testsofthsm::MakeCa((dir_ / "pki").string(), "Test Employee Certificates");
  ASSERT_TRUE(ca) << ca.error().Message();
  auto leaf = testsofthsm::Issue(*ca, "laptop", {.key_algorithm = "p256", .common_name = "laptop-e2e"});
  ASSERT_TRUE(leaf) << leaf.error().Message();
  for (const auto& f : {leaf->cert, leaf->key}) ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
  auto gw = testgateway::Gateway::Start({.client_ca_pem = ca->cert_pem});
  ASSERT_TRUE(gw) << gw.error().Message();
  auto platform = testplatform::Install(**gw);

  Launch({"--client-cert", leaf->cert, "--client-key", leaf->key});
  auto cfg = tray::testing::FullConfig();
  cfg.api = (*gw)->URL();
  cfg.cas = (*gw)->CAPem();
  cfg.proxy = (*gw)->URL();  // the token upkeep's lifetime queries stay on loopback
  Establish(cfg);
  EXPECT_TRUE((*gw)->RequestsFor("POST", "/issue").empty()) << "nobody asked for a login yet";

  daemon_->SendStatus(tray::testing::MakeStatus(ipc::StatusLoginRequired, cfg));
  auto login = daemon_->NextOf(ipc::MsgLoginToken);
  ASSERT_EQ(login.msg_type, ipc::MsgLoginToken);
  ipc::UserInfo info;
  ASSERT_TRUE(ipc::DecodeJSON(login.data, info)) << login.data;
  EXPECT_EQ(info.uid, "65534");
  auto parsed = token::ParseUnverified(info.token);
  ASSERT_TRUE(parsed) << info.token;
  EXPECT_THAT(parsed->identity, ::testing::Contains("@usertoken:name=laptop-e2e"));
  EXPECT_EQ((*gw)->RequestsFor("POST", "/issue").size(), 1u);
  // The user's own keychain holds it now, not root's.
  EXPECT_FALSE(fs::is_empty(dir_ / "home/.local/share/corvane/keychain"));

  ShutdownExitsZero();
}

// The entry with the commands' hooks of a test: which arguments run the tray session, and
// whether the one-per-user lock is held while it runs.
class EntryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestDir();
    UseTestFolders(dir_);
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin/corvaned") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_ / "bin/corvaned", fs::perms(0755));
    log_fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  void TearDown() override {
    ::close(log_fd_);
    ForgetTestFolders();
    fs::remove_all(dir_.parent_path());
  }
  // Runs the entry; the session hook records that it ran and whether the lock was held then.
  int Run(const std::vector<std::string>& args) {
    subcmd::Hooks hooks;
    hooks.out = &out_;
    hooks.executable = (dir_ / "bin/corvane").string();
    hooks.keychain = std::make_shared<keychain::FakeKeychain>();
    hooks.logging.stderr_fd = log_fd_;
    hooks.run_systray = [this](const base::Context&, const subcmd::SystrayInputs&) -> base::Status {
      ++sessions_;
      // flock locks belong to the open file: a second claim in this process meets the held one.
      auto other = ClaimFlock();
      if (other && !*other) ++sessions_with_lock_;
      return base::Ok();
    };
    subcmd::Program program(std::move(hooks));
    return entrypoint::Run(program, args);
  }

  fs::path dir_;
  int log_fd_ = -1;
  std::ostringstream out_;
  int sessions_ = 0;
  int sessions_with_lock_ = 0;
};

TEST_F(EntryLockTest, VersionOrHelpAnywhereRunsNoSession) {
  struct Case {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{"systray", "--version"}, true},
      {{"--version", "systray"}, true},
      {{"--no-log-file", "systray", "--no-log-file", "--version"}, true},
      {{"login", "--version"}, true},
      {{"systray", "help"}, false},
      {{"systray", "--help"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    out_.str("");
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(sessions_, 0) << "a session ran without the lock";
    if (c.version) {
      EXPECT_EQ(out_.str(), version::String("corvane"));
    } else {
      EXPECT_THAT(out_.str(), HasSubstr("Run the systray"));
    }
  }
}

TEST_F(EntryLockTest, TheSessionRunsWithTheLockHeldAndReleasesIt) {
  EXPECT_EQ(Run({"systray", "--no-log-file"}), 0);
  EXPECT_EQ(sessions_, 1);
  EXPECT_EQ(sessions_with_lock_, 1);
  auto after = ClaimFlock();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_NE(*after, nullptr) << "the lock is free once the run ended";
}

// The stand-in control library's controls, reached through the handle the controller shares.
struct Stub {
  Stub() {
    handle = ::dlopen(CORVANE_STUB_LIB, RTLD_NOW | RTLD_GLOBAL);
    EXPECT_NE(handle, nullptr) << ::dlerror();
    reinterpret_cast<void (*)()>(::dlsym(handle, "StubReset"))();
    calls = reinterpret_cast<int (*)(const char*)>(::dlsym(handle, "StubCalls"));
  }
  ~Stub() { ::dlclose(handle); }
  void* handle;
  int (*calls)(const char*);
};

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestDir();
    UseTestFolders(dir_);
    log_path_ = (dir_ / "log").string();
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    settings_ = (dir_ / "proxy.json").string();
    std::ofstream(settings_) << R"({"primary":"Wired","services":[)"
                             << R"({"name":"Wired","url":"http://127.0.0.1:3128/_pellory/proxy.pac","enabled":true},)"
                             << R"({"name":"Other","url":"http://wpad.corp/proxy.pac","enabled":true}]})";
    fs::create_directories(dir_ / "app/bin");
    fs::create_directories(dir_ / "app/lib");
  }
  void TearDown() override {
    ::close(log_fd_);
    platformpac::SetBackend(nullptr);
    ForgetTestFolders();
    fs::remove_all(dir_.parent_path());
  }

  base::Status Cleanup(Parts parts) {
    subcmd::Hooks hooks = ProgramHooks(std::move(parts));
    hooks.keychain = std::make_shared<keychain::FakeKeychain>();
    hooks.logging.stderr_fd = log_fd_;
    subcmd::Program program(std::move(hooks));
    return program.Execute(base::Context::Background(), {"--no-log-file", "cleanup"});
  }
  std::string Log() {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Enabled(const std::string& service) {
    auto got = proxysettings::NewFileBackend(settings_)->Get(base::Context::Background(), service);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    return got && got->enabled;
  }

  fs::path dir_;
  std::string log_path_;
  int log_fd_ = -1;
  std::string settings_;
};

TEST_F(CleanupTest, TurnsOurPACOffAndDeactivatesTheExtension) {
  Stub stub;
  fs::create_symlink(CORVANE_STUB_LIB, dir_ / "app/lib" / extension::kLibraryName);
  Parts parts;
  parts.proxy_settings = [this](const base::Context&) -> base::Result<std::shared_ptr<proxysettings::Backend>> {
    return proxysettings::NewFileBackend(settings_);
  };
  parts.extension.executable = (dir_ / "app/bin/corvane").string();
  ASSERT_TRUE(Cleanup(std::move(parts)));
  EXPECT_FALSE(Enabled("Wired"));
  EXPECT_TRUE(Enabled("Other")) << "a PAC that is not the daemon's stays";
  EXPECT_EQ(stub.calls("deactivate"), 1);
  EXPECT_THAT(Log(), HasSubstr("Deactivated the network extension"));
  EXPECT_THAT(Log(), Not(HasSubstr("Unable to")));
}

TEST_F(CleanupTest, NoProxySettingsIsNothingToCleanAndTheOtherStepsRun) {
  Parts parts;
  parts.proxy_settings = [](const base::Context&) -> base::Result<std::shared_ptr<proxysettings::Backend>> {
    return base::Fail("no system proxy settings found (neither GNOME's nor NetworkManager's)");
  };
  parts.extension.executable = (dir_ / "app/bin/corvane").string();  // no library beside it
  ASSERT_TRUE(Cleanup(std::move(parts)));
  EXPECT_TRUE(Enabled("Wired"));
  EXPECT_THAT(Log(), HasSubstr("No system proxy settings to clean up"));
  EXPECT_THAT(Log(), Not(HasSubstr("Unable to remove proxy PAC")));
  EXPECT_THAT(Log(), HasSubstr("Unable to deactivate the network extension"));
  EXPECT_THAT(Log(), HasSubstr("Removed tokens from keyring"));
}

}  // namespace
}  // namespace corvane::clients::entrypoint
