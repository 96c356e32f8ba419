/*
 * Tests the console user's NODE_EXTRA_CA_CERTS setup with a fake console lookup and a fake service
 * manager. The fake records each call by verb and user and can be given scripted answers per verb.
 * The CA file is a 0644 file in a per-process folder, which also makes that folder the one whose
 * other files count as replaceable.
 */
#include "internal/envmanager/envmanager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ipctransport/testutil.h"

namespace corvane::envmanager {
namespace {

namespace fs = std::filesystem;
using ipctransport::testing::LogCapture;

constexpr uid_t kUser = 1000;

class EnvManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("envmanager-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ca_ = (dir_ / "vantry-api-test.pem").string();
    std::ofstream(ca_) << "-----BEGIN CERTIFICATE-----\n";
    ::chmod(ca_.c_str(), 0644);
    opts_.console = console_;
    opts_.services = services_;
    opts_.ca_path = ca_;
  }
  void TearDown() override { fs::remove_all(dir_); }
  base::Status Run() { return SetGlobalEnvironmentVariables(base::Context::Background(), opts_); }
  std::size_t SetCalls() {
    std::size_t n = 0;
    // Counts writes only; every run that finds a console user also reads the variable first.
    for (const auto& c : services_->Calls()) n += c.verb == "setenv";
    return n;
  }

  fs::path dir_;
  std::string ca_;
  std::shared_ptr<consoleuser::Fake> console_ = std::make_shared<consoleuser::Fake>(kUser);
  std::shared_ptr<services::Fake> services_ = std::make_shared<services::Fake>();
  Options opts_;
};

TEST_F(EnvManagerTest, NobodyAtTheConsole) {
  // An empty lookup and uid 0 must both count as nobody being at the console.
  for (std::optional<uid_t> who : {std::optional<uid_t>(), std::optional<uid_t>(0)}) {
    console_->Set(who);
    auto st = Run();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "unable to find the console user");
  }
  // The console check comes before any service manager call.
  EXPECT_TRUE(services_->Calls().empty());
}

TEST_F(EnvManagerTest, SetsReplacesOrLeavesTheVariable) {
  LogCapture logs;
  // Not set: set to the shared CA file.
  ASSERT_TRUE(Run().has_value());
  auto calls = services_->Calls();
  // One read, then the write.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].verb, "setenv");
  EXPECT_EQ(calls[1].uid, kUser);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"NODE_EXTRA_CA_CERTS", ca_}));
  EXPECT_TRUE(logs.Has("Set global environment variable NODE_EXTRA_CA_CERTS path=" + ca_ + " uid=1000"));

  // Already pointing there: nothing to do.
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(SetCalls(), 1u);

  // Another file in the same folder is ours to replace.
  services_->SetUserVariable(kUser, "NODE_EXTRA_CA_CERTS", (dir_ / "vantry-old.pem").string());
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(SetCalls(), 2u);

  // A file elsewhere is the user's own choice.
  services_->SetUserVariable(kUser, "NODE_EXTRA_CA_CERTS", "/home/u/corp.pem");
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(SetCalls(), 2u);
  // The warning carries the expected and current values as key=value pairs in the captured log
  // line.
  EXPECT_TRUE(logs.Has("Skipping setting NODE_EXTRA_CA_CERTS; has differing value expected=" + ca_ +
                       " current=/home/u/corp.pem"));
}

TEST_F(EnvManagerTest, ServiceManagerFailures) {
  services_->SetAnswer("getenv", services::Output{"", "Failed to connect to bus", base::MakeError("exit status 1")});
  auto st = Run();
  ASSERT_FALSE(st.has_value());
  // The message joins the call's error with the service manager's output.
  EXPECT_EQ(st.error().Message(), "unable to read NODE_EXTRA_CA_CERTS: exit status 1: Failed to connect to bus");

  // An empty answer reads as unset, so the run goes on to the write.
  services_->SetAnswer("getenv", services::Output{});
  services_->SetAnswer("setenv", services::Output{"", "denied\n", base::MakeError("exit status 1")});
  st = Run();
  ASSERT_FALSE(st.has_value());
  // The trailing newline of "denied\n" does not appear in the message.
  EXPECT_EQ(st.error().Message(), "unable to set NODE_EXTRA_CA_CERTS to '" + ca_ + "': exit status 1: denied");
}

TEST_F(EnvManagerTest, OnlyATrustworthyCAFileIsNamed) {
  const std::string link = (dir_ / "vantry-link.pem").string();
  // A link to a good file still fails, because the check does not follow links.
  fs::create_symlink(ca_, link);
  opts_.ca_path = link;
  auto st = Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("not a regular file"), std::string::npos) << st.error().Message();

  opts_.ca_path = ca_;
  ::chmod(ca_.c_str(), 0666);
  st = Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("writable by others"), std::string::npos) << st.error().Message();
  ::chmod(ca_.c_str(), 0644);

  // Changing a file's owner needs root, so these cases only run there.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(ca_.c_str(), 4242, 4242), 0);
    st = Run();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find("owned by user 4242"), std::string::npos) << st.error().Message();
    ASSERT_EQ(::chown(ca_.c_str(), kUser, kUser), 0);
    EXPECT_TRUE(Run().has_value()) << "the console user's own file";
  }
  opts_.ca_path = (dir_ / "missing.pem").string();
  EXPECT_FALSE(Run().has_value());
  // Only the root-only run with the console user's own file reaches the write; every other case
  // fails before it.
  EXPECT_EQ(SetCalls(), ::geteuid() == 0 ? 1u : 0u);
}

}  // namespace
}  // namespace corvane::envmanager
