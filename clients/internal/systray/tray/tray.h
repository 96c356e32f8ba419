// The menu-bar client's session with the daemon on the "corvane" channel, and what the user
// sees and clicks of it. The session polls the daemon's status every second and reacts to its
// codes, answers the daemon's requests (run a command in the user's session, show a popup, ask
// about an upgrade, set up or stop the network extension, quit), brings up the status item once
// the daemon has a configuration with a gateway, and carries the menu's clicks to the daemon.
//
// The token work (finding, renewing and logging in for the user's token) and the installation
// of the gateway's signing CA live in packages of their own; the session calls them through
// TokenWork and CertTrust at the moments the status asks for it.
//
// Entry: New starts the session at once. The program then waits for the GUI start signal
// (StartGUIChannel) or the end of its context, and on the signal runs CreateTray, which returns
// when the status item's loop ends. RunSession does exactly that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "clients/internal/extension/extension.h"
#include "internal/cmd/cmd.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/notifier.h"
#include "internal/popups/popups.h"
#include "ipctransport/taskgroup.h"
#include "platform/dialogs/dialogs.h"
#include "platform/tray/tray.h"
#include "statusbar/statusbar.h"

namespace corvane::clients::tray {

// Levels of the status display.
enum OperationStatus : int {
  kStatusError = 1,
  kStatusWarning = 2,
  kStatusInProgress = 3,
  kStatusOK = 4,
};

// Operations the user asks of the GUI loop.
enum UserRequestedOperation : int {
  kOpQuit = 1,
  kOpReinitialize = 2,
  kOpReload = 3,
};

class Systray;

// The user's token: where it comes from, logging in, and keeping it fresh. Implemented by the
// token-upkeep package; every call gets the session to read and write what it needs.
class TokenWork {
 public:
  virtual ~TokenWork() = default;
  // Prepares the token issuer and gives the token to use: the stored one, the token file's,
  // or "" when there is none.
  virtual base::Result<std::string> GetToken(const base::Context& ctx, const ipc::Configuration& cfg) = 0;
  // Sends the session start (the user's identity, mode and stored token) for the current
  // configuration, and tells the session that it is established.
  virtual void SendStart(const base::Context& ctx) = 0;
  // The login task. The session holds its login lock while it runs and releases it after;
  // ctx ends with the task, so the upkeep it starts runs in token_scope.
  virtual void Login(const base::Context& ctx, const base::Context& token_scope, const ipc::Configuration& cfg) = 0;
  // Renews the token at once (the daemon rejected it).
  virtual base::Status RenewToken(const base::Context& ctx, const ipc::Configuration& cfg) = 0;
  // Keeps the token fresh until ctx ends: the token manager, or the expiry timer of a web login.
  virtual void RunUpkeep(const base::Context& ctx) = 0;
  // Called while the session replaces its stored configuration (under its write lock).
  virtual void CheckForTokenManagerRestart(const base::Context& ctx, const std::optional<ipc::Configuration>& old,
                                           const ipc::Configuration& now) = 0;
  virtual void CheckForRegionChange(const base::Context& ctx, const ipc::Configuration& cfg) = 0;
  // A token issuer exists (GetToken ran since the last reinitialisation).
  virtual bool HasIssuer() = 0;
  // Reinitialisation: the issuer is forgotten.
  virtual void ForgetIssuer() = 0;
};

// The gateway's signing CA in the system's trust.
class CertTrust {
 public:
  virtual ~CertTrust() = default;
  // Writes the gateway's CAs (PEM) to the CA file.
  virtual base::Status CreateCertFile(std::string_view cas) = 0;
  // Adds the CAs to the system's trusted roots.
  virtual base::Status AddTrustedCertificate(const base::Context& ctx, std::string_view api, std::string_view cas) = 0;
};

// The signing-CA check: (context, gateway URL, TLS version, allow lowering) -> (version that
// worked, error). Unknown-authority failures carry base::TlsVerifyFailure.
using SigningCheck =
    std::function<std::pair<uint16_t, base::Status>(const base::Context&, std::string_view, uint16_t, bool)>;

struct Options {
  std::string log_level;
  std::string cert_path;
  std::string key_path;
  std::string key_pass;
  std::vector<ipc::CertFilterCriteria> certs_filter_criteria;

  // The IPC channel; "corvane".
  std::string channel = ipc::kChannelCorvane;
  // Talk only to a daemon that runs as root with its socket in a root-owned folder.
  bool require_root_daemon = true;

  // The status item and the dialogs; the session bus and zenity when unset (see Desktop()).
  std::function<std::unique_ptr<corvane::tray::Native>()> native;
  std::shared_ptr<dialogs::Dialogs> dialogs;
  popups::Options popups;

  // Made with the session once it exists; required.
  std::function<std::unique_ptr<TokenWork>(Systray&)> token_work;
  std::shared_ptr<CertTrust> cert_trust;
  SigningCheck signing_check;

  extension::Options extension;
  base::Clock* clock = nullptr;
  // Ends the process at once (std::_Exit after flushing) by default.
  std::function<void(int)> exit;
  // Runs a command of the daemon in this session; cmd::DoRunCommand by default.
  std::function<cmd::RunOutput(const base::Context&, const cmd::RunCommand&)> run_command;
  // The machine's identifier; the operating system's (/etc/machine-id), as login and the
  // daemon read it, by default.
  std::function<base::Result<std::string>()> machine_id;
  // The user's numeric id and login name; the process's real user by default.
  std::function<base::Result<std::pair<std::string, std::string>>()> current_user;
  // The client's version texts; pkgs/version by default.
  std::string version;
  std::string version_short;
  // Examples shown in the change-organisation and change-platform prompts.
  std::string example_organization = "acme/production";
  std::string example_api = "https://api.example.com";
  // Called by the status loop after each status it has taken (tests follow the session by it).
  std::function<void(int64_t code)> status_handled;
};

// The desktop's status item and dialogs, for what Options leaves unset: a StatusNotifierItem
// when a session bus is reachable, else the headless item, which prints its menu to standard
// output when standard input asks ("menu") and takes clicks from there; zenity when a display
// is set and zenity is installed, else headless dialogs that print each dialog and take the
// user's answers to questions from standard input, as clicks are taken ("ok", "cancel",
// "text <value>", "path <file>").
void ChooseDesktop(Options& opts);

class Systray {
 public:
  // Builds the session record and starts the session task with ctx (the program's context,
  // whose end ends everything).
  static std::unique_ptr<Systray> New(const base::Context& ctx, Options opts);
  // Cancels the session and waits for its tasks (tests; the program exits instead).
  ~Systray();
  Systray(const Systray&) = delete;
  Systray& operator=(const Systray&) = delete;

  // The GUI start handshake: one signal asks the entry to run CreateTray.
  base::Chan<std::monostate>& StartGUIChannel() { return create_gui_; }
  // Builds the status item and the menu and runs the item's loop; returns when it ends.
  void CreateTray(const base::Context& ctx);
  // Records now as the restart time shown by the information window.
  void Reload();

  void SetPrincipal(std::string principal);
  std::optional<ipc::Configuration> GetConfig() const;

  // ---- for the token work ----
  ipc::Endpoint& IPC() { return *ipc_; }
  bool Connected() const { return ipc_ && ipc_->Connected(); }
  bool GUIExists() const { return quit_.load(std::memory_order_acquire) != nullptr; }
  void StartGUI(const base::Context& ctx, bool request_health_check);
  void Reinitialize(const base::Context& ctx);
  void SendStart(const base::Context& ctx);
  void SetTrayStatus(std::string_view text, int level);
  void SetComponentStatus(int64_t component, std::string_view text, std::optional<base::Error> err);
  int64_t CurrentComponent() const;
  std::string TokenString() const;
  void SetTokenString(std::string token);
  std::string UserMode() const;
  void SetUserMode(std::string mode);
  void SetValidatedCert(bool v) { validated_cert_ = v; }
  void SetEstablishedSession(bool v) { established_session_ = v; }
  const std::string& UserUID() const { return user_uid_; }
  const std::string& Username() const { return username_; }
  const std::string& MachineID() const { return machine_id_; }
  uint16_t TLSSupportedVersion() const { return tls_supported_version_; }
  std::string CertPath() const;
  std::string CertKeyPath() const;
  // The login's certificate inputs as the token work found them (certificate and key files, or
  // a certificate from the keychain already loaded); a loaded one counts as at hand.
  void SetCertInputs(std::string cert_path, std::string key_path, bool tls_cert_loaded);
  std::string CertKeyPass() const;
  std::vector<ipc::CertFilterCriteria> CertsFilterCriteria() const;
  popups::Popups& Popups() { return *popups_; }

  // ---- for tests ----
  statusbar::Bar* Bar() { return bar_.get(); }
  // The menu item whose title is this now; null when none or no menu yet.
  statusbar::MenuItem* FindItem(std::string_view title) const;
  int TrayStatus() const { return tray_status_.load(); }
  bool ValidatedCert() const { return validated_cert_.load(); }
  bool EstablishedSession() const { return established_session_.load(); }

 private:
  struct MenuItems;

  explicit Systray(Options opts);
  void Go(std::function<void()> fn, std::string_view name);
  void Guarded(const char* what, const std::function<void()>& fn);

  // ---- the session (daemon side) ----
  void Run(base::Context ctx);
  void IPCStart(base::Context ctx);
  void Heartbeat(base::Context ctx);
  void HealthCheckTicker(base::Context ctx);
  void StatusLoop(base::Context ctx);
  bool OnStatus(const base::Context& ctx, ipc::Status st, base::Timer& login_timer);
  void StandardLoop(base::Context ctx);
  bool Update(const base::Context& ctx, ipc::Status st);
  void UpdateCertsFilterCriteria(const std::vector<ipc::CertFilterCriteria>& list);
  void AttemptLogin(const base::Context& ctx);
  void SigningCertStep(const base::Context& ctx, const std::optional<ipc::Configuration>& cfg, int64_t code);
  void HandleUpgrade(const base::Context& ctx, const std::string& version);
  void HandleRunCommand(const base::Context& ctx, const std::string& payload);
  void CancelSession();
  void SendFullStatus(const base::Context& ctx);

  // ---- display ----
  void BuildMenu();
  void SetStatus();
  void ApplyMenuRules();
  void ClearStatuses();
  // Draws the health check of the current status; false when it found a failure.
  bool UpdateHealthCheck();
  void ViewInfo(const base::Context& ctx);
  void ShowInfo(const base::Context& ctx);

  // ---- actions and GUI lifecycle ----
  void MenuBuilder(const base::Context& ctx, base::Signal& ready);
  void ButtonLoop(base::Context ctx);
  void SendReload(const base::Context& ctx);
  void PostQuit();
  void PostRestart();
  void PostReinitialize();
  void PostUserOperation(int op);
  base::Status CreateLogArchive(const base::Context& ctx, const std::string& path, bool upload, bool notify);
  void ChangeSetting(const base::Context& ctx, bool organization);

  base::Clock& clock() { return *clock_; }
  std::string Now() const;

  Options opts_;
  base::Clock* clock_;
  base::Context root_ctx_ = base::Context::Background();
  base::CancelFunc root_cancel_;
  base::Context session_ctx_ = base::Context::Background();
  base::CancelFunc session_cancel_;
  std::mutex session_mu_;  // guards session_ctx_, session_cancel_, token scope and login slot

  std::shared_ptr<ipc::Client> ipc_;
  std::unique_ptr<TokenWork> token_work_;
  std::unique_ptr<extension::Controller> extension_;
  std::unique_ptr<popups::Popups> popups_;
  std::unique_ptr<statusbar::Bar> bar_;

  // The menu; written by the menu builder before quit_, read after it.
  statusbar::MenuItem* status_ = nullptr;
  statusbar::MenuItem* status_api_ = nullptr;
  statusbar::MenuItem* status_vantry_ = nullptr;
  statusbar::MenuItem* status_ipc_ = nullptr;
  statusbar::MenuItem* status_pac_ = nullptr;
  statusbar::MenuItem* status_proxy_ = nullptr;
  statusbar::MenuItem* information_ = nullptr;
  statusbar::MenuItem* save_logs_ = nullptr;
  statusbar::MenuItem* upload_logs_ = nullptr;
  statusbar::MenuItem* check_for_updates_ = nullptr;
  statusbar::MenuItem* pause_ = nullptr;
  statusbar::MenuItem* reload_ = nullptr;
  statusbar::MenuItem* reinit_ = nullptr;
  statusbar::MenuItem* dev_change_api_ = nullptr;
  statusbar::MenuItem* dev_change_organization_ = nullptr;
  std::atomic<statusbar::MenuItem*> quit_{nullptr};

  // Display and status state.
  mutable std::mutex state_mu_;
  std::atomic<int> tray_status_{kStatusInProgress};
  ipc::Status ipc_status_;
  std::string ipc_connection_status_;
  std::optional<base::Error> current_error_;
  // The last applied status carried a health check whose view found a failure.
  bool health_failing_ = false;
  std::string principal_;
  std::string user_mode_ = "Discovery";
  std::string token_string_;
  std::string start_time_;
  std::string restart_time_;
  std::string log_level_;
  std::string cert_path_;
  std::string cert_key_path_;
  std::string cert_key_pass_;
  bool tls_cert_loaded_ = false;
  std::vector<ipc::CertFilterCriteria> certs_filter_criteria_;
  base::Clock::TimePoint last_health_check_request_time_{};
  base::Clock::TimePoint last_health_check_time_{};
  std::atomic<bool> established_session_{false};
  std::atomic<bool> is_paused_{false};
  std::atomic<bool> is_emergency_paused_{false};
  std::atomic<bool> validated_cert_{false};
  std::atomic<uint16_t> tls_supported_version_{0x0304};

  mutable std::shared_mutex ipc_config_mu_;
  std::optional<ipc::Configuration> ipc_config_;

  std::binary_semaphore login_sem_{1};  // held while a login task runs
  std::mutex popup_mu_;  // one information window at a time
  std::mutex update_health_check_mu_;

  base::Duration health_check_interval_ = std::chrono::seconds(600);
  base::Duration login_throttle_interval_ = std::chrono::milliseconds(500);
  // The health-check ticker, restarted by the information window.
  std::unique_ptr<base::Ticker> health_ticker_;

  // Token scope and the running login task's cancellation (guarded by session_mu_).
  base::Context token_ctx_ = base::Context::Background();
  base::CancelFunc token_cancel_;
  base::CancelFunc login_cancel_;

  base::Chan<std::monostate> create_gui_{0};
  std::mutex gui_mu_;  // serialises GUI start requests
  ipc::Notifier<int> user_operation_;

  std::string user_uid_;
  std::string username_;
  std::string machine_id_;

  ipctransport::TaskGroup tasks_;
};

// The systray command's session: New, then the GUI start signal or the end of ctx, then
// CreateTray. Returns when the status item's loop or ctx has ended.
void RunSession(const base::Context& ctx, Options opts);

}  // namespace corvane::clients::tray
