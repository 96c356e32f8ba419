// The daemon's main loop: both IPC channels, the connection-tracking consumers, the headless
// session of a token file, the menu-bar loop, one session at a time, and the shutdown in order.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "base/select.h"
#include "base/syserror.h"
#include "daemon/internal/runner/cancellation.h"
#include "daemon/internal/runner/run_state.h"
#include "internal/conntrack/log.h"
#include "internal/logging/stacktrace.h"
#include "internal/xdg/xdg.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;

// Bounds the final MsgShutdown write to a connected menu-bar client at five seconds, so a stalled
// client cannot hold up RunLocked's return.
constexpr base::Duration kShutdownRequestLimit = 5s;

// The process's own user: its id and name.
base::Result<std::pair<uid_t, std::string>> CurrentUser() {
  // Looks up the effective user, not the real one, with the reentrant call and a fixed 16384-byte
  // buffer; a zero return with no entry means the uid has no passwd record.
  const uid_t uid = ::geteuid();
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Fail(base::SysError("getpwuid", rc));
  if (found == nullptr) return base::Fail(base::MakeError(fmt::format("unknown userid {}", uid)));
  return std::make_pair(uid, std::string(pw.pw_name));
}

}  // namespace

// Any exception escaping the run is logged with a stack trace and turned into a failed status, so
// the caller always gets a Status back.
base::Status Runner::Run(const base::Context& root, OverrideFunc override_cb) {
  try {
    return RunLocked(root, std::move(override_cb));
  } catch (const std::exception& e) {
    logging::Error("Runner panic", {{"error", e.what()}, {"stacktrace", logging::StackTrace()}});
    return base::Fail(e.what());
  } catch (...) {
    logging::Error("Runner panic", {{"error", "unknown exception"}, {"stacktrace", logging::StackTrace()}});
    return base::Fail("unknown exception");
  }
}

base::Status Runner::RunLocked(const base::Context& root, OverrideFunc override_cb) {
  SetStatus(root, ipc::StatusInitializing, "", ipc::ComponentIPC);
  const bool share = settings_.service_mode;
  logging::Debug("Daemon IPC config", {{"name", settings_.ipc_name}, {"share", share}});

  auto rs = std::make_shared<RunState>();
  rs->root = root;
  rs->override_cb = std::move(override_cb);
  // The tray channel lives on a context of its own rather than root's, so it stays open after root
  // is cancelled for the final status and shutdown message; end_ipc ends it when RunLocked
  // returns.
  std::tie(rs->ipc, rs->ipc_cancel) = base::WithCancel(base::Context::Background());
  base::CancelOnExit end_ipc(rs->ipc_cancel);

  rs->tray = std::make_shared<ipc::Server>(settings_.ipc_name, share);
  // The user at the console runs the menu-bar client.
  rs->tray->SetAllowConsoleUser(true);
  if (opts_.console) rs->tray->SetConsoleLookup(opts_.console);
  if (auto st = rs->tray->Start(rs->ipc); !st) return st;
  // Closes the tray server on every return from here on, including the early return when the
  // helper channel fails to start.
  struct CloseTray {
    std::shared_ptr<ipc::Server> s;
    ~CloseTray() { s->Close(); }
  } close_tray{rs->tray};
  SetSystrayEndpoint(rs->tray);

  std::tie(rs->helper_ctx, rs->helper_cancel) = base::WithCancel(root);
  base::CancelOnExit end_helper(rs->helper_cancel);
  if (auto st = StartHelperIPC(rs->helper_ctx, opts_.helper_ipc_name, share); !st) return st;

  SetStatus(root, ipc::StatusIPCReady, "", ipc::ComponentIPC);
  ResetConfig();

  std::tie(rs->session, rs->session_cancel) = base::WithCancel(root);
  std::tie(rs->ended, rs->end) = base::WithCancel(root);
  std::tie(rs->services, rs->services_cancel) = base::WithCancel(root);
  // Runs at scope exit, before close_tray since it is declared later: stops the services, then
  // cancels the session and ended contexts captured here, in that order.
  struct EndFirst {
    std::shared_ptr<RunState> rs;
    base::CancelFunc session, end;
    ~EndFirst() {
      rs->services_cancel();
      session();
      end();
    }
  } end_first{rs, rs->session_cancel, rs->end};

  // The hub is switched on or off on every run; the three consumers below start only when tracking
  // is enabled and all stop when services ends.
  conntrack::DefaultHub().SetEnabled(!settings_.conn_tracking_disabled);
  if (!settings_.conn_tracking_disabled) {
    const base::Context services = rs->services;
    rs->consumers.Go(
        [services] {
          if (auto st = conntrack::LogToFile(services, conntrack::DefaultHub(), xdg::LogFile(".connections")); !st) {
            logging::Warn("Unable to log connections to file", {st.error()});
          }
        },
        "conn-log", 0);
    rs->consumers.Go([this, services] { conn_stats_->Run(services, conntrack::DefaultHub()); }, "conn-stats", 0);
    rs->consumers.Go(
        [this, services] {
          if (auto st = connwatch::ListenAndServe(services, conntrack::DefaultHub(), opts_.connwatch); !st) {
            logging::Warn("Unable to serve connection diagnostics", {st.error()});
          }
        },
        "conn-watch", 0);
  }

  // When start_watchdog is set this context is cancelled at once, so the wait before the shutdown
  // message returns immediately; otherwise it ends only at scope exit and the final-status sleep
  // runs its full pause.
  std::tie(rs->watchdog, rs->watchdog_cancel) = base::WithCancel(base::Context::Background());
  base::CancelOnExit end_watchdog(rs->watchdog_cancel);
  // The menu-bar client's watchdog has no work here: with it on, only the shutdown message
  // changes.
  if (settings_.start_watchdog) rs->watchdog_cancel();

  // StartHeadless bumps active_runs_ only when it launches a session, so a zero count here means
  // the client must ask for a start.
  StartHeadless(*rs);
  if (active_runs_.load() == 0) SetStatus(root, ipc::StatusStartRequired, "", ipc::ComponentNone);

  std::tie(rs->loop_ctx, rs->loop_cancel) = base::WithCancel(root);
  rs->loop = base::Task::Start([this, rs] { MenuBarLoop(rs); }, 0, "menubar-loop");
  // Declared last so it runs first at exit: the loop is cancelled and the tray closed before
  // joining it, then services end and the consumers are awaited.
  struct JoinLoop {
    std::shared_ptr<RunState> rs;
    ~JoinLoop() {
      rs->loop_cancel();
      rs->tray->Close();
      if (rs->loop.Joinable()) rs->loop.Join();
      rs->services_cancel();
      rs->consumers.Wait();
    }
  } join_loop{rs};

  (void)base::Select(base::DoneCase(root), base::DoneCase(rs->services));

  // Shutdown. No session starts from here on; the latest one is waited for.
  base::Context latest = base::Context::Background();
  bool started = false;
  {
    // Under mu, so the menu-bar loop sees closing and cannot start a session after this snapshot
    // of the latest ended signal.
    std::lock_guard lock(rs->mu);
    rs->closing = true;
    latest = rs->ended;
    started = rs->started;
    rs->session_cancel();
  }
  if (started) latest.Wait();
  std::optional<base::Error> failure;
  {
    std::lock_guard lock(rs->mu);
    failure = rs->last_failure;
  }
  // A failure keeps whatever status the failed session left; otherwise the status reads Stopped
  // when root was cancelled and Shutdown when services ended first.
  if (!failure) {
    SetStatus(rs->ipc, ipc::StatusShutdown, root.Done() ? "Stopped" : "Shutdown", ipc::ComponentIPC);
  }
  // With start_watchdog the client is asked to shut down after services end; without it, it is
  // sent the final status and given final_status_pause to read it.
  if (rs->tray->Connected()) {
    if (settings_.start_watchdog) {
      rs->services_cancel();
      rs->watchdog.Wait();
      auto [limit, cancel] = base::WithTimeout(base::Context::Background(), kShutdownRequestLimit);
      base::CancelOnExit release(cancel);
      if (auto st = rs->tray->WriteWithCtx(limit, ipc::MsgShutdown, ""); !st) {
        logging::Error("Unable to send shutdown request", {st.error()});
      }
    } else {
      SendStatus(rs->ipc, "");
      (void)base::Sleep(rs->watchdog, opts_.final_status_pause);
    }
  }
  rs->sessions.Wait();
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

void Runner::StartHeadless(RunState& rs) {
  if (!xdg::TokenFileOverridden() && xdg::TokenFile().empty()) return;
  logging::Debug("Starting headless");
  auto me = CurrentUser();
  if (!me) {
    logging::Error("Unable to get current user", {me.error()});
  } else {
    ipc::UserInfo info;
    info.uid = std::to_string(me->first);
    info.log_location = std::filesystem::path(xdg::LogFile(".systray")).parent_path().string();
    info.mode = std::string(modes::RunningModeDiscovery);
    info.username = me->second;
    // A missing file (ENOENT) still starts a session, without a token and in Discovery mode; any
    // other read error returns without starting one.
    auto tok = config::ReadTokenFromFile(rs.root, &clock_);
    if (!tok) {
      // A token file that is there but unusable waits for the client instead; whoever put it
      // there is told so, since the session then runs on another token.
      if (base::ErrnoOf(tok.error()) != ENOENT) {
        logging::Warn("Unable to read token from file", {tok.error()});
        return;
      }
      logging::Debug("Unable to read token from file", {tok.error()});
    } else {
      info.token = tok->second;
      auto parsed = std::make_shared<const token::IdentityToken>(std::move(tok->first));
      if (modes::IsTokenProxySupported(parsed.get())) info.mode = std::string(modes::RunningModeProxy);
      SetActiveInfo(info, std::move(parsed));
    }
  }
  // Counted before the launch; the session's end, or a failed launch, takes it back off.
  active_runs_.fetch_add(1);
  {
    std::lock_guard lock(rs.mu);
    rs.started = true;
  }
  LaunchSession(rs);
}

void Runner::LaunchSession(RunState& rs) {
  base::Context session = base::Context::Background();
  base::CancelFunc end;
  {
    std::lock_guard lock(rs.mu);
    session = rs.session;
    end = rs.end;
  }
  auto run = [this, &rs, session, end] {
    base::Status st = RunSession(session, rs.override_cb);
    // A session ended by cancelling its context is not a failure, whatever status it returned.
    const bool failed = !st && !IsCancellation(session);
    {
      std::lock_guard lock(rs.mu);
      // Cleared first so last_failure only ever reflects the latest session.
      rs.last_failure.reset();
      if (failed) rs.last_failure = st.error();
    }
    if (failed) {
      logging::Error("Shutting down due to error during run", {st.error()});
      // Ending services wakes the Select in RunLocked and so shuts the daemon down.
      rs.services_cancel();
    }
    end();
    active_runs_.fetch_sub(1);
  };
  if (auto st = rs.sessions.Go(run, "session", 0); !st) {
    // No thread for the session: the daemon cannot do its work and goes down to be restarted.
    logging::Error("Shutting down due to error during run", {st.error()});
    {
      std::lock_guard lock(rs.mu);
      rs.last_failure = st.error();
    }
    rs.services_cancel();
    end();
    active_runs_.fetch_sub(1);
  }
}

}  // namespace corvane::daemon::runner
