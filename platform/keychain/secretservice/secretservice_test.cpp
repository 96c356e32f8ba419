#include "platform/keychain/secretservice/secretservice.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/childprocess.h"
#include "pellib/login/keyring.h"

// GLib's D-Bus worker thread synchronises through GLib's own atomics, which ThreadSanitizer
// does not see in the uninstrumented libraries; races reported inside them are not ours, nor
// are the lock reports of GObject's type registration, which runs on the keychain's call tasks.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libgio-2.0.so.0\ncalled_from_lib:libsecret-1.so.0\n"
         "race:libglib-2.0.so.0\nrace:libgio-2.0.so.0\nrace:libgobject-2.0.so.0\nrace:libsecret-1.so.0\n"
         "mutex:libgobject-2.0.so.0\n";
}

namespace corvane::keychain {
namespace {
namespace fs = std::filesystem;

bool Installed(const char* path) { return ::access(path, X_OK) == 0; }

// Set in the children some tests run on a bus of their own.
bool InChild() {
  return std::getenv("CORVANE_KEYCHAIN_NO_BUS") != nullptr || std::getenv("CORVANE_KEYCHAIN_STUCK_PEER") != nullptr;
}

// A session bus and an unlocked gnome-keyring of the test's own, made once per test binary,
// before anything talks to a bus (GLib keeps the first session bus it finds).
class SecretServiceEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    if (InChild()) return;  // the cases below that run on a bus of their own
    if (!Installed("/usr/bin/gnome-keyring-daemon") || !Installed("/usr/bin/dbus-daemon")) return;
    dir_ = (fs::temp_directory_path() / ("secretservice-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir_ + "/home");
    fs::create_directories(dir_ + "/run");
    fs::permissions(dir_ + "/run", fs::perms::owner_all);
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::unsetenv("DISPLAY");
    bus_ = base::testing::ChildProcess::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    std::string addr = bus_->WaitForLine("unix:");
    while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
    if (addr.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    keyring_ = base::testing::ChildProcess::Start(
        {"sh", "-c", "printf %s test-password | exec gnome-keyring-daemon --foreground --unlock --components=secrets"});
    base::ProcessOptions wait;
    wait.argv = {"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.secrets"};
    auto r = base::RunProcess(base::Context::Background(), wait);
    ready_ = r && r->Success();
  }
  void TearDown() override {
    keyring_.reset();
    bus_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static inline bool ready_ = false;

 private:
  std::string dir_;
  std::unique_ptr<base::testing::ChildProcess> bus_, keyring_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SecretServiceEnv);

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (InChild()) GTEST_SKIP() << "runs in the parent only";
    if (!SecretServiceEnv::ready_) GTEST_SKIP() << "gnome-keyring and dbus-daemon are needed for these tests";
    auto k = SecretServiceKeychain::New();
    ASSERT_TRUE(k.has_value()) << k.error().Message();
    k_ = std::move(*k);
  }
  std::unique_ptr<SecretServiceKeychain> k_;
};

TEST_F(SecretServiceTest, ItemsRoundTripAndAreReplaced) {
  const std::string bytes("a\0b\xff\n", 5);
  ASSERT_TRUE(k_->Set("corvane@https://api.test", "1000", bytes));
  EXPECT_EQ(*k_->Get("corvane@https://api.test", "1000"), bytes);
  ASSERT_TRUE(k_->Set("corvane@https://api.test", "1000", "second"));
  EXPECT_EQ(*k_->Get("corvane@https://api.test", "1000"), "second");
  auto missing = k_->Get("corvane@https://api.test", "1001");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  ASSERT_TRUE(k_->Delete("corvane@https://api.test", "1000"));
  EXPECT_TRUE(base::Is(k_->Delete("corvane@https://api.test", "1000").error(), ErrNotFound()));
}

TEST_F(SecretServiceTest, DeleteAllKeepsOtherServices) {
  ASSERT_TRUE(k_->Set("svc-a", "1", "x"));
  ASSERT_TRUE(k_->Set("svc-a", "2", "y"));
  ASSERT_TRUE(k_->Set("svc-b", "1", "z"));
  ASSERT_TRUE(k_->DeleteAll("svc-a"));
  EXPECT_FALSE(k_->Get("svc-a", "1").has_value());
  EXPECT_FALSE(k_->Get("svc-a", "2").has_value());
  EXPECT_EQ(*k_->Get("svc-b", "1"), "z");
  EXPECT_TRUE(k_->DeleteAll("svc-a"));  // none left is success
  // The same attributes set by another program are found by secret-tool too.
  base::ProcessOptions po;
  po.argv = {"secret-tool", "lookup", "service", "svc-b", "account", "1"};
  if (Installed("/usr/bin/secret-tool")) {
    auto r = base::RunProcess(base::Context::Background(), po);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "z");
  }
}

TEST_F(SecretServiceTest, LongTokensGoInChunksThroughTheLoginStore) {
  std::shared_ptr<Keychain> shared(std::move(k_));
  login::SetKeychain(shared);
  std::string token(6000, 'x');
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = char('a' + i % 26);
  ASSERT_TRUE(login::TokenToKeyring("corvane", "https://api.test", "1000", token));
  EXPECT_EQ(*login::DataFromKeyring("corvane", "https://api.test", "1000"), token);
  EXPECT_TRUE(shared->Get("corvane@https://api.test", "1000-chunk2").has_value());
  ASSERT_TRUE(login::RemoveAllFromKeyring("corvane", "https://api.test"));
  EXPECT_FALSE(shared->Get("corvane@https://api.test", "1000-chunk0").has_value());
  login::SetKeychain(nullptr);
}

// Leaves the keyring locked (unlocking needs a prompt), so it is the last test of the keyring.
TEST_F(SecretServiceTest, ZLockedKeyringIsNotAMissingItem) {
  ASSERT_TRUE(k_->Set("svc-lock", "1", "x"));
  base::ProcessOptions po;
  po.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
             "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
             "[objectpath '/org/freedesktop/secrets/collection/login']"};
  auto r = base::RunProcess(base::Context::Background(), po);
  ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().Message());
  auto got = k_->Get("svc-lock", "1");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), ErrNotFound())) << got.error().Message();
  EXPECT_FALSE(SecretServiceKeychain::New().has_value());
}

// Without a session bus the file store serves; run in a child of its own, since GLib keeps the
// first bus it connects to.
TEST(UserKeychain, FallsBackToTheFileStoreWithoutASecretService) {
  if (std::getenv("CORVANE_KEYCHAIN_NO_BUS") != nullptr) {
    std::string which;
    auto k = NewUserKeychain(&which);
    ASSERT_TRUE(k.has_value()) << k.error().Message();
    EXPECT_EQ(which, DefaultDir());
    EXPECT_NE(dynamic_cast<FileKeychain*>(k->get()), nullptr);
    return;
  }
  const std::string home = (fs::temp_directory_path() / ("secretservice-nobus-" + std::to_string(::getpid()))).string();
  fs::create_directories(home);
  base::ProcessOptions po;
  po.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=UserKeychain.*"};
  po.env = std::vector<std::string>{"CORVANE_KEYCHAIN_NO_BUS=1", "HOME=" + home,
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus", "PATH=/usr/bin:/bin"};
  auto r = base::RunProcess(base::Context::Background(), po);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  fs::remove_all(home);
}

// A service that holds calls in prompts it never completes (even dismissed ones): each such
// call fails at the call limit instead of blocking its caller for good, and the calls stuck
// in the service hold up none that it answers. Runs in a child on a bus of its own, beside
// the stuck service, since GLib keeps the first bus it connects to.
TEST(SecretServicePeer, AStuckPromptFailsItsCallAndHoldsUpNoOther) {
  if (std::getenv("CORVANE_KEYCHAIN_STUCK_PEER") != nullptr) {
    auto k = SecretServiceKeychain::New(std::chrono::seconds(1));
    ASSERT_TRUE(k.has_value()) << k.error().Message();
    auto got = (*k)->Get("stuck", "1");
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(base::Is(got.error(), ErrNotFound()));
    EXPECT_NE(got.error().Message().find("gave no answer"), std::string::npos) << got.error().Message();
    auto set = (*k)->Set("other", "1", "x");
    ASSERT_FALSE(set.has_value());
    EXPECT_NE(set.error().Message().find("gave no answer"), std::string::npos) << set.error().Message();
    auto del = (*k)->Delete("free", "1");
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(base::Is(del.error(), ErrNotFound())) << del.error().Message();
    EXPECT_TRUE(base::Is((*k)->Get("free", "1").error(), ErrNotFound()));
    return;
  }
  if (InChild()) GTEST_SKIP() << "runs in its own child only";
  if (!Installed("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is needed for this test";
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  const std::string peer = std::string(src ? src : ".") + "/platform/keychain/secretservice/testdata/stuck_secret_service.py";
  auto bus = base::testing::ChildProcess::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  std::string addr = bus->WaitForLine("unix:");
  while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
  ASSERT_FALSE(addr.empty()) << bus->Output();
  auto service = base::testing::ChildProcess::Start({"env", "DBUS_SESSION_BUS_ADDRESS=" + addr, "/usr/bin/python3", peer});
  ASSERT_NE(service->WaitForLine("ready"), "") << service->Output();
  base::ProcessOptions po;
  po.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SecretServicePeer.*"};
  po.env = std::vector<std::string>{"CORVANE_KEYCHAIN_STUCK_PEER=1", "DBUS_SESSION_BUS_ADDRESS=" + addr,
                                    "PATH=/usr/bin:/bin"};
  // A guard only: a child held for good is ended and fails the test rather than hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::CancelOnExit guard(cancel);
  auto r = base::RunProcess(ctx, po);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  // The client really was held in the prompts: the service showed them and saw them dismissed.
  EXPECT_NE(service->WaitForLine("dismissed"), "") << service->Output();
}

}  // namespace
}  // namespace corvane::keychain
