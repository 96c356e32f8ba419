// What the user sees of the session: the status item's image, the status line with its dot,
// the five component lines, the action items, the health check and the information window.
#include <fmt/format.h>

#include "base/select.h"
#include "base/timetext.h"
#include "clients/internal/systray/tray/tray.h"
#include "internal/icons/icons.h"
#include "internal/logging/log.h"
#include "ostrel/pkgs/token/identity_token.h"

namespace corvane::clients::tray {

using namespace std::chrono_literals;

namespace {

// Holds the three images for one status level: the status item's image, the dot on the status
// line, and the symbolic icon for panels that use named icons.
struct LevelImages {
  std::string_view item;
  std::string_view dot;
  icons::Symbolic symbolic;
};

// In-progress and any unknown level share the warning image but get a yellow dot. Error gets red,
// warning orange and OK green.
LevelImages ImagesFor(int level) {
  switch (level) {
    case kStatusError:
      return {icons::ErrorBytes(), icons::RedBytes(), icons::ErrorSymbolic()};
    case kStatusWarning:
      return {icons::WarningBytes(), icons::OrangeBytes(), icons::WarningSymbolic()};
    case kStatusOK:
      return {icons::Bytes(), icons::GreenBytes(), icons::MarkSymbolic()};
    default:
      return {icons::WarningBytes(), icons::YellowBytes(), icons::WarningSymbolic()};
  }
}

// Without a config, the labels are kept and their values are left empty.
std::string ConnectionTooltip(const std::optional<ipc::Configuration>& cfg) {
  if (!cfg) return "api:  org:  listen: ";
  return "api: " + cfg->api + " org: " + cfg->org + " listen: " + cfg->listen;
}

}  // namespace

// The starting images match the in-progress level of ImagesFor, so the first in-progress status
// set later does not redraw them.
void Systray::BuildMenu() {
  bar_->SetTemplateIcon(icons::WarningBytes(), icons::WarningBytes());
  bar_->SetSymbolicIcon(icons::WarningSymbolic().name, icons::WarningSymbolic().svg);
  tray_status_ = kStatusInProgress;
  status_ = bar_->AddMenuItem("Initializing Agent", "");
  status_ipc_ = status_->AddSubMenuItem("IPC: Initializing", "");
  status_proxy_ = status_->AddSubMenuItem("Proxy: Initializing", "");
  status_vantry_ = status_->AddSubMenuItem("Vantry: Discovering", "");
  status_api_ = status_->AddSubMenuItem("API: Discovering", "");
  status_pac_ = status_->AddSubMenuItem("PAC: Discovering", "");
  bar_->AddSeparator();
  information_ = bar_->AddMenuItem("Information", "Update information");
  save_logs_ = bar_->AddMenuItem("Save logs", "Save logs locally as an archive bundle");
  upload_logs_ = bar_->AddMenuItem("Upload logs", "Uploads logs to Brantle AI Security");
  check_for_updates_ = bar_->AddMenuItem("Check for updates", "Check for latest version");
  bar_->AddSeparator();
  pause_ = bar_->AddMenuItem("Pause", "Pause Corvane enforcement");
  reload_ = bar_->AddMenuItem("Reload", "Reload configurations");
  reinit_ = bar_->AddMenuItem("Reinit", "Reset the authentication");
  dev_change_api_ = bar_->AddMenuItem("Change platform", "Change which platform to connect to");
  dev_change_organization_ = bar_->AddMenuItem("Change organization", "Change which organization to use");
  statusbar::MenuItem* quit = bar_->AddMenuItem("Quit", "Stop the agent and quit application");
  status_->SetIcon(icons::YellowBytes());
  // The five component lines start disabled and hidden; SetComponentStatus shows each one when it
  // gets text.
  for (auto* line : {status_ipc_, status_proxy_, status_vantry_, status_api_, status_pac_}) {
    line->Disable();
    line->Hide();
  }
  // These actions stay hidden until ApplyMenuRules shows them. Save logs, reload, reinit and quit
  // are visible from the start.
  for (auto* item : {information_, upload_logs_, check_for_updates_, pause_, dev_change_api_, dev_change_organization_}) {
    item->Hide();
  }
  // Last: the GUI exists exactly when quit is set.
  quit_.store(quit, std::memory_order_release);
}

// Returns nullptr until the menu is built. Otherwise the first item whose current title matches
// exactly is returned, checked in the listed order starting with the status line.
statusbar::MenuItem* Systray::FindItem(std::string_view title) const {
  statusbar::MenuItem* quit = quit_.load(std::memory_order_acquire);
  if (quit == nullptr) return nullptr;
  for (auto* item : {status_, status_api_, status_vantry_, status_ipc_, status_pac_, status_proxy_, information_,
                     save_logs_, upload_logs_, check_for_updates_, pause_, reload_, reinit_, dev_change_api_,
                     dev_change_organization_, quit}) {
    if (item->Title() == title) return item;
  }
  return nullptr;
}

void Systray::SetTrayStatus(std::string_view text, int level) {
  if (!GUIExists()) return;
  std::string principal;
  {
    std::lock_guard lock(state_mu_);
    principal = principal_;
  }
  // The principal is appended when set. For example, "Running" with principal "p" becomes "Running
  // (p)". The title is updated on every call, even when the level is unchanged.
  status_->SetTitle(principal.empty() ? std::string(text) : fmt::format("{} ({})", text, principal));
  // Images are redrawn only on a change of level. Unknown levels are stored as in-progress, so a
  // later in-progress call draws nothing new.
  if (level == tray_status_.load()) return;
  LevelImages images = ImagesFor(level);
  bar_->SetTemplateIcon(images.item, images.item);
  bar_->SetSymbolicIcon(images.symbolic.name, images.symbolic.svg);
  status_->SetIcon(images.dot);
  tray_status_ = (level == kStatusError || level == kStatusWarning || level == kStatusOK) ? level : kStatusInProgress;
}

// The error is stored even without a GUI or for an unknown component. Passing std::nullopt clears
// any earlier error.
void Systray::SetComponentStatus(int64_t component, std::string_view text, std::optional<base::Error> err) {
  {
    std::lock_guard lock(state_mu_);
    // An IPC text equal to the one already shown returns before current_error_ is touched, so the
    // repeated call neither redraws nor clears the error.
    if (component == ipc::ComponentIPC && text == ipc_connection_status_) return;
    current_error_ = std::move(err);
  }
  if (!GUIExists()) return;
  statusbar::MenuItem* line = nullptr;
  const char* format = nullptr;
  switch (component) {
    case ipc::ComponentAPI:
      line = status_api_;
      format = "API: {}";
      break;
    case ipc::ComponentGateway:
      line = status_vantry_;
      format = "Vantry: {}";
      break;
    case ipc::ComponentIPC:
      line = status_ipc_;
      format = "IPC: {}";
      break;
    case ipc::ComponentPAC:
      line = status_pac_;
      format = "PAC: {}";
      break;
    case ipc::ComponentProxy:
      line = status_proxy_;
      format = "Proxy: {}";
      break;
    default:
      return;
  }
  // The format string is chosen at run time, so fmt::runtime is needed.
  line->SetTitle(fmt::format(fmt::runtime(format), text));
  line->Show();
  if (component == ipc::ComponentIPC) {
    std::lock_guard lock(state_mu_);
    // The IPC text is cached only after it is drawn. ClearStatuses empties the cache so that the
    // next IPC status is drawn again.
    ipc_connection_status_ = std::string(text);
  }
}

void Systray::SetStatus() {
  if (!GUIExists()) return;
  int64_t code, component;
  std::string message;
  {
    std::lock_guard lock(state_mu_);
    code = ipc_status_.code;
    component = ipc_status_.component;
    message = ipc_status_.message;
  }
  enum Tooltip { kUnchanged, kCleared, kConnection };
  enum Info { kInfoUnchanged, kInfoShown, kInfoHidden };
  // Each row gives, for one status code, the status line, its level, the component text, whether
  // the message counts as an error, and what happens to the tooltip and the Information item.
  struct Row {
    const char* line;  // nullptr: unchanged
    int level;
    const char* component_text;  // nullptr: the status's message
    bool with_error;
    Tooltip tooltip;
    Info info;
  };
  static const Row kRows[] = {
      /* 0 */ {"Initializing", kStatusInProgress, "Initializing", false, kCleared, kInfoHidden},
      /* 1 */ {"Server IPC Initialized", kStatusInProgress, "Initialized", false, kCleared, kInfoHidden},
      /* 2 */ {nullptr, 0, nullptr, false, kUnchanged, kInfoUnchanged},
      /* 3 */ {"Establishing network connection", kStatusInProgress, "Establishing Connection", false, kCleared,
               kInfoHidden},
      /* 4 */ {"Authenticating", kStatusInProgress, "Authenticating", false, kCleared, kInfoHidden},
      /* 5 */ {"Authenticating", kStatusInProgress, "Authenticating", false, kCleared, kInfoHidden},
      /* 6 */ {"Authenticated", kStatusInProgress, "Authenticated", false, kCleared, kInfoHidden},
      /* 7 */ {"Retrieving Configuration", kStatusInProgress, "Retrieving Config", false, kCleared, kInfoHidden},
      /* 8 */ {nullptr, 0, nullptr, false, kUnchanged, kInfoUnchanged},
      /* 9 */ {nullptr, 0, nullptr, false, kUnchanged, kInfoUnchanged},
      /* 10 */ {"Cert Error", kStatusInProgress, "Cert Error", true, kConnection, kInfoShown},
      /* 11 */ {"Configuring", kStatusInProgress, "Configuring", false, kCleared, kInfoHidden},
      /* 12 */ {"Configured", kStatusInProgress, "Configured", false, kCleared, kInfoHidden},
      /* 13 */ {"Network Extension Setup", kStatusInProgress, nullptr, false, kUnchanged, kInfoUnchanged},
      /* 14 */ {"Reporter Initialized", kStatusInProgress, "Reporter Initialized", false, kCleared, kInfoHidden},
      /* 15 */ {"Vantry Initialized", kStatusInProgress, "Reachable", false, kCleared, kInfoHidden},
      /* 16 */ {"Connector Initialized", kStatusInProgress, "Connector Initialized", false, kCleared, kInfoHidden},
      /* 17 */ {"Pinger Initialized", kStatusInProgress, "Pinger Initialized", false, kCleared, kInfoHidden},
      /* 18 */ {"Running", kStatusOK, nullptr, false, kConnection, kInfoShown},
      /* 19 */ {"Paused", kStatusWarning, "Bypassed", false, kUnchanged, kInfoUnchanged},
      /* 20 */ {"Forced Paused", kStatusWarning, "Bypassed", false, kUnchanged, kInfoUnchanged},
      /* 21 */ {"Bypass (Degraded)", kStatusWarning, nullptr, true, kUnchanged, kInfoShown},
      /* 22 */ {"Invalid Token", kStatusWarning, nullptr, true, kUnchanged, kInfoShown},
      /* 23 */ {"Error", kStatusError, nullptr, true, kConnection, kInfoShown},
      /* 24 */ {"Shutdown", kStatusError, nullptr, false, kCleared, kInfoHidden},
  };
  // The table is indexed by status code and ends at StatusShutdown. Codes outside
  // 0..StatusShutdown, and rows with no line (2, 8 and 9), change nothing.
  if (code < 0 || code > ipc::StatusShutdown) return;
  const Row& row = kRows[code];
  if (row.line == nullptr) return;
  bool health_failing;
  {
    std::lock_guard lock(state_mu_);
    health_failing = health_failing_;
  }
  // Running is the one code a failing health check of the same status overrules: the daemon
  // runs, but what it checked does not work. Every other code says more than the check does.
  if (code == ipc::StatusRunning && health_failing) {
    SetTrayStatus("Error", kStatusError);
  } else {
    SetTrayStatus(row.line, row.level);
  }
  // A row with no component text shows the daemon's message. For example, code 23 shows the
  // message as both component text and error, with an error-level tray, the connection tooltip and
  // Information shown.
  std::string text = row.component_text ? row.component_text : message;
  std::optional<base::Error> err;
  if (row.with_error) err = base::MakeError(message);
  SetComponentStatus(component, text, std::move(err));
  if (row.tooltip == kCleared) status_->SetTooltip("");
  if (row.tooltip == kConnection) status_->SetTooltip(ConnectionTooltip(GetConfig()));
  if (row.info == kInfoShown) information_->Show();
  if (row.info == kInfoHidden) information_->Hide();
  // On shutdown the status line is disabled, pause is hidden and quit is forced back on.
  // ApplyMenuRules re-enables the status line later.
  if (code == ipc::StatusShutdown) {
    status_->Disable();
    pause_->Hide();
    statusbar::MenuItem* quit = quit_.load(std::memory_order_acquire);
    quit->Enable();
    quit->Show();
  }
}

void Systray::ApplyMenuRules() {
  // Does nothing until both the GUI and a config exist.
  if (!GUIExists()) return;
  auto cfg = GetConfig();
  if (!cfg) return;
  int64_t code;
  {
    std::lock_guard lock(state_mu_);
    code = ipc_status_.code;
  }
  statusbar::MenuItem* quit = quit_.load(std::memory_order_acquire);
  // Quit is touched only when service mode and quit's disabled state differ. Service mode hides
  // and disables quit, and leaving service mode shows it again.
  if (cfg->service_mode != quit->Disabled()) {
    if (cfg->service_mode) {
      quit->Disable();
      quit->Hide();
      logging::Debug("Quit button disabled");
    } else {
      quit->Enable();
      quit->Show();
      logging::Debug("Quit button enabled");
    }
  }
  // The two change items appear only in dev mode, and are hidden again on shutdown.
  if (cfg->dev_mode && code != ipc::StatusShutdown) {
    dev_change_api_->Show();
    dev_change_organization_->Show();
  } else {
    dev_change_api_->Hide();
    dev_change_organization_->Hide();
  }
  // Pause is hidden when pausing is not allowed or an emergency pause is on. Otherwise its title
  // follows the status, becoming "Resume" while paused.
  if (!cfg->allow_pause || cfg->emergency_pause) {
    pause_->Hide();
  } else {
    pause_->Show();
    if (code == ipc::StatusPaused) {
      pause_->SetTitle("Resume");
      pause_->SetTooltip("Resume Corvane enforcement");
    } else {
      pause_->SetTitle("Pause");
      pause_->SetTooltip("Pause Corvane enforcement");
    }
  }
  if (cfg->attended_upgrades && code == ipc::StatusRunning) {
    check_for_updates_->Show();
  } else {
    check_for_updates_->Hide();
  }
  // Re-enables the status line that SetStatus disables on shutdown.
  if (status_->Disabled()) status_->Enable();
  if (code == ipc::StatusShutdown) {
    for (auto* item : {reload_, reinit_, save_logs_, upload_logs_}) item->Hide();
  } else {
    for (auto* item : {reinit_, reload_, save_logs_, upload_logs_}) item->Show();
  }
}

void Systray::ClearStatuses() {
  if (!GUIExists()) return;
  status_->SetTooltip("");
  // The titles are emptied as well as hidden, so stale text cannot reappear when a line is next
  // shown.
  for (auto* line : {status_api_, status_vantry_, status_ipc_, status_pac_, status_proxy_}) {
    line->SetTitle("");
    line->Hide();
  }
  std::lock_guard lock(state_mu_);
  ipc_connection_status_.clear();
}

// Returns true when there is nothing to judge (no GUI or no health check). update_health_check_mu_
// keeps two updates from interleaving their line changes.
bool Systray::UpdateHealthCheck() {
  if (!GUIExists()) return true;
  std::lock_guard hc_lock(update_health_check_mu_);
  std::optional<ipc::HealthCheck> hc;
  base::Clock::TimePoint previous;
  {
    std::lock_guard lock(state_mu_);
    hc = ipc_status_.health_check;
    previous = last_health_check_time_;
  }
  if (!hc) return true;
  base::Clock::TimePoint current = previous;
  // The recorded time only moves forward: a last_run that fails to parse or is not newer leaves it
  // unchanged.
  if (auto t = base::ParseRFC3339(hc->last_run); t && *t > previous) {
    current = t->ToTimePoint();
    std::lock_guard lock(state_mu_);
    last_health_check_time_ = current;
  }
  // A PAC error makes the result not ready in any mode, but the PAC line itself is updated only in
  // Proxy mode.
  bool ready = !hc->pac_error;
  std::string mode = UserMode();
  bool proxy_mode = mode == "Proxy";
  if (proxy_mode) {
    status_pac_->SetTooltip(hc->pac);
    if (!hc->pac_status.empty()) {
      std::optional<base::Error> err;
      if (hc->pac_error) {
        err = base::MakeError(hc->pac_status);
        ready = false;
      }
      SetComponentStatus(ipc::ComponentPAC, hc->pac_status, err);
    }
  }
  // The shared config lock is held from here to the end of the function, including the tray status
  // updates below.
  std::shared_lock cfg_lock(ipc_config_mu_);
  std::string proxy = ipc_config_ ? ipc_config_->proxy : "";
  std::string api = ipc_config_ ? ipc_config_->api : "";
  bool managed_proxy = ipc_config_ && ipc_config_->managed_proxy;
  status_vantry_->SetTooltip(proxy);
  // A component line is redrawn only when the check reported a non-empty status for it. Its error
  // flag also makes the result not ready.
  if (!hc->vantry_status.empty()) {
    std::optional<base::Error> err;
    if (hc->vantry_error) {
      err = base::MakeError(hc->vantry_status);
      ready = false;
    }
    SetComponentStatus(ipc::ComponentGateway, hc->vantry_status, err);
  }
  status_api_->SetTooltip(api);
  if (!hc->api_status.empty()) {
    std::optional<base::Error> err;
    if (hc->api_error) {
      err = base::MakeError(hc->api_status);
      ready = false;
    }
    SetComponentStatus(ipc::ComponentAPI, hc->api_status, err);
  }
  // Each SetComponentStatus call above replaced current_error_, so this reads the error of the
  // last such call, or an earlier one if none ran.
  std::optional<base::Error> current_error;
  {
    std::lock_guard lock(state_mu_);
    current_error = current_error_;
  }
  // The proxy line takes the first match: error, then bypassed while paused, then unmanaged, then
  // enforced in Proxy mode. Outside all of these it stays as it was.
  if (current_error) {
    SetComponentStatus(proxy_mode ? ipc::ComponentProxy : ipc::ComponentGateway, current_error->Message(),
                       current_error);
    ready = false;
  } else if (is_paused_ || is_emergency_paused_) {
    SetComponentStatus(ipc::ComponentProxy, "Bypassed", std::nullopt);
  } else if (!managed_proxy) {
    SetComponentStatus(ipc::ComponentProxy, "Unmanaged", std::nullopt);
  } else if (proxy_mode) {
    SetComponentStatus(ipc::ComponentProxy, "Enforced", std::nullopt);
  }
  // The tray takes the first match: an error, then paused, then forced pause, then running.
  if (!ready) {
    SetTrayStatus("Error", kStatusError);
  } else if (is_paused_) {
    SetTrayStatus("Paused", kStatusWarning);
  } else if (is_emergency_paused_) {
    SetTrayStatus("Forced Paused", kStatusWarning);
  } else {
    SetTrayStatus("Running", kStatusOK);
  }
  logging::Debug("Updated health check", {{"current", base::FormatRFC3339(current)},
                                          {"last", base::FormatRFC3339(previous)},
                                          {"statusReady", ready}});
  return ready;
}

void Systray::ViewInfo(const base::Context& ctx) {
  // Runs in its own task so the button loop is not held up by the waits and the window.
  Go([this, ctx] { ShowInfo(ctx); }, "systray-info");
}

void Systray::ShowInfo(const base::Context& ctx) {
  // popup_mu_ allows only one information window at a time; a second request waits for the first.
  std::lock_guard window(popup_mu_);
  std::optional<ipc::HealthCheck> fresh;
  // Polls four times, after 0.1, 1, 1 and 1 s (3.1 s in all), for a check that ran after the last
  // request. Cancellation returns without showing a window.
  for (base::Duration wait : {base::Duration(100ms), base::Duration(1s), base::Duration(1s), base::Duration(1s)}) {
    if (!base::Sleep(ctx, wait, *clock_)) return;
    std::optional<ipc::HealthCheck> hc;
    base::Clock::TimePoint requested;
    {
      std::lock_guard lock(state_mu_);
      hc = ipc_status_.health_check;
      requested = last_health_check_request_time_;
    }
    if (!hc) continue;
    auto t = base::ParseRFC3339(hc->last_run);
    if (!t) continue;
    logging::Debug("Health check time",
                   {{"current", base::FormatRFC3339(*t)}, {"last", base::FormatRFC3339(requested)}});
    if (*t > requested) {
      fresh = hc;
      // A fresh check resets the periodic health ticker, so a scheduled check does not follow
      // right after.
      health_ticker_->Reset(health_check_interval_);
      break;
    }
  }
  std::string text;
  bool attended = false, pause_enabled = false;
  {
    std::shared_lock cfg_lock(ipc_config_mu_);
    ipc::Configuration cfg = ipc_config_.value_or(ipc::Configuration{});
    attended = cfg.attended_upgrades;
    pause_enabled = cfg.allow_pause;
    // The actions are disabled while the window is up. Updates and pause are disabled only when
    // the config offers them, so only those are re-enabled afterwards.
    for (auto* item : {information_, save_logs_, upload_logs_, reload_, reinit_}) item->Disable();
    if (attended) check_for_updates_->Disable();
    if (pause_enabled) pause_->Disable();

    std::string token, mode, start, restart;
    std::optional<ipc::HealthCheck> any_hc;
    std::optional<base::Error> current_error;
    {
      std::lock_guard lock(state_mu_);
      token = token_string_;
      mode = user_mode_;
      start = start_time_;
      restart = restart_time_;
      any_hc = ipc_status_.health_check;
      current_error = current_error_;
    }
    text = fmt::format("Version: {}\n", opts_.version_short);
    if (!cfg.org.empty()) text += fmt::format("\nOrganization: {}\n", cfg.org);
    if (!token.empty()) {
      if (auto parsed = token::ParseUnverified(token); parsed) {
        for (const auto& claim : parsed->identity) {
          // Only the first "@region=" claim is used, minus its 8-character prefix; for example,
          // "@region=x" shows "Region: x". An empty value is skipped.
          if (claim.starts_with("@region=")) {
            std::string region = claim.substr(8);
            if (!region.empty()) text += fmt::format("Region: {}\n", region);
            break;
          }
        }
      }
    }
    std::string mode_text = mode;
    if (mode == "Proxy" && !cfg.managed_proxy) mode_text += " (Unmanaged)";
    text += fmt::format("\nMode: {}\n", mode_text);
    text += fmt::format("\nAPI: {}\n", cfg.api);
    if (any_hc && any_hc->api_error) text += fmt::format("  {}\n", any_hc->api_status);
    // Without a fresh check, vantry and PAC details are left out, and any stored error is shown
    // instead.
    if (!fresh) {
      text += "\nConnection Info: Not available. Please try again later.\n";
      if (current_error) text += fmt::format("Error: {}\n", current_error->Message());
    } else {
      text += fmt::format("Vantry: {}\n", cfg.proxy);
      if (fresh->vantry_error) text += fmt::format("  {}\n", fresh->vantry_status);
      if (fresh->pac_error) text += fmt::format("Managed PAC: {}\n", fresh->pac_status);
    }
    if (mode == "Proxy") text += fmt::format("Listener: {}\n", cfg.listen);
    text += "\nFeatures\n";
    if (cfg.tunnel_enabled) text += "  Tunneling: Enabled\n";
    text += fmt::format("  Domain Discovery: {}\n", cfg.domain_discovery_enabled ? "Enabled" : "Disabled");
    // A monitor that is enabled but not started shows "Enabled (Could not start)".
    std::string dns = !cfg.dns_monitor_enabled ? "Disabled"
                      : cfg.dns_monitor_started ? "Enabled"
                                                : "Enabled (Could not start)";
    text += fmt::format("  DNS Monitor: {}\n", dns);
    text += fmt::format("  Gen AI Scanner: {}\n", cfg.scan_enabled ? "Enabled" : "Disabled");
    // The driver counts as started outside Proxy mode, so "Could not start" can only appear in
    // Proxy mode.
    std::string driver = !cfg.driver_enabled                           ? "Disabled"
                         : (cfg.driver_started || mode != "Proxy") ? "Enabled"
                                                                   : "Enabled (Could not start)";
    text += fmt::format("  Network Driver: {}\n", driver);
    // The debug section appears only when at least one of its three settings is on.
    if (cfg.emergency_pause || cfg.allow_pause || cfg.metrics_enabled) {
      text += "\nDebug Settings\n";
      if (cfg.emergency_pause) text += "  Emergency Pause: Enforced\n";
      if (cfg.allow_pause) text += "  Pause: Exposed\n";
      if (cfg.metrics_enabled) text += "  Metrics: Enabled\n";
    }
    text += fmt::format("\nStarted: {}", start);
    if (!restart.empty()) text += fmt::format("\nRestarted: {}", restart);
  }
  // The window is shown after the config lock is released. The items disabled above are enabled
  // again once this call returns.
  popups_->ShowPopup("info", text);
  logging::Debug("Information popup shown");
  for (auto* item : {information_, save_logs_, upload_logs_, reload_, reinit_}) item->Enable();
  if (attended) check_for_updates_->Enable();
  if (pause_enabled) pause_->Enable();
}

}  // namespace corvane::clients::tray
