// The session as a program: the test entry against a scripted daemon on the real IPC transport,
// on the real clock, with the headless status item and with a StatusNotifierItem on a private
// session bus that gdbus reads and clicks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/childprocess.h"
#include "clients/internal/systray/tray/testing_test.h"
#include "ipctransport/testutil.h"

namespace corvane::clients::tray::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A channel in the tests' own socket folder, which the session program inherits.
    channel_ = ipctransport::testing::UniqueName("tray-e2e");
    root_ = fs::temp_directory_path() / channel_;
    fs::create_directories(root_ / "tmp");
    daemon_ = std::make_unique<ScriptedDaemon>(channel_);
  }
  void TearDown() override {
    entry_.reset();
    daemon_.reset();
    fs::remove_all(root_);
  }
  void Launch(std::vector<std::string> env, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {CORVANE_TRAY_TESTENTRY, "--channel", channel_, "--tmp", (root_ / "tmp").string()});
    argv.insert(argv.end(), args.begin(), args.end());
    entry_ = std::make_unique<ipctransport::testing::Process>(argv);
  }

  std::string channel_;
  fs::path root_;
  std::unique_ptr<ScriptedDaemon> daemon_;
  std::unique_ptr<ipctransport::testing::Process> entry_;
};

TEST_F(EntryTest, HeadlessSessionFromStartToShutdown) {
  std::string fifo = (root_ / "input").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Launch({}, {"--native", "headless", "--input", fifo});

  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  daemon_->SendStatus(MakeStatus(ipc::StatusStartRequired));
  auto start = daemon_->Next();
  EXPECT_EQ(start.msg_type, ipc::MsgStartSession);
  EXPECT_THAT(start.data, HasSubstr("\"mode\":\"Discovery\""));
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  daemon_->SendStatus(MakeStatus(ipc::StatusLoginRequired));
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgLoginToken);
  daemon_->SendStatus(MakeStatus(ipc::StatusSigningCertRequired));
  auto cert = daemon_->Next();
  EXPECT_EQ(cert.msg_type, ipc::MsgSigningCertResult);
  EXPECT_EQ(cert.data, "SignCertInstalled");
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgHealthCheck);
  daemon_->SendStatus(MakeStatus(ipc::StatusRunning, FullConfig(), ipc::ComponentProxy, "Enforced"));

  // The headless item prints its menu when asked, as a user without a desktop would see it.
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    ASSERT_EQ(::write(w, "menu\n", 5), 5);
    running = entry_->AwaitOutput("- \"Running\"", std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(running) << entry_->Output();
  EXPECT_THAT(entry_->Output(), HasSubstr("- \"Running\" tooltip=\"api: https://api.example.test org: acme listen: "
                                          "127.0.0.1:3128\" image=png:"));

  daemon_->Send(ipc::MsgShutdown, "");
  EXPECT_EQ(entry_->Wait(), 0);
  ::close(w);
}

TEST_F(EntryTest, ShutdownBeforeAnyStatusItemExitsZero) {
  Launch({}, {"--native", "headless"});
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  daemon_->Send(ipc::MsgShutdown, "");
  EXPECT_EQ(entry_->Wait(), 0);
}

bool Have(const std::string& program) {
  base::ProcessOptions po;
  po.argv = {"sh", "-c", "command -v " + program};
  auto r = base::RunProcess(base::Context::Background(), po);
  return r && r->Success();
}

// On a private session bus: gdbus reads the menu and clicks Quit, and the daemon is told.
TEST_F(EntryTest, StatusNotifierMenuClickedWithGdbus) {
  if (!Have("dbus-daemon") || !Have("gdbus")) GTEST_SKIP() << "dbus-daemon and gdbus are needed";
  auto bus = base::testing::ChildProcess::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  std::string address = bus->WaitForLine("unix:");
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  ASSERT_FALSE(address.empty());
  Launch({"DBUS_SESSION_BUS_ADDRESS=" + address}, {"--native", "sni"});
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  daemon_->SendStatus(MakeStatus(ipc::StatusStartRequired));
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgStartSession);
  daemon_->SendStatus(MakeStatus(ipc::StatusRunning, FullConfig(), ipc::ComponentProxy, "Enforced"));
  EXPECT_EQ(daemon_->NextOf(ipc::MsgHealthCheck).msg_type, ipc::MsgHealthCheck);

  auto gdbus = [&](std::vector<std::string> args) {
    base::ProcessOptions po;
    po.argv = {"gdbus"};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address, "PATH=/usr/bin:/bin"};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    base::CancelOnExit guard(cancel);
    auto r = base::RunProcess(ctx, po);
    return r ? *r : base::ProcessResult{};
  };
  std::string name = "org.kde.StatusNotifierItem-";
  auto names = gdbus({"call", "-e", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                      "org.freedesktop.DBus.ListNames"});
  auto at = names.out.find(name);
  ASSERT_NE(at, std::string::npos) << names.out;
  name = names.out.substr(at, names.out.find('\'', at) - at);

  std::string layout;
  for (int i = 0; i < 100 && layout.find("'Running'") == std::string::npos; ++i) {
    layout = gdbus({"call", "-e", "-d", name, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.GetLayout", "0", "--",
                    "-1", "[]"})
                 .out;
  }
  EXPECT_THAT(layout, HasSubstr("(1, {'label': <'Running'>, 'icon-data': <[byte 0x89, 0x50, 0x4e, 0x47"));
  EXPECT_THAT(layout, HasSubstr("{'label': <'Proxy: Enforced'>, 'enabled': <false>}"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(layout, m, std::regex(R"(\((\d+), \{'label': <'Quit'>)"))) << layout;
  auto click = gdbus({"call", "-e", "-d", name, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.Event", m[1].str(),
                      "clicked", "<int32 0>", "0"});
  EXPECT_EQ(click.exit_code, 0) << click.err;
  EXPECT_EQ(daemon_->NextOf(ipc::MsgShutdown).data, "");
  EXPECT_EQ(entry_->Wait(), 0);
}

}  // namespace
}  // namespace corvane::clients::tray::testing
