/*
 * Golden-file and assertion tests for the tray session's menu, its tray level and its information
 * window. Each test starts the session, establishes the daemon link and brings up the GUI, then
 * sends status messages (some carrying a health check) and inspects the rendered menu text or the
 * dialogs shown. HCSpec and HC let a case describe a health check with designated initializers.
 * GoldenPath and ExpectGolden compare one long accumulated menu dump with a file under testdata,
 * or rewrite that file instead. HoldingDialogs wraps the headless dialogs so a test can keep a
 * message window open between two signals.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timetext.h"
#include "clients/internal/systray/tray/testing_test.h"

namespace corvane::clients::tray::testing {
namespace {

using ::testing::HasSubstr;

// Mirror of the health check's fields with defaults of empty strings and false flags, so a case
// names only what it needs; e.g. {.vantry_error = true, .vantry_status = "refused"} leaves the PAC
// and API parts empty.
struct HCSpec {
  std::string pac;
  bool pac_error = false;
  std::string pac_status;
  bool api_error = false;
  std::string api_status;
  bool vantry_error = false;
  std::string vantry_status;
  std::string last_run;
};

// Copies each HCSpec field one for one into an ipc::HealthCheck; tests that need a current run
// overwrite last_run afterwards with the clock's time.
ipc::HealthCheck HC(const HCSpec& s) {
  ipc::HealthCheck h;
  h.pac = s.pac;
  h.pac_error = s.pac_error;
  h.pac_status = s.pac_status;
  h.api_error = s.api_error;
  h.api_status = s.api_status;
  h.vantry_error = s.vantry_error;
  h.vantry_status = s.vantry_status;
  h.last_run = s.last_run;
  return h;
}

// When CORVANE_SOURCE_DIR is unset the path is relative to the working directory, so the golden
// file is then found only when running from the source root.
std::string GoldenPath(const std::string& name) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/clients/internal/systray/tray/testdata/" + name;
}

// Compares with the golden file; CORVANE_UPDATE_GOLDEN=1 writes it instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = GoldenPath(name);
  // Only the variable's presence is checked, so any value, even empty or 0, switches to writing,
  // and the test then passes without comparing.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is flushed and closed at the end of this statement, before the return.
    std::ofstream(path) << got;
    return;
  }
  // A missing golden file leaves want empty, so the comparison fails with the path in the message
  // rather than passing.
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden " << path << " differs; CORVANE_UPDATE_GOLDEN=1 rewrites it";
}

// The menu after each status code 0 to 24 in turn, each on top of the one before, so that
// "unchanged" shows as the previous state; then the menu rules' configurations.
TEST_F(SessionTest, MenuForEveryStatusCode) {
  // Every test here runs these three steps in this order before any status is sent, so the menus
  // inspected later belong to a session whose GUI is up.
  Start();
  Establish();
  BringUpGUI();
  token_calls_->has_issuer = true;  // code 8 renews instead of reinitialising
  // The golden output opens with the menu as it is before any status code arrives.
  std::string out = "after start\n" + Menu();
  AwaitIPCLine();
  // Codes run in ascending order on one session, so each golden block is the state left by all
  // earlier codes plus the current one.
  for (int64_t code = 0; code <= 24; ++code) {
    // A fresh configuration per code keeps a flag set for one code, such as pause or emergency
    // pause, from reaching the next.
    auto cfg = FullConfig();
    if (code == ipc::StatusPaused) cfg.allow_pause = true;
    if (code == ipc::StatusForcedPause) cfg.emergency_pause = true;
    // The message carries the code, e.g. code 5 sends "message 5", so each golden block shows
    // which status wrote which text.
    auto st = MakeStatus(code, cfg, ipc::ComponentProxy, "message " + std::to_string(code));
    if (code != ipc::StatusReloadRequired) {
      Status(st);
    } else {
      // The reload waits (0.3 s, then 1 s) and clears the lines; a heartbeat puts IPC back.
      daemon_->SendStatus(st);
      // handled_ is polled only until it yields once; the wait ends when the reload has been
      // handled and the menu again shows IPC as Connected, so the recorded block is the state
      // after reconnecting.
      bool handled = false;
      AdvanceUntil([&] {
        if (!handled) handled = handled_.TryRecv().has_value();
        return handled && Menu().find("\"IPC: Connected\" disabled\n") != std::string::npos;
      });
      // The daemon side must also have received a MsgReload message.
      EXPECT_EQ(daemon_->NextOf(ipc::MsgReload).msg_type, ipc::MsgReload);
    }
    // Each block is headed "code N", so a diff in the golden file points at the code whose menu
    // changed.
    out += "\ncode " + std::to_string(code) + "\n" + Menu();
  }
  // Each rule applies one configuration change to a fresh FullConfig and sends the given code, so
  // the golden file shows how a single flag alters one code's menu, e.g. service mode at 18 and at
  // 24.
  struct Rule {
    const char* name;
    int64_t code;
    void (*set)(ipc::Configuration&);
  } rules[] = {
      {"service mode at 18", 18, [](ipc::Configuration& c) { c.service_mode = true; }},
      {"service mode at 24", 24, [](ipc::Configuration& c) { c.service_mode = true; }},
      {"dev mode at 18", 18, [](ipc::Configuration& c) { c.dev_mode = true; }},
      {"pause allowed at 18", 18, [](ipc::Configuration& c) { c.allow_pause = true; }},
      {"pause allowed at 19", 19, [](ipc::Configuration& c) { c.allow_pause = true; }},
      {"pause allowed, emergency pause at 20", 20,
       [](ipc::Configuration& c) {
         c.allow_pause = true;
         c.emergency_pause = true;
       }},
      {"attended upgrades at 18", 18, [](ipc::Configuration& c) { c.attended_upgrades = true; }},
      {"attended upgrades at 17", 17, [](ipc::Configuration& c) { c.attended_upgrades = true; }},
      {"principal p1 at 18", 18, [](ipc::Configuration& c) { c.principal = "p1"; }},
  };
  // The rules run after code 24 on the same session, so each rule's block also builds on the block
  // before it.
  for (const auto& r : rules) {
    auto cfg = FullConfig();
    r.set(cfg);
    Status(MakeStatus(r.code, cfg, ipc::ComponentProxy, "message " + std::to_string(r.code)));
    out += "\n" + std::string(r.name) + "\n" + Menu();
  }
  // One file holds every block; a run with CORVANE_UPDATE_GOLDEN rewrites all of them at once.
  ExpectGolden("menus.golden", out);
}

TEST_F(SessionTest, ComponentLinesAndTheTrayLevel) {
  Start();
  Establish();
  BringUpGUI();
  // Code 13 with the extension's answer on the Proxy line.
  Status(MakeStatus(ipc::StatusExtensionSetup, FullConfig(), ipc::ComponentProxy, "ExtensionSetupSuccess"));
  EXPECT_THAT(Menu(), HasSubstr("- \"Network Extension Setup\""));
  EXPECT_THAT(Menu(), HasSubstr("  - \"Proxy: ExtensionSetupSuccess\" disabled\n"));
  // Code 15: the line says Reachable on the gateway line.
  Status(MakeStatus(ipc::StatusGatewayReady, FullConfig(), ipc::ComponentGateway, ""));
  EXPECT_THAT(Menu(), HasSubstr("- \"Vantry Initialized\""));
  EXPECT_THAT(Menu(), HasSubstr("  - \"Vantry: Reachable\" disabled\n"));
  // Code 15 leaves the tray at the in-progress level.
  EXPECT_EQ(session_->TrayStatus(), kStatusInProgress);
  // The same level again changes the text, not the images.
  session_->SetTrayStatus("Something else", kStatusInProgress);
  EXPECT_THAT(Menu(), HasSubstr("- \"Something else\" image=yellow"));
  // 7 is passed as a raw int outside the named kStatus constants.
  session_->SetTrayStatus("Bad", 7);
  EXPECT_EQ(session_->TrayStatus(), kStatusInProgress) << "unknown levels are in progress";
  session_->SetTrayStatus("Broken", kStatusError);
  // The error level shows on both the tray item's image and the status line's image, which sit
  // next to each other in the menu dump.
  EXPECT_THAT(Menu(), HasSubstr("item image=error\n- \"Broken\" image=red"));
  // Two IPC texts alike: the second changes nothing, not even the current error.
  session_->SetComponentStatus(ipc::ComponentIPC, "Connected", base::MakeError("kept"));
  session_->SetComponentStatus(ipc::ComponentIPC, "Connected", std::nullopt);
  session_->SetComponentStatus(ipc::ComponentAPI, "fine", std::nullopt);
  EXPECT_THAT(Menu(), HasSubstr("  - \"IPC: Connected\" disabled\n"));
}

TEST_F(SessionTest, HealthCheckView) {
  // The token is stored in the keyring before Start, so the session begins with credentials
  // already present.
  ASSERT_TRUE(login::TokenToKeyring("corvane", FullConfig().api, "501",
                                    UnsignedJWT(R"({"identity":["@source:type=saml","@usertoken:type=User"]})")));
  Start();
  Establish();
  BringUpGUI();
  // Each case gives a health check, the status line expected and the exact block of component
  // lines expected in that order.
  struct Case {
    const char* name;
    HCSpec hc;
    bool paused;
    const char* status_line;
    const char* lines;
  } cases[] = {
      {"all well", {.pac = "http://127.0.0.1:3128/_pellory/proxy.pac", .pac_status = "Applied",
                    .api_status = "Reachable", .vantry_status = "Reachable"},
       false, "- \"Running\"",
       "  - \"Proxy: Enforced\" disabled\n"
       "  - \"Vantry: Reachable\" tooltip=\"https://vantry.example.test\" disabled\n"
       "  - \"API: Reachable\" tooltip=\"https://api.example.test\" disabled\n"
       "  - \"PAC: Applied\" tooltip=\"http://127.0.0.1:3128/_pellory/proxy.pac\" disabled\n"},
      {"gateway failing", {.pac_status = "Applied", .api_status = "Reachable", .vantry_error = true,
                           .vantry_status = "dial tcp: connection refused"},
       false, "- \"Error\"",
       // The API line comes last and clears the current error: the Proxy line stays enforced.
       "  - \"Proxy: Enforced\" disabled\n"
       "  - \"Vantry: dial tcp: connection refused\" tooltip=\"https://vantry.example.test\" disabled\n"},
  };
  // Both cases run on one session in order, so the second starts from the menu the first left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status is Running with the Proxy line Enforced in every case; only the health check
    // differs, so any difference in the menu comes from it.
    auto st = MakeStatus(ipc::StatusRunning, FullConfig(), ipc::ComponentProxy, "Enforced");
    st.health_check = HC(c.hc);
    // last_run is replaced with the test clock's current time in RFC 3339 form, overriding the
    // empty value from the case.
    st.health_check->last_run = base::FormatRFC3339(clock_.Now());
    Status(st);
    std::string menu = Menu();
    EXPECT_THAT(menu, HasSubstr(c.status_line)) << menu;
    EXPECT_THAT(menu, HasSubstr(c.lines)) << menu;
  }
}

// The pairs the daemon sends: the health check's view is drawn first and the status code's own
// display has the last word, except Running, which a failing check of the same status keeps at
// Error.
TEST_F(SessionTest, StatusCodeAndHealthCheckTogether) {
  Start();
  Establish();
  BringUpGUI();
  // level is the expected tray level and status_disabled whether the status line's item is greyed;
  // e.g. Shutdown is expected disabled at the error level even with a healthy check.
  struct Case {
    const char* name;
    int64_t code;
    HCSpec hc;
    const char* status_line;
    int level;
    bool status_disabled;
  } cases[] = {
      {"running, all well", ipc::StatusRunning, {.api_status = "Reachable", .vantry_status = "Reachable"}, "Running",
       kStatusOK, false},
      {"bypass with a failing gateway", ipc::StatusBypass, {.vantry_error = true, .vantry_status = "refused"},
       "Bypass (Degraded)", kStatusWarning, false},
      {"running with a failing gateway", ipc::StatusRunning, {.vantry_error = true, .vantry_status = "refused"},
       "Error", kStatusError, false},
      {"shutdown with a check", ipc::StatusShutdown, {.api_status = "Reachable", .vantry_status = "Reachable"},
       "Shutdown", kStatusError, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = MakeStatus(c.code, FullConfig(), ipc::ComponentProxy, "tunnel state");
    st.health_check = HC(c.hc);
    st.health_check->last_run = base::FormatRFC3339(clock_.Now());
    Status(st);
    // FindItem looks the item up by title; a null result means the expected status text never
    // appeared, and the menu dump is printed.
    statusbar::MenuItem* line = session_->FindItem(c.status_line);
    ASSERT_NE(line, nullptr) << Menu();
    EXPECT_EQ(session_->TrayStatus(), c.level);
    EXPECT_EQ(line->Disabled(), c.status_disabled);
  }
}

// Mode "Discovery": a failing API shows its text on the API line and on the gateway line.
TEST_F(SessionTest, HealthCheckInDiscoveryMode) {
  Start();
  Establish();
  BringUpGUI();
  // No component is named, so only the health check fills the component lines.
  auto st = MakeStatus(ipc::StatusRunning, FullConfig(), ipc::ComponentNone, "");
  st.health_check = HC({.pac_status = "Applied", .api_error = true, .api_status = "unauthorized",
                                     .vantry_status = "Reachable"});
  Status(st);
  std::string menu = Menu();
  EXPECT_THAT(menu, HasSubstr("- \"Error\""));
  EXPECT_THAT(menu, HasSubstr("  - \"Vantry: unauthorized\" tooltip=\"https://vantry.example.test\" disabled\n"));
  EXPECT_THAT(menu, HasSubstr("  - \"API: unauthorized\" tooltip=\"https://api.example.test\" disabled\n"));
  EXPECT_THAT(menu, HasSubstr("  - \"PAC: Discovering\" disabled hidden\n")) << "no PAC in discovery mode";
}

TEST_F(SessionTest, InformationWindow) {
  ASSERT_TRUE(login::TokenToKeyring("corvane", FullConfig().api, "501",
                                    UnsignedJWT(R"({"identity":["@source:type=saml","@usertoken:type=User"]})")));
  token_calls_->token =
      UnsignedJWT(R"({"identity":["@source:type=saml","@usertoken:type=User","@region=","@region=eu"]})");
  Start();
  Establish();
  BringUpGUI();
  // The flags set here are the features the window lists as Enabled; Domain Discovery stays unset
  // and shows Disabled.
  auto cfg = FullConfig();
  cfg.tunnel_enabled = true;
  cfg.dns_monitor_enabled = true;
  cfg.scan_enabled = true;
  cfg.driver_enabled = true;
  cfg.allow_pause = true;
  Status(MakeStatus(ipc::StatusRunning, cfg, ipc::ComponentProxy, "Enforced"));

  // Connected: a health check is asked for, and a fresh answer fills the window.
  Click("Information");
  // Clicking Information first sends a health check request to the daemon.
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgHealthCheck);
  auto st = MakeStatus(ipc::StatusRunning, cfg, ipc::ComponentProxy, "Enforced");
  st.health_check = HC({.pac_error = true, .pac_status = "unable to apply", .vantry_error = true,
                                     .vantry_status = "refused", .last_run = base::FormatRFC3339(clock_.Now() + 1s)});
  Status(st);
  auto shown = AwaitDialogs(1);
  EXPECT_EQ(shown[0].type, "info");
  // The start time differs between runs, so it is cut from after the last "Started: " (9
  // characters) and checked by pattern instead of in the exact text.
  std::string start = shown[0].text.substr(shown[0].text.rfind("Started: ") + 9);
  EXPECT_EQ(shown[0].text,
            "Version: 9.8.7 abc1234 (linux/amd64)\n"
            "\nOrganization: acme\n"
            "\nMode: Proxy\n"
            "\nAPI: https://api.example.test\n"
            "Vantry: https://vantry.example.test\n"
            "  refused\n"
            "Managed PAC: unable to apply\n"
            "Listener: 127.0.0.1:3128\n"
            "\nFeatures\n"
            "  Tunneling: Enabled\n"
            "  Domain Discovery: Disabled\n"
            "  DNS Monitor: Enabled (Could not start)\n"
            "  Gen AI Scanner: Enabled\n"
            "  Network Driver: Enabled (Could not start)\n"
            "\nDebug Settings\n"
            "  Pause: Exposed\n"
            "\nStarted: " +
                start);
  // Date and time to the second, separated by a space, with no zone.
  EXPECT_THAT(start, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // While the window is open the actions are greyed; afterwards they are back.
  AdvanceUntil([&] { return !session_->FindItem("Reload")->Disabled(); });
  EXPECT_FALSE(session_->FindItem("Information")->Disabled());
  EXPECT_FALSE(session_->FindItem("Pause")->Disabled());
}

// Dialogs whose information window stays open until the test closes it.
class HoldingDialogs final : public dialogs::Dialogs {
 public:
  // The headless dialogs are kept and delegated to, so every dialog is still recorded there.
  explicit HoldingDialogs(std::shared_ptr<dialogs::Headless> inner) : inner_(std::move(inner)) {}
  // Raises shown before blocking on closed, so the test can see the window open; the wait's result
  // is discarded and the message is passed to the inner dialogs either way. This holds every
  // message, not only the information window.
  base::Status Message(const base::Context& ctx, dialogs::MessageKind kind, std::string_view text,
                       const dialogs::Decoration& d) override {
    shown.Notify();
    (void)closed.Wait(ctx);
    return inner_->Message(ctx, kind, text, d);
  }
  // Questions, text entries and save dialogs pass straight through without holding.
  base::Result<bool> Question(const base::Context& ctx, std::string_view text, const dialogs::Decoration& d) override {
    return inner_->Question(ctx, text, d);
  }
  base::Result<std::optional<std::string>> TextEntry(const base::Context& ctx, std::string_view prompt,
                                                     const dialogs::Decoration& d) override {
    return inner_->TextEntry(ctx, prompt, d);
  }
  base::Result<std::optional<std::string>> SaveFile(const base::Context& ctx, std::string_view name,
                                                    const std::vector<dialogs::FileFilter>& filters) override {
    return inner_->SaveFile(ctx, name, filters);
  }
  // shown is raised from inside Message on the session's side; closed is raised by the test to
  // release it.
  base::Signal shown, closed;

 private:
  std::shared_ptr<dialogs::Headless> inner_;
};

// While the information window is open its actions are greyed, Pause and Check for updates
// only where the configuration shows them; closing it brings them all back.
TEST_F(SessionTest, InformationWindowGreysTheActionsWhileOpen) {
  // The wrapper goes into the options before Start, so every message dialog the session opens goes
  // through it.
  auto holding = std::make_shared<HoldingDialogs>(dialogs_);
  auto o = MakeOptions();
  o.dialogs = holding;
  Start(std::move(o));
  Establish();
  BringUpGUI();
  auto cfg = FullConfig();
  cfg.allow_pause = true;
  // Both flags are set so that Pause and Check for updates exist in the menu to be greyed.
  cfg.attended_upgrades = true;
  Status(MakeStatus(ipc::StatusRunning, cfg, ipc::ComponentProxy, "Enforced"));
  const std::vector<std::string> greyed = {"Information", "Save logs", "Upload logs", "Reload", "Reinit", "Pause",
                                           "Check for updates"};
  // All seven start enabled, so the checks while open see a real change.
  for (const auto& title : greyed) ASSERT_FALSE(session_->FindItem(title)->Disabled()) << title;
  Click("Information");
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgHealthCheck);
  // No health check answer is sent, so the window opens only after the session's waits run out,
  // which advancing the test clock drives.
  AdvanceUntil([&] { return holding->shown.Drain(); });
  for (const auto& title : greyed) EXPECT_TRUE(session_->FindItem(title)->Disabled()) << title << " while open";
  // Quit and the status line stay enabled while the window is open.
  EXPECT_FALSE(session_->FindItem("Quit")->Disabled());
  EXPECT_FALSE(session_->FindItem("Running")->Disabled());
  holding->closed.Notify();
  // The wait is on one item; the loop below then checks that all seven came back.
  AdvanceUntil([&] { return !session_->FindItem("Check for updates")->Disabled(); });
  for (const auto& title : greyed) EXPECT_FALSE(session_->FindItem(title)->Disabled()) << title << " after";
}

TEST_F(SessionTest, InformationWithoutAFreshHealthCheck) {
  Start();
  Establish();
  BringUpGUI();
  AwaitIPCLine();
  // A Proxy line with an error supplies the window's Error line.
  session_->SetComponentStatus(ipc::ComponentProxy, "tunnel down", base::MakeError("tunnel down"));
  Click("Information");
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgHealthCheck);
  // No answer within the waits (0.1 s, then three of 1 s).
  auto shown = AwaitDialogs(1);
  EXPECT_THAT(shown[0].text, HasSubstr("\nAPI: https://api.example.test\n"
                                       "\nConnection Info: Not available. Please try again later.\n"
                                       "Error: tunnel down\n"));
  // Without a health check answer the Vantry line is left out entirely.
  EXPECT_THAT(shown[0].text, ::testing::Not(HasSubstr("Vantry:")));
  EXPECT_THAT(shown[0].text, HasSubstr("\nMode: Discovery\n"));
}

}  // namespace
}  // namespace corvane::clients::tray::testing
