#include "helper/internal/monitor/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "internal/update/helper.h"
#include "internal/update/testutil.h"
#include "ipctransport/testutil.h"
#include "pkgs/version/version.h"

namespace corvane::helper::monitor {
namespace {

using ipctransport::testing::LogCapture;
using update::testing::FileRelease;
using update::testing::ReadFile;
using update::testing::WriteFile;

// The daemon's side of the channel, scripted by each test: a real IPC server the monitor's
// client connects to, beside a release hub.
class MonitorTest : public update::testing::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    saved_version_ = version::Values();
    name_ = ipctransport::testing::UniqueName("helper");
    server_ = std::make_unique<ipc::Server>(name_, false);
    ASSERT_TRUE(server_->Start(base::Context::Background()));
    WriteFile(Target(), "app 2.3.0");
    client_ = std::make_shared<ipc::Client>(name_);
    update::Options o = HubOptions();
    o.clock = &clock_;  // the loop's waits and the question's deadline never pass by themselves
    o.jitter = [] { return 0; };
    ipc::HelperConfiguration cfg;
    cfg.repo = repo_;
    cfg.release_train = "Stable";
    updater_ = std::make_unique<update::Updater>(cfg, client_, std::move(o));
  }

  void TearDown() override {
    Stop();
    updater_.reset();
    server_->Close();
    version::SetForTesting(saved_version_);
  }

  std::string Target() const { return s_.Path("installed/app"); }

  void Run() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    task_ = base::Task::Start([this, ctx] { result_ = Start(ctx, *client_, *updater_); });
  }
  void Stop() {
    if (!cancel_) return;
    cancel_();
    task_.Join();
    cancel_ = nullptr;
  }

  // The next message of a type the helper sent.
  ipctransport::Message Expect(ipc::MessageType type) {
    auto m = ipctransport::testing::ReadUntil(*server_, [type](const ipctransport::Message& m) {
      return !m.err && m.msg_type == type;
    });
    EXPECT_TRUE(m.has_value()) << "no message of type " << type;
    return m.value_or(ipctransport::Message{});
  }
  void Send(ipc::MessageType type, std::string payload) {
    ASSERT_TRUE(server_->WriteWithCtx(base::Context::Background(), type, std::move(payload)));
  }
  void SendConfiguration(const ipc::HelperConfiguration& cfg) {
    ipc::Status st;
    st.helper_configuration = cfg;
    Send(ipc::MsgStatus, *ipc::EncodeJSON(st));
  }
  // Asks for the helper's own configuration. The monitor handles one item at a time, in the
  // order sent, so the answer also means everything sent before it has been handled.
  nlohmann::json Sync() {
    Send(ipc::MsgHelperConfiguration, "");
    return nlohmann::json::parse(Expect(ipc::MsgHelperConfiguration).data, nullptr, false);
  }
  ipc::PopupMessage ExpectPopup() {
    ipc::PopupMessage p;
    EXPECT_TRUE(ipc::DecodeJSON(Expect(ipc::MsgPopup).data, p));
    return p;
  }

  static ipc::HelperConfiguration Daemon(std::string version, bool attended = false) {
    ipc::HelperConfiguration c;
    c.attended_upgrades = attended;
    c.current_uid = "1000";
    c.current_username = "alice";
    c.current_version = std::move(version);
    c.current_version_numeric = "2.3.0000";
    c.release_train = "Stable";
    return c;
  }

  version::Build saved_version_;
  std::string name_;
  base::FakeClock clock_;
  std::unique_ptr<ipc::Server> server_;
  std::shared_ptr<ipc::Client> client_;
  std::unique_ptr<update::Updater> updater_;
  base::CancelFunc cancel_;
  base::Task task_;
  base::Status result_ = base::Ok();
};

TEST_F(MonitorTest, TakesOverTheDaemonsConfigurationOnlyWhenItChanges) {
  version::Build own = saved_version_;
  own.tag = "v9.9.9";
  own.numeric_version = "9.9.9000";
  version::SetForTesting(own);
  LogCapture logs;
  Run();
  EXPECT_EQ(Expect(ipc::MsgHelperConfiguration).data, "") << "the helper asks for its configuration";

  ipc::HelperConfiguration first = Daemon("2.3.0", true);
  first.release_train = "stable";  // stored as sent, not mapped
  first.release_train_offset = 2;
  SendConfiguration(first);
  nlohmann::json answer = Sync();
  EXPECT_EQ(answer, (nlohmann::json{{"repo", repo_},
                                    {"currentUID", "1000"},
                                    {"currentUsername", "alice"},
                                    {"currentVersion", "v9.9.9"},
                                    {"currentVersionNumeric", "9.9.9000"},
                                    {"releaseTrain", "stable"},
                                    {"releaseTrainOffset", 2}}))
      << "the helper's own build, and never the attended switch";
  EXPECT_EQ(updater_->CurrentVersion(), (std::pair<std::string, std::string>{"2.3.0", "2.3.0000"}));
  EXPECT_TRUE(updater_->HelperConfiguration().attended_upgrades);
  EXPECT_EQ(updater_->WaitForInput.Get(), (std::pair<bool, bool>{true, true})) << "the first one starts the loop";
  updater_->WaitForInput.Reset();

  // The same again, then one that differs only in the user: nothing is taken over.
  SendConfiguration(first);
  ipc::HelperConfiguration other_user = first;
  other_user.current_username = "bob";
  SendConfiguration(other_user);
  ipc::Status bare;
  Send(ipc::MsgStatus, *ipc::EncodeJSON(bare));
  Sync();
  EXPECT_EQ(updater_->HelperConfiguration().current_username, "alice");
  EXPECT_FALSE(updater_->WaitForInput.Get().second) << "only the first configuration signals";
  int updated = 0;
  for (const auto& l : logs.Lines()) updated += l.find("Updated config") != std::string::npos;
  EXPECT_EQ(updated, 1);
  EXPECT_TRUE(logs.Has("Received status without helper config set"));

  ipc::HelperConfiguration newer = first;
  newer.current_version = "2.4.0";
  SendConfiguration(newer);
  Sync();
  EXPECT_EQ(updater_->CurrentVersion().first, "2.4.0");
  Stop();
  EXPECT_TRUE(base::Is(result_.error(), base::ErrCanceled()));
}

TEST_F(MonitorTest, AnswersGoOnlyToARunInProgress) {
  LogCapture logs;
  Run();
  Expect(ipc::MsgHelperConfiguration);
  Send(ipc::MsgUpgradeConfirmation, "true");
  Sync();
  EXPECT_FALSE(updater_->WaitForInput.Get().second) << "no run: the answer is dropped";

  updater_->IsRunning = true;  // a run that has not asked yet
  Send(ipc::MsgUpgradeConfirmation, "false");
  Sync();
  EXPECT_EQ(updater_->WaitForInput.Get(), (std::pair<bool, bool>{false, true})) << "kept for the run's wait";

  // Not a JSON boolean; the empty request a daemon sends for helpers of an older protocol.
  for (const char* bad : {"yes", "", "\"true\""}) Send(ipc::MsgUpgradeConfirmation, bad);
  // A check while a run that does not wait for an answer is in progress.
  Send(ipc::MsgCheckForUpdates, "");
  Sync();
  EXPECT_TRUE(logs.Has("Unable to unmarshal user response data=yes"));
  int bad_answers = 0;
  for (const auto& l : logs.Lines()) bad_answers += l.find("Unable to unmarshal user response") != std::string::npos;
  EXPECT_EQ(bad_answers, 3);
  EXPECT_EQ(updater_->WaitForInput.Get(), (std::pair<bool, bool>{false, true}));
  EXPECT_TRUE(logs.Has("Ignoring update check as one is already running"));
  updater_->IsRunning = false;
}

// A check asked for before the daemon sent any configuration cannot compare anything: the user
// is told that it could not run, not that the installed version is the latest.
TEST_F(MonitorTest, ACheckSaysWhetherItCouldRun) {
  hub_->Publish(repo_, {{"v2.4.1", false, FileRelease(update::kUpdateKindApp, "2.4.1", "app", Target(),
                                                      keys_->Path("release.key"))}});
  Run();
  Expect(ipc::MsgHelperConfiguration);
  Send(ipc::MsgCheckForUpdates, "");
  ipc::PopupMessage early = ExpectPopup();
  EXPECT_EQ(early.severity, "warning");
  EXPECT_EQ(early.message, kCheckNotRunText);

  SendConfiguration(Daemon("2.4.1"));
  Send(ipc::MsgCheckForUpdates, "");
  ipc::PopupMessage latest = ExpectPopup();
  EXPECT_EQ(latest.severity, "info");
  EXPECT_EQ(latest.message, kLatestVersionText);
  EXPECT_EQ(ReadFile(Target()), "app 2.3.0");
}

TEST_F(MonitorTest, ACheckEndsAPendingQuestionAndAsksAgain) {
  hub_->Publish(repo_, {{"v2.4.1", false, FileRelease(update::kUpdateKindApp, "2.4.1", "app", Target(),
                                                      keys_->Path("release.key"))}});
  LogCapture logs;
  ASSERT_TRUE(updater_->Start(base::Context::Background(), "24h"));
  Run();
  Expect(ipc::MsgHelperConfiguration);
  SendConfiguration(Daemon("2.3.0", true));
  // The loop's first run asks; the user asks for a check instead of answering.
  EXPECT_EQ(Expect(ipc::MsgUpgradeConfirmation).data, "2.4.1");
  Send(ipc::MsgCheckForUpdates, "");
  EXPECT_EQ(Expect(ipc::MsgUpgradeConfirmation).data, "2.4.1") << "the forced run asks again";
  Send(ipc::MsgUpgradeConfirmation, "false");
  EXPECT_TRUE(logs.Has("User declined upgrade. Skipping this cycle.", std::chrono::seconds(10)));
  EXPECT_FALSE(logs.Has("Unable to update")) << "the ended question is no failure";
  EXPECT_EQ(ReadFile(Target()), "app 2.3.0");
}

TEST_F(MonitorTest, CancelledWhileConnectingIsANormalEnd) {
  server_->Close();
  LogCapture logs;
  Run();
  ASSERT_TRUE(logs.Has("Waiting for IPC to be connected", std::chrono::seconds(10)));
  Stop();
  EXPECT_TRUE(result_) << result_.error().Message();
}

// The daemon's version check, fed by what a helper of another release answers.
TEST_F(MonitorTest, ADaemonOfAnotherReleaseUpgradesTheHelper) {
  version::Build own = saved_version_;
  own.tag = "v2.3.0";
  version::SetForTesting(own);
  const std::string helper = s_.Path("bin/corvaneh");
  WriteFile(helper, "corvaneh 2.3.0");
  hub_->Publish(repo_, {{"v2.4.1", false, FileRelease(update::kUpdateKindHelper, "2.4.1", "corvaneh", helper,
                                                      keys_->Path("release.key"))}});
  Run();
  Expect(ipc::MsgHelperConfiguration);
  Send(ipc::MsgHelperConfiguration, "");
  const std::string document = Expect(ipc::MsgHelperConfiguration).data;
  ASSERT_TRUE(update::IsHelperConfigurationDocument(document)) << document;

  auto r = update::UpgradeHelper(base::Context::Background(), document, "v2.4.1", HubOptions());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ReadFile(helper), "corvaneh 2.4.1");
  EXPECT_TRUE(Started(services::kHelperUnit));
}

}  // namespace
}  // namespace corvane::helper::monitor
