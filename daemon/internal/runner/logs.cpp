// Log bundles: fresh diagnostic check files and the connection summary beside the agent's logs,
// saved for the user or uploaded to the gateway; and the timer that uploads a bundle by itself
// when the daemon stays in an error state.
#include <algorithm>
#include <filesystem>

#include "base/duration.h"
#include "base/file.h"
#include "base/select.h"
#include "daemon/internal/runner/runner.h"
#include "internal/archive/archive.h"
#include "internal/diagnostics/diagnostics.h"
#include "internal/xdg/xdg.h"
#include "platform/fsuser/fsuser.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;

// The diagnostic checks get at most 15 s of the caller's context. RunChecks' result is not looked
// at, so saving goes on once the checks end or run out of time.
constexpr base::Duration kChecksLimit = 15s;
constexpr base::Duration kDefaultUploadDeadline = 12h;

// Accepts only a non-empty run of ASCII digits, so "501" gives 501 while "", "-1" or "5a" give
// nullopt. A value past uid_t's range is refused, because the wrapped result divided by ten no
// longer gives back the previous v.
std::optional<uid_t> ParseUID(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uid_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uid_t next = v * 10 + static_cast<uid_t>(c - '0');
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

// The right that watching connections needs: root, or a member of the administrators' group.
bool MayWatchConnections(uid_t uid, const std::string& admin_group) {
  if (uid == 0) return true;
  const gid_t admin = connwatch::AdminGID(admin_group);
  // A zero group id from AdminGID is taken as no administrators' group, so only root passes then.
  if (admin == 0) return false;
  auto id = fsuser::Lookup(uid);
  if (!id) return false;
  return id->gid == admin || std::find(id->groups.begin(), id->groups.end(), admin) != id->groups.end();
}

}  // namespace

// Runs the checks into the chosen folder and writes the connection summary unless tracking is off.
// It then hands archive::Save the folder, gateway, session token, TLS and retry settings, and
// returns its result.
base::Result<std::string> Runner::SaveLogs(const base::Context& ctx, ipc::SaveLogsConfiguration settings,
                                           const LogsRequester& who) {
  std::string gateway_url, pac_url;
  {
    std::shared_lock lock(config_mu_);
    // The gateway is copied only together with a PAC address; with no configuration or an empty
    // PAC both stay empty.
    if (runner_config_ && !runner_config_->pac.empty()) {
      pac_url = runner_config_->pac;
      gateway_url = runner_config_->proxy_url;
    }
  }
  const UserInfo user = ActiveUser();
  // A session started from a token file has no menu-bar client to name a folder: the check
  // files then go beside the daemon's own logs, which every bundle carries.
  const bool own_folder = user.log_location.empty();
  const std::string folder = own_folder ? xdg::LogDir() : user.log_location;

  {
    auto [checks_ctx, cancel] = base::WithTimeout(ctx, kChecksLimit);
    base::CancelOnExit release(cancel);
    diagnostics::Options o;
    o.folder = folder;
    o.gateway_url = gateway_url;
    o.pac_url = pac_url;
    // The checks run as the daemon's effective user when they write into its own folder, else as
    // the requester's log-location user. They fall back to the active user's uid when that parses.
    o.user = own_folder ? std::optional<uid_t>(::geteuid()) : who.log_location_user;
    if (!o.user) o.user = ParseUID(user.uid);
    // The lambda holds its own copy of the pointer, so the server outlives any check that runs a
    // session command; without a server no session runner is set.
    auto systray = systray_server_;
    if (systray) {
      o.session = [this, systray](const base::Context& c, diagnostics::Command& command) -> base::Status {
        cmd::RunCommand rc = cmd::NewRunCommand(command.cmd, command.args, &shared_command_chan_);
        auto st = rc.Execute(c, systray.get());
        command.out = rc.stdout_text;
        command.err_out = rc.stderr_text;
        command.err = rc.err;
        return st;
      };
    }
    diagnostics::RunChecks(checks_ctx, o);
  }
  if (!settings_.conn_tracking_disabled) WriteConnectionSummary();

  archive::SaveInput in;
  in.hostname = settings_.hostname;
  in.username = user.username;
  in.log_folder = folder;
  in.gateway_url = gateway_url;
  in.token = GetActiveAuth().token_string;
  in.tls = tls_.HttpOptions();
  in.retry = opts_.config.retry;
  in.archive_user = who.archive_user;
  in.log_folder_user = own_folder ? std::nullopt : who.log_location_user;
  // The daemon's logs hold every user's connections: a user who may not watch connections gets
  // a bundle of what they may read themselves.
  if (who.archive_user && !MayWatchConnections(*who.archive_user, opts_.connwatch.admin_group)) {
    in.reader = who.archive_user;
  }
  return archive::Save(ctx, in, settings);
}

// Collects everything the summary writer emits into one string, stamped with the clock's time, and
// writes it whole with owner-only access. Failures are logged and never returned.
void Runner::WriteConnectionSummary() {
  std::string text;
  auto st = conn_stats_->WriteSummary(
      [&text](std::string_view s) {
        text.append(s);
        return base::Ok();
      },
      clock_.Now());
  if (!st) {
    logging::Warn("Unable to summarize connections", {st.error()});
    return;
  }
  const std::string path = xdg::LogFile(".connections-summary");
  if (auto w = base::WriteFileAtomic(path, text, 0600); !w) {
    logging::Warn("Unable to write connection summary", {{"path", path}, w.error()});
  }
}

bool Runner::DiagnosticTimerArmed() const {
  std::shared_lock lock(mu_);
  return diag_cancel_ != nullptr;
}

// Bypass and Error arm a single upload timer; other codes cancel an armed one. The task waits the
// agent's deadline and uploads one bundle if it fired, then clears its own slot so the next error
// status can arm again.
void Runner::DiagnosticStatusTimer(const base::Context& ctx, ipc::StatusCode code) {
  if (code != ipc::StatusBypass && code != ipc::StatusError) {
    std::shared_ptr<base::CancelFunc> armed;
    {
      std::shared_lock lock(mu_);
      armed = diag_cancel_;
    }
    // The task clears the slot itself on its way out.
    if (armed) (*armed)();
    return;
  }
  // Quick check under the shared lock; the slot is checked again under the unique lock below,
  // since another call may arm between the two.
  if (DiagnosticTimerArmed()) return;
  auto agent = GetAgentConfig();
  if (!agent) {
    logging::Error("Unable to get agent config", {agent.error()});
    return;
  }
  if (agent->DiagnosticUploadDisabled) {
    logging::Debug("Diagnostic upload is disabled. Skipping setting timer");
    return;
  }
  auto [timer_ctx, cancel] = base::WithCancel(ctx);
  auto slot = std::make_shared<base::CancelFunc>(cancel);
  {
    std::unique_lock lock(mu_);
    if (diag_cancel_) {
      cancel();
      return;
    }
    diag_cancel_ = slot;
  }
  StartLongTask(
      [this, timer_ctx, ctx, slot, deadline_text = agent->DiagnosticUploadDeadline] {
        auto parsed = base::ParseDuration(deadline_text);
        base::Duration deadline = kDefaultUploadDeadline;
        if (!parsed) {
          logging::Warn("Unable to parse upload deadline, defaulting to 12 hours", {parsed.error()});
        } else {
          deadline = *parsed;
        }
        logging::Debug("Starting diagnostic timer");
        bool fired = false;
        {
          base::Timer timer(clock_, deadline);
          // Select returns the index of the ready case, so only the timer (index 0) counts as
          // fired; cancelling timer_ctx or the end of life_ stops the wait.
          fired = base::Select(base::RecvCase(timer.C()), base::DoneCase(timer_ctx), base::DoneCase(life_)) == 0;
        }
        if (!fired) {
          logging::Debug("Stopped diagnostic timer");
        } else {
          ipc::SaveLogsConfiguration s;
          s.archive_file_path =
              (std::filesystem::path(xdg::LogDir()) / archive::UploadBundleName(clock_.Now())).string();
          s.upload_logs = true;
          // The save runs on ctx rather than timer_ctx, so a status change after the timer fired
          // cancels nothing in the upload.
          if (auto r = SaveLogs(ctx, s); !r) {
            logging::Error("Unable to save and upload logs", {r.error()});
          } else {
            logging::Info("Successfully upload diagnostic logs");
          }
        }
        (*slot)();
        std::unique_lock lock(mu_);
        if (diag_cancel_ == slot) diag_cancel_.reset();
      },
      "diag-timer");
}

}  // namespace corvane::daemon::runner
