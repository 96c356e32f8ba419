// The daemon-driven half of the session: the IPC client and its loops, the reaction to status
// codes, the login timer, the signing-CA step and the daemon's requests.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <semaphore>

#include <fmt/format.h>

#include "base/select.h"
#include "base/tls.h"
#include "clients/internal/systray/tray/tray.h"
#include "internal/certcheck/certcheck.h"
#include "internal/logging/configure.h"
#include "internal/logging/log.h"
#include "internal/xdg/xdg.h"
#include "pkgs/version/version.h"
#include "platform/machineinfo/machineinfo.h"

namespace corvane::clients::tray {

using namespace std::chrono_literals;

namespace {

// Looks up the passwd entry of the real user ID with the reentrant call, using a 16 KiB scratch
// buffer. It returns the ID as decimal text and the login name. A nonzero return and a null result
// both count as failure, since a user with no entry gives 0 with a null result.
base::Result<std::pair<std::string, std::string>> SystemUser() {
  uid_t uid = ::getuid();
  struct passwd pw{};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return base::Fail(base::Errorf("user: unknown userid {}", uid));
  }
  return std::pair{std::to_string(uid), std::string(out->pw_name)};
}

// Maps a TLS protocol version code to a readable name for logs. Any other value prints as four
// uppercase hex digits, e.g. 0x0305 gives "0x0305".
std::string TLSVersionName(uint16_t v) {
  switch (v) {
    case 0x0304:
      return "TLS 1.3";
    case 0x0303:
      return "TLS 1.2";
    case 0x0302:
      return "TLS 1.1";
    case 0x0301:
      return "TLS 1.0";
    default:
      return fmt::format("0x{:04X}", v);
  }
}

// True only when the error carries a TLS verification failure that is marked as an unknown
// authority. Any other error, including one with no such failure inside it, gives false.
bool IsUnknownAuthority(const base::Error& err) {
  const auto* v = base::As<base::TlsVerifyFailure>(err);
  return v != nullptr && v->unknown_authority;
}

// Compares two strings byte by byte, ignoring ASCII case. Different lengths fail at once. The
// unsigned char casts keep bytes above 127 out of tolower's undefined negative range.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Takes its argument by value and lowercases that copy in place, e.g. "DEBUG" gives "debug".
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- construction ----

Systray::Systray(Options opts) : opts_(std::move(opts)) {
  // An injected clock takes precedence over the system clock. Every timer, ticker, sleep and
  // timestamp in the session uses clock_, so tests can drive all of them at once.
  clock_ = opts_.clock ? opts_.clock : &base::SystemClock();
  if (!opts_.exit) {
    // Other tasks still run: the process ends here without running static destructors under
    // their feet, as the session's end must not depend on what they are doing.
    opts_.exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  // The default runs the command directly; HandleRunCommand calls whatever ends up in
  // opts_.run_command.
  if (!opts_.run_command) {
    opts_.run_command = [](const base::Context& ctx, const cmd::RunCommand& c) { return cmd::DoRunCommand(ctx, c); };
  }
  // The identifier login and the daemon use too: one machine, one identifier.
  if (!opts_.machine_id) opts_.machine_id = [] { return machineinfo::MachineID(); };
  // When this lookup fails, New only logs the error, and user_uid_ and username_ stay empty.
  if (!opts_.current_user) opts_.current_user = SystemUser;
  if (opts_.version.empty()) opts_.version = version::Values().version;
  if (opts_.version_short.empty()) opts_.version_short = version::Short();
  if (!opts_.signing_check) {
    // The default check passes no value for its third argument and forwards the proxy URL, the
    // starting TLS version and the flag unchanged.
    opts_.signing_check = [](const base::Context& ctx, std::string_view url, uint16_t v, bool lower) {
      return certcheck::ValidateSigningCert(ctx, url, std::nullopt, v, lower);
    };
  }
  // ChooseDesktop receives the options only after every default above has been filled in.
  ChooseDesktop(opts_);
  // The certificate inputs are copied into fields guarded by state_mu_, so SetCertInputs can
  // replace them later while opts_ keeps the values it was given.
  cert_path_ = opts_.cert_path;
  cert_key_path_ = opts_.key_path;
  cert_key_pass_ = opts_.key_pass;
  certs_filter_criteria_ = opts_.certs_filter_criteria;
}

// The session is built in a fixed order. The root context comes first because popups take it; then
// the popups, the extension, identity, the IPC client and the token work follow. The Run task
// starts last, so it never sees a half-built object.
std::unique_ptr<Systray> Systray::New(const base::Context& ctx, Options opts) {
  std::unique_ptr<Systray> s(new Systray(std::move(opts)));
  // Everything of the session ends with this context, open dialogs included: a shutdown must
  // not wait for someone to answer a question.
  std::tie(s->root_ctx_, s->root_cancel_) = base::WithCancel(ctx);
  auto popup_opts = s->opts_.popups;
  // The popups and the extension share the session clock unless their own options already bring
  // one.
  if (!popup_opts.clock) popup_opts.clock = s->clock_;
  popup_opts.ctx = s->root_ctx_;
  s->popups_ = std::make_unique<popups::Popups>(s->opts_.dialogs, std::move(popup_opts));
  auto ext_opts = s->opts_.extension;
  if (!ext_opts.clock) ext_opts.clock = s->clock_;
  s->extension_ = std::make_unique<extension::Controller>(std::move(ext_opts));
  s->start_time_ = s->Now();
  // The configured level is lowercased before parsing, so "Info" and "info" give the same level.
  // Update compares the daemon's level against this stored value.
  s->log_level_ = logging::StringToLogLevel(Lower(s->opts_.log_level));
  if (auto u = s->opts_.current_user(); u) {
    s->user_uid_ = u->first;
    s->username_ = u->second;
  } else {
    logging::Error("Unable to get current user", {u.error()});
  }
  if (auto id = s->opts_.machine_id(); id) {
    s->machine_id_ = *id;
  } else {
    logging::Error("Unable to retrieve machine ID", {id.error()});
  }
  // ipc_ is held in a shared pointer because HandleSetup in the standard loop also receives it.
  s->ipc_ = std::make_shared<ipc::Client>(s->opts_.channel);
  // This is set before IPCStart calls Start on the client.
  s->ipc_->RequireRootServer(s->opts_.require_root_daemon);
  if (!s->opts_.token_work) {
    // A programming error of the program's assembly: the session cannot start without it.
    std::fputs("fatal: the tray session was given no token work\n", stderr);
    std::abort();
  }
  // The token work is made after ipc_ exists and before any task starts. OnStatus and Update
  // dereference token_work_ without a null check, which is why a missing factory aborts above.
  s->token_work_ = s->opts_.token_work(*s);
  // The raw pointer is captured because the unique_ptr goes back to the caller. The destructor
  // waits on tasks_, so this task cannot outlive the object.
  Systray* self = s.get();
  base::Context root = s->root_ctx_;
  s->Go([self, root] { self->Run(root); }, "systray-run");
  return s;
}

// Cancelling the root first makes every loop's Select see Done. Only after that can the waits on
// tasks_ return, and only then is the token work dropped.
Systray::~Systray() {
  if (root_cancel_) root_cancel_();
  // This first wait covers Run and the loops it started, which all end once their contexts are
  // cancelled.
  tasks_.Wait();
  // Tasks may have started more tasks while stopping.
  tasks_.Wait();
  // The token work's own tasks report to the menu and the daemon: they end while both exist.
  token_work_.reset();
}

// Every session task runs inside Guarded. The name is copied into a std::string because the
// string_view need not outlive this call.
void Systray::Go(std::function<void()> fn, std::string_view name) {
  tasks_.Go([this, fn = std::move(fn), what = std::string(name)] { Guarded(what.c_str(), fn); }, name);
}

// Any exception, standard or not, is logged with the task's name and ends the process through
// opts_.exit(1). A normal return simply ends the task.
void Systray::Guarded(const char* what, const std::function<void()>& fn) {
  // A failure that unwinds a task of the session ends the client, as it cannot go on half-run.
  try {
    fn();
  } catch (const std::exception& e) {
    logging::Error("Systray panic", {{"error", e.what()}, {"stacktrace", std::string("task ") + what}});
    opts_.exit(1);
  } catch (...) {
    logging::Error("Systray panic", {{"error", "unknown failure"}, {"stacktrace", std::string("task ") + what}});
    opts_.exit(1);
  }
}

// Formats the session clock's time as local "YYYY-MM-DD HH:MM:SS". tm_year counts from 1900 and
// tm_mon from 0, so a tm_mon of 0 prints as "01".
std::string Systray::Now() const {
  std::time_t t = std::chrono::system_clock::to_time_t(clock_->Now());
  struct tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void Systray::Reload() {
  std::lock_guard lock(state_mu_);
  restart_time_ = Now();
}

void Systray::SetPrincipal(std::string principal) {
  std::lock_guard lock(state_mu_);
  principal_ = std::move(principal);
}

// The shared lock lets readers run side by side, while Update takes the unique lock to write. The
// caller receives a copy, which later updates cannot change under it.
std::optional<ipc::Configuration> Systray::GetConfig() const {
  std::shared_lock lock(ipc_config_mu_);
  return ipc_config_;
}

int64_t Systray::CurrentComponent() const {
  std::lock_guard lock(state_mu_);
  return ipc_status_.component;
}

std::string Systray::TokenString() const {
  std::lock_guard lock(state_mu_);
  return token_string_;
}

void Systray::SetTokenString(std::string token) {
  std::lock_guard lock(state_mu_);
  token_string_ = std::move(token);
}

std::string Systray::UserMode() const {
  std::lock_guard lock(state_mu_);
  return user_mode_;
}

void Systray::SetUserMode(std::string mode) {
  std::lock_guard lock(state_mu_);
  user_mode_ = std::move(mode);
}

std::string Systray::CertPath() const {
  std::lock_guard lock(state_mu_);
  return cert_path_;
}
std::string Systray::CertKeyPath() const {
  std::lock_guard lock(state_mu_);
  return cert_key_path_;
}
// All three inputs change together under one lock, so the cert_at_hand check in OnStatus sees a
// consistent set.
void Systray::SetCertInputs(std::string cert_path, std::string key_path, bool tls_cert_loaded) {
  std::lock_guard lock(state_mu_);
  cert_path_ = std::move(cert_path);
  cert_key_path_ = std::move(key_path);
  tls_cert_loaded_ = tls_cert_loaded;
}

std::string Systray::CertKeyPass() const {
  std::lock_guard lock(state_mu_);
  return cert_key_pass_;
}
std::vector<ipc::CertFilterCriteria> Systray::CertsFilterCriteria() const {
  std::lock_guard lock(state_mu_);
  return certs_filter_criteria_;
}

// Cancelling the session context ends every loop Run started and lets Run tear down. Token
// contexts are derived from the session, so token work stops as well.
void Systray::CancelSession() {
  std::lock_guard lock(session_mu_);
  if (session_cancel_) session_cancel_();
}

// Asks the daemon for a full status; a failure is only logged.
void Systray::SendFullStatus(const base::Context& ctx) {
  if (auto r = ipc_->SendStatus(ctx, ipc::kProvideFullStatus); !r) {
    logging::Warn("Issue sending full status", {r.error()});
  }
}

// ---- the session task ----

void Systray::Run(base::Context ctx) {
  // The icon is created in its own task, so the loops start without waiting for it. If creation
  // fails, the process ends with code 1.
  Go(
      [this] {
        popups_->CleanupTempIcons();
        if (auto r = popups_->CreateIcon(); !r) {
          logging::Error(r.error().Message());
          opts_.exit(1);
        }
      },
      "systray-icon");
  // This placeholder is replaced under session_mu_ with the real session context.
  base::Context session = base::Context::Background();
  {
    std::lock_guard lock(session_mu_);
    // The session is a child of the root, and the token context is a child of the session. A root
    // cancel therefore ends both, and AttemptLogin later swaps in a new token context.
    std::tie(session_ctx_, session_cancel_) = base::WithCancel(ctx);
    session = session_ctx_;
    std::tie(token_ctx_, token_cancel_) = base::WithCancel(session);
  }
  logging::Info("Starting event loop");
  // The health ticker must exist before the HealthCheckTicker task starts, because that task reads
  // health_ticker_ without checking it.
  health_ticker_ = std::make_unique<base::Ticker>(*clock_, health_check_interval_);
  Go([this, session] { IPCStart(session); }, "systray-ipc");
  Go([this, session] { Heartbeat(session); }, "systray-beat");
  Go([this, session] { HealthCheckTicker(session); }, "systray-health");
  Go([this, session] { StatusLoop(session); }, "systray-status");
  Go([this, session] { StandardLoop(session); }, "systray-std");
  Go([this, session] { ButtonLoop(session); }, "systray-buttons");
  // Run blocks here until the session ends, whether by CancelSession, a shutdown message or a root
  // cancel. Only then does it close the client and remove the icon.
  session.Wait();
  logging::Info("Closing IPC client");
  ipc_->Close();
  CancelSession();
  popups_->RemoveIcon();
}

// Runs once. It reports "Initializing", then either the start error or the client's status, and
// finally requests a full status so the status loop receives a first status. A failure caused by
// cancellation is not reported.
void Systray::IPCStart(base::Context ctx) {
  logging::Info("Initializing IPC client");
  SetComponentStatus(ipc::ComponentIPC, "Initializing", std::nullopt);
  if (auto r = ipc_->Start(ctx); !r) {
    if (ctx.Done()) return;
    logging::Error("IPC client error", {r.error()});
    SetComponentStatus(ipc::ComponentIPC, r.error().Message(), r.error());
    return;
  }
  logging::Info("IPC client initialized");
  SetComponentStatus(ipc::ComponentIPC, ipc_->Status(), std::nullopt);
  SendFullStatus(ctx);
}

// Every second, while connected, it sends an empty status as a heartbeat. The IPC component then
// shows the send error or the client's status. Ticks skipped while disconnected leave the
// component status as it was.
void Systray::Heartbeat(base::Context ctx) {
  base::Ticker ticker(*clock_, 1s);
  for (;;) {
    // Select returns the index of the ready case, and 0 is the context's Done case.
    if (base::Select(base::DoneCase(ctx), base::RecvCase(ticker.C())) == 0) break;
    if (!Connected()) {
      logging::Debug("Client is not connected. Skipping status heartbeat", {{"status", ipc_->Status()}});
      continue;
    }
    if (auto r = ipc_->SendStatus(ctx, ""); !r) {
      SetComponentStatus(ipc::ComponentIPC, r.error().Message(), std::nullopt);
      logging::Debug("Issue sending status heartbeat", {r.error()});
    } else {
      SetComponentStatus(ipc::ComponentIPC, ipc_->Status(), std::nullopt);
    }
  }
  ticker.Stop();
  logging::Debug("Stopping status ticker due to context cancellation");
}

// A health check is sent only while the client is connected and the last status code is Running.
// The request time is stored under state_mu_ before the write.
void Systray::HealthCheckTicker(base::Context ctx) {
  for (;;) {
    if (base::Select(base::DoneCase(ctx), base::RecvCase(health_ticker_->C())) == 0) break;
    // The code is copied under the lock, and the lock is released before Connected and the write
    // are called.
    int64_t code;
    {
      std::lock_guard lock(state_mu_);
      code = ipc_status_.code;
    }
    if (Connected() && code == ipc::StatusRunning) {
      logging::Debug("Monitoring health");
      {
        std::lock_guard lock(state_mu_);
        last_health_check_request_time_ = clock_->Now();
      }
      if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgHealthCheck, ""); !r) {
        logging::Error("Unable to send run health check message for monitoring health", {r.error()});
      }
    } else {
      logging::Debug("Client is not connected or service ready. Skipping health check",
                     {{"status", ipc_->Status()}, {"state", code}});
    }
  }
  health_ticker_->Stop();
  logging::Debug("Stopping health check ticker due to context cancellation");
}

// ---- applying a status ----

void Systray::UpdateCertsFilterCriteria(const std::vector<ipc::CertFilterCriteria>& list) {
  // An empty list from the daemon keeps the current criteria.
  if (list.empty()) return;
  std::lock_guard lock(state_mu_);
  // A list with a different count replaces the whole set. A list with the same count is merged
  // position by position.
  if (list.size() != certs_filter_criteria_.size()) {
    certs_filter_criteria_ = list;
    return;
  }
  // A field changes only when the fresh value is non-empty and differs by more than case. For
  // example, kept "AbC" with fresh "abc" stays "AbC", fresh "" keeps it, and fresh "xyz" replaces
  // it.
  auto merge = [](std::string& kept, const std::string& fresh) {
    if (!fresh.empty() && !EqualFold(fresh, kept)) kept = fresh;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    merge(certs_filter_criteria_[i].auth_key_id, list[i].auth_key_id);
    merge(certs_filter_criteria_[i].issuer_common_name, list[i].issuer_common_name);
    merge(certs_filter_criteria_[i].subject_common_name, list[i].subject_common_name);
    merge(certs_filter_criteria_[i].template_id, list[i].template_id);
  }
}

// Applies one daemon status and returns true when it was taken in. Statuses other than Running are
// logged as JSON before the changed flag is checked.
bool Systray::Update(const base::Context& ctx, ipc::Status st) {
  if (st.code != ipc::StatusRunning) {
    auto text = ipc::EncodeJSON(st);
    logging::Debug("status", {{"status", text ? *text : std::string()}});
  }
  // An unchanged status returns false, and OnStatus then does nothing more with it.
  if (!st.changed) return false;
  // The configuration and the health flag are read before st is moved into ipc_status_.
  std::optional<ipc::Configuration> received = st.configuration;
  bool has_health = st.health_check.has_value();
  {
    std::lock_guard lock(state_mu_);
    ipc_status_ = std::move(st);
  }
  if (received) {
    std::unique_lock lock(ipc_config_mu_);
    // Until a session is established, only the api field is kept. It returns true early, before
    // the health state, the log level, the pause flags and the menu are updated.
    if (!established_session_) {
      ipc::Configuration only_api;
      only_api.api = received->api;
      ipc_config_ = std::move(only_api);
      return true;
    }
    // The session lock is taken while the config lock is held, so the lock order here is
    // ipc_config_mu_ and then session_mu_.
    base::Context token_ctx = base::Context::Background();
    {
      std::lock_guard slock(session_mu_);
      token_ctx = token_ctx_;
    }
    // The restart check compares the old configuration, still held in ipc_config_, with the
    // received one. It must therefore run before the assignment on the next line.
    token_work_->CheckForTokenManagerRestart(token_ctx, ipc_config_, *received);
    ipc_config_ = *received;
    // The config lock is released before the region check, so readers calling GetConfig are not
    // held up while it runs.
    lock.unlock();
    token_work_->CheckForRegionChange(ctx, *received);
  }
  // The health check's view is drawn first; the status code's own display below then has the
  // last word, except for Running, which a failing check of the same status keeps at Error.
  bool health_failing = has_health && !UpdateHealthCheck();
  {
    std::lock_guard lock(state_mu_);
    health_failing_ = health_failing;
  }
  auto cfg = GetConfig();
  // When no configuration has ever been received, the status is stored but it returns false.
  if (!cfg) return false;
  // The process log level is changed only when the daemon's level differs from the one last
  // applied.
  if (cfg->log_level != log_level_) {
    logging::SetLogLevel(cfg->log_level);
    log_level_ = cfg->log_level;
  }
  UpdateCertsFilterCriteria(cfg->certs_filter_crieria);
  int64_t code;
  {
    std::lock_guard lock(state_mu_);
    code = ipc_status_.code;
    principal_ = cfg->principal;
  }
  // Both pause flags come from the code: a forced pause sets both of them, while Paused sets only
  // is_paused_.
  is_emergency_paused_ = code == ipc::StatusForcedPause;
  is_paused_ = code == ipc::StatusPaused || code == ipc::StatusForcedPause;
  // Without a GUI the state is still stored, but the menu and the status display are left
  // untouched.
  if (!GUIExists()) return true;
  ApplyMenuRules();
  SetStatus();
  return true;
}

// ---- the status loop ----

void Systray::StatusLoop(base::Context ctx) {
  // The login timer is created and then stopped at once, so it fires only after OnStatus resets
  // it.
  base::Timer login_timer(*clock_, login_throttle_interval_);
  login_timer.Stop();
  std::optional<ipc::Status> st;
  for (;;) {
    st.reset();
    // Case 0 is cancellation, case 1 is the login timer and case 2 is a status. st is filled only
    // when a status arrives.
    std::size_t which =
        base::Select(base::DoneCase(ctx), base::RecvCase(login_timer.C()), base::RecvCase(ipc_->StatusCh(), st));
    if (which == 0) {
      logging::Info("Closing event loop due to context cancellation");
      break;
    }
    if (which == 1) {
      AttemptLogin(ctx);
      continue;
    }
    // A closed queue gives no status. The loop then waits for cancellation instead of spinning,
    // and the next Select sees Done.
    if (!st) {
      // The queue closed: nothing more will come.
      ctx.Wait();
      continue;
    }
    int64_t code = st->code;
    bool go_on = OnStatus(ctx, std::move(*st), login_timer);
    // status_handled receives the code of every status that reached OnStatus, even one that ends
    // the loop.
    if (opts_.status_handled) opts_.status_handled(code);
    if (!go_on) break;
  }
  login_timer.Stop();
}

// One status from the daemon; false when the loop must end.
bool Systray::OnStatus(const base::Context& ctx, ipc::Status st, base::Timer& login_timer) {
  int64_t code = st.code;
  // An unchanged status is dropped here.
  if (!Update(ctx, std::move(st))) return true;
  // Until the session is established, every changed status sends a start message. StartRequired
  // returns at once so the switch below does not send a second one.
  if (!established_session_) {
    SendStart(ctx);
    if (code == ipc::StatusStartRequired) return true;
  }
  auto cfg = GetConfig();
  // With a proxy configured, hide_gui on a running GUI ends the session and the loop. With no GUI
  // and a code at or above SigningCertRequired, the GUI is opened, relying on the numeric order of
  // the codes.
  if (cfg && !cfg->proxy.empty()) {
    if (GUIExists() && cfg->hide_gui) {
      CancelSession();
      PostQuit();
      return false;
    }
    if (!GUIExists() && code >= ipc::StatusSigningCertRequired && !cfg->hide_gui) {
      StartGUI(ctx, true);
      SetStatus();
    }
  }
  // A token is fetched only while the token work has no issuer and the code is at or above
  // Running.
  if (!token_work_->HasIssuer() && code >= ipc::StatusRunning) {
    if (!cfg) {
      logging::Warn("Skipping get token due to no config set");
      return true;
    }
    if (cfg->proxy.empty()) {
      logging::Debug("Resending full status as no proxy in config");
      SendFullStatus(ctx);
      return true;
    }
    auto token = token_work_->GetToken(ctx, *cfg);
    if (!token) {
      // Going on with the next status keeps the daemon's other messages flowing.
      logging::Error("Unable to get token", {token.error()});
      return true;
    }
    // For an empty token, any certificate input schedules a login through the timer and ends this
    // status. Otherwise handling falls through to the pause checks.
    if (token->empty()) {
      bool cert_at_hand;
      {
        std::lock_guard lock(state_mu_);
        cert_at_hand = !cert_path_.empty() || !cert_key_path_.empty() || tls_cert_loaded_;
      }
      if (cert_at_hand) {
        logging::Info("Client certificate seen. Will attempt login");
        login_timer.Reset(login_throttle_interval_);
        return true;
      }
    } else {
      SetTokenString(*token);
      // Upkeep starts only when xdg::TokenFile() is empty. It runs under the token context, so the
      // next login's cancel stops it.
      if (xdg::TokenFile().empty()) {
        base::Context token_ctx = base::Context::Background();
        {
          std::lock_guard lock(session_mu_);
          token_ctx = token_ctx_;
        }
        Go([this, token_ctx] { token_work_->RunUpkeep(token_ctx); }, "systray-upkeep");
      }
    }
  }
  bool emergency = cfg && cfg->emergency_pause;
  bool pause_enabled = cfg && cfg->allow_pause;
  logging::Debug("Pause states", {{"emergencyPause", emergency},
                                  {"pauseEnabled", pause_enabled},
                                  {"isEmergencyPaused", is_emergency_paused_.load()},
                                  {"isPaused", is_paused_.load()}});
  // A mismatch occurs when the config's emergency flag disagrees with the forced-pause state, or
  // when the client is paused while neither an emergency pause nor pausing is allowed. For
  // example, emergency false, allow_pause false and code Paused is a mismatch.
  bool mismatch = cfg && (emergency != is_emergency_paused_ || (!emergency && !pause_enabled && is_paused_));
  if (mismatch && (code == ipc::StatusRunning || code == ipc::StatusPaused || code == ipc::StatusForcedPause)) {
    logging::Debug("Systray force pause switch requested");
    if (Connected()) {
      if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgForcedPauseCheck, ""); !r) {
        logging::Error("Unable to send IPC force pause switch", {r.error()});
      } else {
        // After a successful send, the loop sleeps 300 ms and then 1 s on the session clock, and
        // no other status is handled meanwhile.
        base::Sleep(ctx, 300ms, *clock_);
        logging::Info("Sent IPC force pause switch");
        base::Sleep(ctx, 1s, *clock_);
      }
    } else {
      logging::Warn("Client is not connected. Ignoring force pause switch request", {{"status", ipc_->Status()}});
    }
    // Returning before the switch means that a mismatch skips the code-specific handling for this
    // status.
    return true;
  }
  switch (code) {
    case ipc::StatusStartRequired:
      logging::Debug("Starting a new session");
      SendStart(ctx);
      break;
    case ipc::StatusLoginRequired:
      // A burst of these gives one login, a throttle interval after the last.
      login_timer.Reset(login_throttle_interval_);
      break;
    case ipc::StatusTokenRejected: {
      // Renewal is tried only when there is an issuer and a config. In any other case, or when
      // renewal fails, the client reinitialises.
      bool renewed = false;
      if (token_work_->HasIssuer() && cfg) {
        logging::Info("Token renewal requested by daemon");
        auto r = token_work_->RenewToken(ctx, *cfg);
        if (r) {
          renewed = true;
        } else {
          logging::Warn("Unable to renew token, will fallback to reinit", {r.error()});
        }
      }
      if (!renewed) {
        logging::Info("Reinitialize requested by daemon");
        Reinitialize(ctx);
      }
      break;
    }
    case ipc::StatusReloadRequired:
      SendReload(ctx);
      break;
    case ipc::StatusSigningCertRequired:
      SigningCertStep(ctx, cfg, code);
      break;
    case ipc::StatusRunning:
      // The signing-cert step repeats on each changed Running status until a check or an install
      // sets validated_cert_.
      if (!validated_cert_) SigningCertStep(ctx, cfg, code);
      break;
    default:
      break;
  }
  return true;
}

// Cancels the running login and the current token context. It then waits on login_sem_ for the
// earlier login task to finish, and starts a new task with fresh contexts.
void Systray::AttemptLogin(const base::Context& ctx) {
  logging::Debug("Attempting to log in");
  auto cfg = GetConfig();
  if (!cfg) {
    logging::Warn("Skipping login due to no config set");
    return;
  }
  {
    std::lock_guard lock(session_mu_);
    if (login_cancel_) login_cancel_();
    if (token_cancel_) token_cancel_();
  }
  // Waits until an earlier login task, just cancelled, has ended.
  login_sem_.acquire();
  base::Context login_ctx = base::Context::Background();
  base::CancelFunc login_cancel;
  base::Context token_scope = base::Context::Background();
  {
    std::lock_guard lock(session_mu_);
    // Both new contexts are children of ctx, which is the status loop's session context, so ending
    // the session stops the login and its token work.
    std::tie(login_ctx, login_cancel) = base::WithCancel(ctx);
    std::tie(token_ctx_, token_cancel_) = base::WithCancel(ctx);
    token_scope = token_ctx_;
    login_cancel_ = login_cancel;
  }
  Go(
      [this, login_ctx, login_cancel, token_scope, cfg = *cfg] {
        token_work_->Login(login_ctx, token_scope, cfg);
        // The task cancels its own login context once Login returns, then releases the semaphore
        // so the next AttemptLogin can proceed.
        login_cancel();
        login_sem_.release();
      },
      "systray-login");
}

// On Running, the step first checks the proxy's certificate and installs only when the authority
// is unknown. On SigningCertRequired, it goes straight to the install.
void Systray::SigningCertStep(const base::Context& ctx, const std::optional<ipc::Configuration>& cfg, int64_t code) {
  if (!cfg) {
    logging::Warn("Skipping cert install due to no config set");
    return;
  }
  if (code == ipc::StatusRunning) {
    if (cfg->proxy.empty()) {
      logging::Debug("Skipping cert check due to no proxy in config");
      return;
    }
    // The API suffix is set and the CA file written before the check runs. A failure to write the
    // file is logged but does not stop the check.
    xdg::SetAPISuffix(cfg->api);
    if (opts_.cert_trust) {
      if (auto r = opts_.cert_trust->CreateCertFile(cfg->cas); !r) {
        logging::Error("Unable to create cert file", {r.error()});
      }
    }
    uint16_t version = tls_supported_version_;
    // The check starts from the stored TLS version. On success, the version the endpoint accepted
    // becomes the starting point for later checks.
    auto [got, status] = opts_.signing_check(ctx, cfg->proxy, version, true);
    if (status) {
      validated_cert_ = true;
      if (got != version) {
        logging::Warn("Changing TLS protocol to match support on endpoint",
                      {{"old", TLSVersionName(version)}, {"new", TLSVersionName(got)}});
        tls_supported_version_ = got;
      }
      logging::Debug("Cert check passed on user side", {{"proxy", cfg->proxy}});
      return;
    }
    // A cancelled check ends quietly. Any failure other than an unknown authority is logged, and
    // no install follows.
    if (ctx.Done()) return;
    if (!IsUnknownAuthority(status.error())) {
      logging::Error("Unable to validate signing cert", {status.error()});
      return;
    }
  }
  logging::Info("Updating cert",
                {{"api", cfg->api}, {"proxy", cfg->proxy}, {"managedCA", cfg->managed_ca}, {"cas", cfg->cas}});
  std::string result;
  // A result is sent to the daemon in every case except a successful install during Running, which
  // only marks the certificate as validated.
  if (cfg->managed_ca) {
    // Without a trust manager, the install counts as a failure and "SignCertInstallFailure" is
    // reported.
    base::Status r = opts_.cert_trust ? opts_.cert_trust->AddTrustedCertificate(ctx, cfg->api, cfg->cas)
                                      : base::Status(base::Fail("no CA trust manager in this build"));
    if (!r) {
      logging::Error("Unable to update cert", {r.error()});
      result = "SignCertInstallFailure";
    } else if (code == ipc::StatusRunning) {
      validated_cert_ = true;
      return;
    } else {
      result = "SignCertInstalled";
    }
  } else {
    logging::Info("CA is not managed by Brantle AI Security. Ignoring");
    result = "SignCertInstallNotManaged";
  }
  if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgSigningCertResult, result); !r) {
    logging::Error("Unable to send cert installed message", {r.error()});
  } else if (result == "SignCertInstalled") {
    logging::Info("Updated cert");
  }
}

// ---- the start message ----

void Systray::SendStart(const base::Context& ctx) { token_work_->SendStart(ctx); }

// ---- the standard loop ----

void Systray::StandardLoop(base::Context ctx) {
  // Recv fails on cancellation or on a closed queue. A closed queue waits for cancellation, and
  // both cases end the loop.
  for (;;) {
    auto m = ipc_->StdCh().Recv(ctx);
    if (!m) {
      if (ctx.Done()) break;
      ctx.Wait();
      break;
    }
    switch (m->msg_type) {
      // The tray and the proxy component show progress first, then the setup is handed to the
      // extension controller together with the shared client.
      case ipc::MsgExtensionSetup:
        SetTrayStatus("Network Extension Setup", kStatusInProgress);
        SetComponentStatus(ipc::ComponentProxy, "Requesting network extension enablement", std::nullopt);
        extension_->HandleSetup(ctx, ipc_, m->data);
        break;
      case ipc::MsgUpgradeAvailable:
        HandleUpgrade(ctx, m->data);
        break;
      case ipc::MsgPopup: {
        ipc::PopupMessage p;
        // A popup message that cannot be decoded is logged and skipped, and the loop goes on.
        if (auto r = ipc::DecodeJSON(m->data, p); !r) {
          logging::Error("Unable to decode popup message", {r.error()});
          break;
        }
        popups_->ShowPopup(p.severity, p.message);
        break;
      }
      case ipc::MsgRunCommand:
        HandleRunCommand(ctx, m->data);
        break;
      // A shutdown ends the session, asks the GUI to quit and returns without the closing debug
      // log.
      case ipc::MsgShutdown:
        CancelSession();
        PostQuit();
        return;
      default:
        break;
    }
  }
  logging::Debug("Closing standard event loop due to context cancellation");
}

// Asks the user whether to upgrade and sends "true" or "false" back. If the popup cannot be shown,
// nothing is sent.
void Systray::HandleUpgrade(const base::Context& ctx, const std::string& new_version) {
  std::string question = fmt::format("New upgrade available. Upgrade now?\n\nCurrent Version: {}\nNew Version: {}",
                                     opts_.version, new_version);
  auto answer = popups_->ShowQuestionPopup(question);
  if (!answer) {
    logging::Error("Unable to show upgrade popup", {answer.error()});
    return;
  }
  std::string payload = *answer ? "true" : "false";
  if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgUpgradeConfirmation, payload); !r) {
    logging::Error("Unable to send upgrade confirmation response", {r.error()});
  }
}

// The command runs even while the client is disconnected; only the results are dropped when there
// is no connection.
void Systray::HandleRunCommand(const base::Context& ctx, const std::string& payload) {
  auto c = cmd::DecodeRunCommand(payload);
  if (!c) {
    logging::Error("Unable to decode run command message", {c.error()});
    return;
  }
  auto out = opts_.run_command(ctx, *c);
  // The output and error are written into the decoded command, so the reply carries the request
  // together with its results.
  c->stdout_text = std::move(out.stdout_text);
  c->stderr_text = std::move(out.stderr_text);
  c->err = std::move(out.err);
  std::string encoded = cmd::EncodeRunCommand(*c);
  if (!Connected()) {
    logging::Debug("Client is not connected. Not sending run command results", {{"status", ipc_->Status()}});
    return;
  }
  if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgRunCommand, encoded); !r) {
    logging::Error("Unable to send run command results", {r.error()});
  }
}

}  // namespace corvane::clients::tray
