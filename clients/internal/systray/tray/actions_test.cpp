#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/internal/systray/tray/testing_test.h"
#include "internal/popups/popups.h"

namespace corvane::clients::tray::testing {
namespace {

using ::testing::HasSubstr;

class ActionsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(login::TokenToKeyring("corvane", FullConfig().api, "501",
                                      UnsignedJWT(R"({"identity":["@source:type=saml","@usertoken:type=User"]})")));
    Start();
    Establish();
    BringUpGUI();
    Status(MakeStatus(ipc::StatusRunning, FullConfig(), ipc::ComponentProxy, "Enforced"));
  }
};

TEST_F(ActionsTest, LogArchives) {
  // Upload logs, confirmed: an archive in the client's log folder, uploaded, with a notice.
  dialogs_->Answer("ok");
  Click("Upload logs");
  auto up = daemon_->NextOf(ipc::MsgSaveLogs);
  ipc::SaveLogsConfiguration c;
  ASSERT_TRUE(ipc::DecodeJSON(up.data, c)) << up.data;
  std::string dir = std::filesystem::path(xdg::LogFile(".systray")).parent_path().string();
  EXPECT_EQ(c.archive_file_path, dir + "/corvane_logs_" + popups::ArchiveTimestamp(clock_.Now()) + ".tar.gz");
  EXPECT_TRUE(c.upload_logs);
  EXPECT_TRUE(c.show_notification);
  EXPECT_THAT(up.data, HasSubstr("\"showNoitifcation\":true"));
  EXPECT_EQ(dialogs_->History().back().text, "This will upload logs to Brantle AI Security. Confirm to proceed.");

  // Save logs to the chosen path: not uploaded.
  dialogs_->Answer("path /home/alice/logs.tar.gz");
  Click("Save logs");
  auto saved = daemon_->NextOf(ipc::MsgSaveLogs);
  EXPECT_EQ(saved.data, R"({"archiveFilePath":"/home/alice/logs.tar.gz","showNoitifcation":true})");

  // Cancelled: nothing is sent; the next message is the one of a later click.
  dialogs_->Answer("cancel");
  Click("Upload logs");
  dialogs_->Answer("cancel");
  Click("Save logs");
  AwaitDialogs(4);
  Click("Check for updates");
  // Health checks the menu sends on its own may come in between; no log request may.
  auto next = daemon_->Next();
  while (next.msg_type == ipc::MsgHealthCheck) next = daemon_->Next();
  EXPECT_EQ(next.msg_type, ipc::MsgCheckForUpdates);
}

TEST_F(ActionsTest, ChangeOrganizationAndPlatform) {
  dialogs_->Answer("text acme/staging");
  Click("Change organization");
  auto org = daemon_->NextOf(ipc::MsgRunnerConfiguration);
  EXPECT_EQ(org.data, R"({"organization":"acme/staging"})");
  EXPECT_EQ(dialogs_->History().back().text, "Please specify the organization (acme/production).");

  dialogs_->Answer("text https://api.other.test");
  Click("Change platform");
  auto api = daemon_->NextOf(ipc::MsgRunnerConfiguration);
  EXPECT_EQ(api.data, R"({"api":"https://api.other.test"})");
  EXPECT_EQ(dialogs_->History().back().text, "Please specify the platform's API URL (https://api.example.com).");

  // Cancelled: nothing.
  dialogs_->Answer("cancel");
  Click("Change organization");
  AwaitDialogs(3);
  dialogs_->Answer("fail no display");
  Click("Change platform");
  AwaitDialogs(4);
  Click("Check for updates");
  EXPECT_EQ(daemon_->NextOf(ipc::MsgCheckForUpdates).msg_type, ipc::MsgCheckForUpdates);
}

TEST_F(ActionsTest, PauseReloadAndStatus) {
  Click("Pause");
  EXPECT_EQ(daemon_->NextOf(ipc::MsgTogglePause).data, "");
  // The loop waits 0.3 s and 1 s after a pause before it takes the next click.
  AdvanceUntil([&] { return session_->Bar()->Selected(session_->FindItem("Reload")->ID()); });
  EXPECT_EQ(daemon_->NextOf(ipc::MsgReload).data, "");
  // Reloading: the status line says so, and 1 s later the full status is asked for.
  AdvanceUntil([&] { return Menu().find("- \"Reloading Agent\"") != std::string::npos; });
  EXPECT_EQ(NextAdvancing().data, ipc::kProvideFullStatus);
}

TEST_F(ActionsTest, ReinitAfterConfirmation) {
  dialogs_->Answer("cancel");
  Click("Reinit");
  AwaitDialogs(1);
  EXPECT_EQ(dialogs_->History()[0].text,
            "This will remove stored authentication tokens. Are you sure you want to reinitialize?");
  EXPECT_TRUE(login::TokenFromKeyring("corvane", FullConfig().api, "501")) << "declined: the token stays";

  dialogs_->Answer("ok");
  Click("Reinit");
  auto m = daemon_->NextOf(ipc::MsgReinit);
  EXPECT_EQ(m.data, "");
  // The status line and the cleared component lines are drawn one after the other.
  AdvanceUntil([&] {
    std::string m = Menu();
    return m.find("- \"Reinitializing Agent\"") != std::string::npos && m.find("Proxy: ") == std::string::npos;
  });
  EXPECT_FALSE(login::TokenFromKeyring("corvane", FullConfig().api, "501"));
  EXPECT_EQ(session_->UserMode(), "Discovery");
  EXPECT_EQ(session_->TokenString(), "");
  EXPECT_FALSE(session_->EstablishedSession());
  EXPECT_EQ(token_calls_->forget.load(), 1);
  std::string menu = Menu();
  EXPECT_THAT(menu, HasSubstr("  - \"\" disabled hidden\n")) << "the lines are cleared";
  EXPECT_EQ(menu.find("Proxy: "), std::string::npos);
}

TEST_F(ActionsTest, QuitSendsShutdownAndEndsTheStatusItem) {
  Click("Quit");
  EXPECT_EQ(daemon_->NextOf(ipc::MsgShutdown).data, "");
  AdvanceUntil([&] { return Menu().find("- \"Shutting Down\"") != std::string::npos; });
  entry_.join();
  EXPECT_FALSE(exits_.TryRecv());
}

TEST_F(ActionsTest, QuitWhileNotConnectedQuitsAtOnce) {
  daemon_.reset();  // the daemon goes away; the client tries to reconnect
  for (int i = 0; i < 10000000 && session_->Connected(); ++i) std::this_thread::yield();
  ASSERT_FALSE(session_->Connected());
  Click("Quit");
  entry_.join();
  EXPECT_FALSE(exits_.TryRecv());
}

}  // namespace
}  // namespace corvane::clients::tray::testing
