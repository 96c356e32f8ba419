/*
 * Tests Controller and ComputeSelfIdentities with a scripted IPC endpoint that answers from a
 * queue, and a fake clock the tests move by hand. Where time must move, Configure runs on its own
 * thread. The main thread then waits for pending timers or for sent requests before advancing the
 * clock. Answers are set on the shared notifier synchronously inside the write, so the controller
 * finds them ready when it starts waiting.
 */
#include "daemon/internal/policy/macosdriver/controller.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::daemon::policy::macosdriver {
namespace {

namespace fs = std::filesystem;
using base::Context;

// The menu-bar client's channel: records what is sent and answers each setup request with the
// next scripted result (none: stays silent).
class ScriptedClient final : public ipc::Endpoint {
 public:
  explicit ScriptedClient(std::shared_ptr<ipc::Notifier<std::string>> n) : notifier_(std::move(n)) {}
  bool Connected() const override { return connected_; }
  // Records the message and pops one scripted answer under the lock; the notifier is set only
  // after the lock is released.
  base::Status WriteWithCtx(const Context&, ipc::MessageType type, std::string payload) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(type, payload);
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    if (answer) notifier_->Set(*answer);
    return base::Ok();
  }
  void Script(std::deque<std::string> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  std::vector<std::pair<ipc::MessageType, std::string>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Public and atomic, so a test can change the connection while Configure reads it on another
  // thread.
  std::atomic<bool> connected_ = true;

 private:
  std::shared_ptr<ipc::Notifier<std::string>> notifier_;
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<std::pair<ipc::MessageType, std::string>> sent_;
};

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() : notifier_(std::make_shared<ipc::Notifier<std::string>>()) {
    client_ = std::make_shared<ScriptedClient>(notifier_);
    // A folder per process id, removed in the destructor.
    dir_ = fs::temp_directory_path() / ("controller-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~ControllerTest() override { fs::remove_all(dir_); }
  // Every controller uses the fake clock, a fixed executable in a system folder and a saved-config
  // path inside the test folder.
  Controller Make() {
    return Controller(client_, notifier_,
                      ControllerOptions{.clock = &clock_, .executable = "/usr/bin/true",
                                        .saved_config = (dir_ / "corvane.extension.config.json").string()});
  }
  Config Doc() {
    Config c;
    c.Ports = std::vector<uint16_t>{443};
    c.ShimPort = 8082;
    return c;
  }

  base::FakeClock clock_;
  std::shared_ptr<ipc::Notifier<std::string>> notifier_;
  std::shared_ptr<ScriptedClient> client_;
  fs::path dir_;
};

TEST_F(ControllerTest, ApprovalThenSuccess) {
  // The three answers go to three successive sends: approval causes a pause, the stop
  // acknowledgement causes an immediate resend, and success ends Configure.
  client_->Script({std::string(kSetupPendingApproval), std::string(kStopSuccess), std::string(kSetupSuccess)});
  auto c = Make();
  base::Status result = base::Fail("not run");
  std::thread t([&] { result = c.Configure(Context::Background(), Doc()); });
  // The pending approval makes it pause 2 s before asking again: move the clock in small steps
  // until the next request goes out.
  while (client_->Sent().size() < 2) {
    // Twenty 100 ms steps cover the 2 s approval pause; the short sleep lets the worker reach its
    // next wait.
    clock_.Advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  auto sent = client_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, ipc::MsgExtensionSetup);
  // Every resend carries the same document.
  EXPECT_EQ(sent[0].second, sent[2].second);
  // /usr/bin lies in a root-owned folder: the program is named by its path, no signing IDs.
  auto doc = ParseConfig(sent[0].second);
  ASSERT_TRUE(doc.has_value());
  if (::geteuid() == 0 || fs::status("/usr/bin").permissions() != fs::perms::none) {
    EXPECT_EQ(doc->SelfExecutablePaths.front(), fs::canonical("/usr/bin/true").string());
  }
  EXPECT_TRUE(doc->SelfSigningIDs.empty());
}

TEST_F(ControllerTest, ThreeFailuresAndUnsupported) {
  // A failure, an empty answer and a second failure use up the three tries, and the last failure
  // is the returned error.
  client_->Script({std::string(kSetupFailure), "", std::string(kSetupFailure)});
  auto c = Make();
  auto r = c.Configure(Context::Background(), Doc());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "network extension setup answered ExtensionSetupFailure");
  ASSERT_NE(AsSetupError(r.error()), nullptr);
  EXPECT_EQ(client_->Sent().size(), 3u);

  client_->Script({std::string(kSetupUnsupported)});
  auto u = c.Configure(Context::Background(), Doc());
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(AsSetupError(u.error())->Message, kSetupUnsupported);
  // Unsupported stops after a single send, bringing the total to four.
  EXPECT_EQ(client_->Sent().size(), 4u);
}

TEST_F(ControllerTest, DisconnectedClientTimesOutThreeTimes) {
  client_->connected_ = false;
  auto c = Make();
  base::Status result = base::Fail("not run");
  std::atomic<bool> done = false;
  std::thread t([&] {
    result = c.Configure(Context::Background(), Doc());
    done = true;
  });
  // Besides each try's answer timeout, a check for the systray is pending while it is away:
  // the clock moves a whole timeout whenever something waits, until the three tries are over.
  int advances = 0;
  while (!done && advances < 100) {
    // Waits for at least one pending timer before moving time, so no advance is wasted while the
    // worker is between waits; the cap of 100 keeps a stuck controller from hanging the test.
    if (!clock_.AwaitPending(1, std::chrono::milliseconds(100))) continue;
    // 75 s fires the answer timeout and any pending check together.
    clock_.Advance(std::chrono::seconds(75));
    ++advances;
  }
  t.join();
  EXPECT_GE(advances, 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), ErrNoAnswer()));
  EXPECT_EQ(result.error().Message(), "no answer from the systray to the network extension setup request: timed out");
  // Never connected, so nothing was ever sent.
  EXPECT_TRUE(client_->Sent().empty());

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Already cancelled: Configure returns through the context case even with the systray away.
  cancel();
  auto cancelled = c.Configure(ctx, Doc());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled()));
}

TEST_F(ControllerTest, ARequestWaitsForTheSystrayAndGoesOutWhenItConnects) {
  client_->connected_ = false;
  client_->Script({std::string(kSetupSuccess)});
  auto c = Make();
  base::Status result = base::Fail("not run");
  std::thread t([&] { result = c.Configure(Context::Background(), Doc()); });
  // The answer timeout and the check for the systray.
  ASSERT_TRUE(clock_.AwaitPending(2));
  // Only the check fires; the worker starts a new check timer beside the still-running answer
  // timer.
  clock_.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(clock_.AwaitPending(2));
  EXPECT_TRUE(client_->Sent().empty());
  // Back within the answer timeout: the request goes out at the next check, once.
  client_->connected_ = true;
  // This check finds the systray connected and sends the request, and the scripted success is
  // ready at once.
  clock_.Advance(std::chrono::milliseconds(500));
  t.join();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  // The first ask was skipped while disconnected, so exactly one request went out.
  ASSERT_EQ(client_->Sent().size(), 1u);
  EXPECT_EQ(client_->Sent()[0].first, ipc::MsgExtensionSetup);
}

TEST_F(ControllerTest, StopRemovesTheSavedConfigAndSendsTheTemplate) {
  // Any content will do; only its removal is checked.
  std::ofstream(dir_ / "corvane.extension.config.json") << "{}";
  auto c = Make();
  ASSERT_TRUE(c.Stop(Context::Background()).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "corvane.extension.config.json"));
  ASSERT_EQ(client_->Sent().size(), 1u);
  EXPECT_EQ(client_->Sent()[0].second, TemplateConfig().ToJSON());
  ASSERT_TRUE(c.Stop(Context::Background()).has_value());  // no file: still sent
  EXPECT_EQ(client_->Sent().size(), 2u);
}

TEST(SelfIdentities, OnlyFromARootOwnedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned and foreign-writable folders";
  fs::path dir = fs::temp_directory_path() / ("self-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  for (const char* name : {"corvaned", "corvane"}) std::ofstream(dir / "bin" / name) << "x";
  // Mode 0755: only the owner, root, may write, so identities are given.
  fs::permissions(dir / "bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  auto ids = ComputeSelfIdentities((dir / "bin" / "corvaned").string());
  // No corvaneh file is created, so that sibling is left out.
  EXPECT_EQ(ids.paths, (std::vector<std::string>{(dir / "bin" / "corvaned").string(), (dir / "bin" / "corvane").string()}));
  // Letting others write makes the folder unsafe, so no identities are given.
  fs::permissions(dir / "bin", fs::perms::others_write, fs::perm_options::add);
  EXPECT_TRUE(ComputeSelfIdentities((dir / "bin" / "corvaned").string()).paths.empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::daemon::policy::macosdriver
