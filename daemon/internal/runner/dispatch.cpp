// The menu-bar channel: every message of the menu-bar client (and of the `ipc` command),
// handled one at a time in arrival order on the loop's task, except log bundles, whose relayed
// commands wait for answers that this loop delivers.
#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/select.h"
#include "daemon/internal/runner/renewal.h"
#include "daemon/internal/runner/rights.h"
#include "daemon/internal/runner/run_state.h"
#include "internal/logging/stacktrace.h"
#include "internal/xdg/xdg.h"
#include "ipctransport/server.h"

namespace corvane::daemon::runner {
namespace {

// Lower-cases ASCII letters byte by byte, so "ALICE" becomes "alice". The cast to unsigned char
// keeps bytes above 127 from reaching tolower as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A user id other than root's; root acts with its own rights anyway.
std::optional<uid_t> NonRoot(std::optional<uid_t> uid) {
  if (!uid || *uid == 0) return std::nullopt;
  return uid;
}

// The whole text must be digits that fit uid_t, so "501" gives 501. "", "501x", "-1" and
// out-of-range values all give nullopt.
std::optional<uid_t> ParseUID(const std::string& text) {
  uid_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A decimal count; anything else counts as 0.
int64_t ParseCount(std::string_view text) {
  // A leading minus is accepted, so "-2" gives -2. "" and "3 " both give 0.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// A MsgExtensionSetup payload equal to this text also triggers a health check.
constexpr std::string_view kExtensionSetupSuccess = "ExtensionSetupSuccess";

// A sender without a known uid is logged as "unknown".
void LogRefused(std::optional<uid_t> peer, std::string_view what) {
  logging::Warn("Refusing request from a user other than root or the active user",
                {{"request", what}, {"peer-uid", peer ? std::to_string(*peer) : std::string("unknown")}});
}

}  // namespace

// Reads and handles tray messages until the root context is done, the channel reports it was
// closed, or the loop context ends. Any other read error is logged and reading goes on. Messages
// that MessageRight refuses are dropped without a reply.
void Runner::MenuBarLoop(std::shared_ptr<RunState> rs) {
  for (;;) {
    // The root context is checked before each read, so messages that arrive after the daemon ended
    // are not handled.
    if (rs->root.Done()) break;
    auto m = rs->tray->ReadWithContext(rs->loop_ctx);
    if (!m) {
      logging::Debug("Server read error", {m.error()});
      // Only a closed receiver or a cancelled loop context ends the loop. Every other read error,
      // even a repeated one, is skipped.
      if (base::Is(m.error(), ipctransport::ErrReceivedClosed()) || rs->loop_ctx.Done()) {
        break;
      }
      logging::Error("Unable to read IPC message", {m.error()});
      continue;
    }
    if (m->msg_type != ipc::MsgStatus) logging::Debug("Service message received", {{"type", m->msg_type}});
    // The right depends on the message type, the sender's uid, this process's effective uid and
    // the active user's uid text.
    if (MessageRight(m->msg_type, m->peer_uid, ::geteuid(), ActiveUser().uid) == Right::kRefused) {
      LogRefused(m->peer_uid, fmt::format("message {}", m->msg_type));
      continue;
    }
    bool go_on = true;
    // One message that fails unexpectedly must not end the channel for every later one.
    try {
      // These four message types can replace the running session. A false result from
      // DispatchRestart ends the channel.
      if (m->msg_type == ipc::MsgStartSession || m->msg_type == ipc::MsgRunnerConfiguration ||
          m->msg_type == ipc::MsgReinit || m->msg_type == ipc::MsgReload) {
        go_on = DispatchRestart(*rs, *m);
      } else {
        Dispatch(*rs, *m);
      }
    } catch (const std::exception& e) {
      logging::Error("Unable to handle IPC message",
                     {{"type", m->msg_type}, {"error", e.what()}, {"stacktrace", logging::StackTrace()}});
    }
    // go_on keeps its true value when the handler throws, so an exception never closes the
    // channel.
    if (!go_on) break;
  }
  logging::Info("IPC server connection closed");
}

// Without a peer uid the request is refused. Root and this process's own euid are always allowed.
// Any other peer must match the active uid as decimal text: peer 501 with active "501" passes, and
// peer 501 with active "" fails.
bool MayControl(std::optional<uid_t> peer, uid_t self, std::string_view active_uid) {
  if (!peer) return false;
  if (*peer == 0 || *peer == self) return true;
  return !active_uid.empty() && active_uid == std::to_string(*peer);
}

bool Runner::FromRootOrActiveUser(const ipctransport::Message& m, std::string_view what) {
  if (MayControl(m.peer_uid, ::geteuid(), ActiveUser().uid)) return true;
  LogRefused(m.peer_uid, what);
  return false;
}

// Returns whether the channel goes on. Decode failures, ignored configurations and refusals return
// true, so a bad message never closes the channel.
bool Runner::DispatchRestart(RunState& rs, const ipctransport::Message& m) {
  switch (m.msg_type) {
    case ipc::MsgStartSession:
      return HandleStartSession(rs, m);
    case ipc::MsgRunnerConfiguration: {
      ipc::RunnerConfiguration rc;
      if (auto st = ipc::DecodeJSON(m.data, rc); !st) {
        logging::Error("Unable to decode runner config", {st.error()});
        return true;
      }
      if (rc.api.empty() && rc.organization.empty()) {
        logging::Warn("Empty runner config was sent. Ignoring");
        return true;
      }
      // The platform a session logs in to decides where its token goes.
      if (!rc.api.empty() && !FromRootOrActiveUser(m, "runner configuration")) return true;
      if (!rc.api.empty()) SetAPIURL(rc.api);
      if (!rc.organization.empty()) SetOrganization(rc.organization);
      return Restart(rs, m.msg_type);
    }
    case ipc::MsgReinit:
      // The stored token for the current API URL and machine id is removed. If removal fails, the
      // error is logged and the restart still happens.
      if (auto st = config::RemoveToken(APIURL(), settings_.machine_id); !st) {
        logging::Error("Unable to remove token", {st.error()});
      }
      return Restart(rs, m.msg_type);
    case ipc::MsgReload:
      return Restart(rs, m.msg_type);
    default:
      return true;
  }
}

// Resets the configuration and, except for a reload, the waits for signing cert, token and
// enforcement message, so a reload keeps a login the client already answered. It returns false,
// starting nothing, when the daemon ends during the wait or is closing.
bool Runner::Restart(RunState& rs, ipc::MessageType type) {
  ResetConfig();
  if (type != ipc::MsgReload) {
    wait_for_signing_cert_->Reset();
    wait_for_token_->Reset();
    wait_for_enforcement_message_->Reset();
  }
  // fetch_add returns the earlier count. The first start gives count 1 and starts at once. A
  // second start gives count 2, so the running session is cancelled and awaited first.
  const int64_t count = active_runs_.fetch_add(1) + 1;
  logging::Debug("Active sessions", {{"count", count}});
  if (count > 1) {
    // The current session's ended context is copied under rs.mu and waited on after the lock is
    // released. Later replacement of rs.ended therefore cannot change which context is awaited.
    base::Context ended = base::Context::Background();
    {
      std::lock_guard lock(rs.mu);
      rs.session_cancel();
      ended = rs.ended;
    }
    SetStatus(rs.root, ipc::StatusIPCReady, "", ipc::ComponentIPC);
    ended.Wait();
    // Every path that starts no session undoes the increment.
    if (rs.root.Done() || rs.services.Done()) {
      active_runs_.fetch_sub(1);
      return false;
    }
  }
  // A reinit clears the active auth only after the earlier session has ended.
  if (type == ipc::MsgReinit) ResetActiveAuth();
  {
    std::lock_guard lock(rs.mu);
    // closing is read under the same lock that installs the new session's contexts.
    if (rs.closing) {
      active_runs_.fetch_sub(1);
      return false;
    }
    // Both new contexts are children of root, so ending root ends them as well.
    std::tie(rs.session, rs.session_cancel) = base::WithCancel(rs.root);
    std::tie(rs.ended, rs.end) = base::WithCancel(rs.root);
    rs.started = true;
  }
  LaunchSession(rs);
  return true;
}

// Decodes the user info, checks it against the sender's uid when that uid is known, and parses any
// token. Any failure drops the start, and the channel stays open.
bool Runner::HandleStartSession(RunState& rs, const ipctransport::Message& m) {
  ipc::UserInfo u;
  if (auto st = ipc::DecodeJSON(m.data, u); !st) {
    logging::Error("Unable to decode user info during start", {st.error()});
    return true;
  }
  if (m.peer_uid) {
    if (auto st = ipc::CheckUserInfoPeer(u, *m.peer_uid); !st) {
      logging::Error("Unable to accept user info during start", {st.error()});
      return true;
    }
  }
  std::shared_ptr<const token::IdentityToken> parsed;
  if (!u.token.empty()) {
    auto t = token::ParseUnverified(u.token);
    if (!t) {
      logging::Error("Unable to parse identity token", {t.error()});
      return true;
    }
    parsed = std::make_shared<const token::IdentityToken>(std::move(*t));
  }
  // No session started yet: the user info is taken and a session starts.
  if (active_runs_.load() <= 0) {
    SetActiveInfo(u, parsed);
    return Restart(rs, ipc::MsgStartSession);
  }
  const UserInfo active = ActiveUser();
  const UserAuth auth = GetActiveAuth();
  const bool same_mode = u.mode == active.mode;
  // The active user's name is kept in lower case, so the start's is compared the same way.
  const bool same_identity = u.token == auth.token_string && Lower(u.username) == active.username;
  if (same_mode && same_identity) return true;
  const bool active_empty = auth.token_string.empty();
  const bool start_empty = u.token.empty();
  // If exactly one of the active token and the new token is empty, or both are empty and the mode
  // differs, the user info is replaced without a restart. Example: active "" with new "abc" gives
  // no restart. Two different non-empty tokens restart the session.
  if (active_empty != start_empty || (active_empty && start_empty && !same_mode)) {
    SetActiveInfo(u, parsed);
    return true;
  }
  SetActiveInfo(u, parsed);
  return Restart(rs, ipc::MsgStartSession);
}

// If the active user has a recorded error and the sent token is the active one, the invalid-token
// status is reported and nothing else changes. Otherwise the token is parsed and becomes the
// active user's.
void Runner::HandleLoginToken(const ipctransport::Message& m) {
  ipc::UserInfo u;
  if (auto st = ipc::DecodeJSON(m.data, u); !st) {
    logging::Error("Unable to decode user info during login", {st.error()});
    return;
  }
  if (m.peer_uid) {
    if (auto st = ipc::CheckUserInfoPeer(u, *m.peer_uid); !st) {
      logging::Error("Unable to accept user info during login", {st.error()});
      return;
    }
  }
  if (auto last = ActiveLastErr(); last && u.token == GetActiveAuth().token_string) {
    logging::Error("Received token is not valid", {*last});
    SetStatus(base::Context::Background(), ipc::StatusInvalidToken,
              fmt::format("invalid token file at {}: {}", xdg::TokenFile(), last->Message()), ipc::ComponentAPI);
    return;
  }
  auto t = token::ParseUnverified(u.token);
  if (!t) {
    logging::Error("Unable to parse identity token", {t.error()});
    return;
  }
  SetActiveInfo(u, std::make_shared<const token::IdentityToken>(std::move(*t)));
  const UserInfo active = ActiveUser();
  logging::Info("Login with token", {{"mode", active.mode},
                                     {"username", active.username},
                                     {"uid", active.uid},
                                     {"log-location", active.log_location}});
  // Set only after SetActiveInfo, so anything woken by it already finds the new user info.
  wait_for_token_->Set(u.token);
}

// The payload is the raw token text. It is checked against the current active token, the clock and
// issuer discovery. A refused or unreadable renewal leaves the active token as it was.
void Runner::HandleRenewedToken(const base::Context& ctx, const ipctransport::Message& m) {
  auto t = token::ParseUnverified(m.data);
  if (!t) {
    logging::Error("Unable to parse renewed token", {t.error()});
    return;
  }
  if (auto st = CheckRenewedToken(ctx, *t, m.data, GetActiveAuth().token.get(), clock_,
                                  ProveWithDiscovery(tls_.HttpOptions()));
      !st) {
    logging::Error("Refusing renewed token", {st.error()});
    return;
  }
  ClearActiveLastErr();
  SetActiveAuth(std::make_shared<const token::IdentityToken>(std::move(*t)), m.data);
  if (auto c = Connector()) {
    // A failed tunnel update returns before the health check, but the new token is already
    // installed.
    if (auto st = c->UpdateToken(ctx); !st) {
      logging::Error("Unable to update token for tunnel", {st.error()});
      return;
    }
  }
  const int64_t code = CurrentStatus().code;
  // A health check runs only while the status code is below StatusRunning.
  if (code < ipc::StatusRunning) {
    logging::Debug("Running health check on token renewal", {{"status", code}});
    RunHealthCheck(ctx);
  }
  const UserInfo active = ActiveUser();
  logging::Debug("Renewed token", {{"mode", active.mode}, {"username", active.username}, {"uid", active.uid}});
}

// Ignored without a pauser, when pause is not allowed, or during an emergency pause. Otherwise the
// pause switch flips. The Paused status is set for both directions, and a resume also runs a
// health check.
void Runner::HandleTogglePause(const base::Context& ctx) {
  auto pauser = Pauser();
  if (!pauser) {
    logging::Warn("Received paused but connector not defined. Ignoring");
    return;
  }
  const ipc::Configuration c = IPCConfig();
  if (!c.allow_pause || c.emergency_pause) {
    logging::Warn("Received paused but this is not allowed. Ignoring");
    return;
  }
  const bool was = pauser->Get();
  logging::Info("Switch pause", {{"paused", !was}});
  pauser->Set(!was, false);
  // Remembers the user's own choice, so that lifting a forced pause can keep it.
  SetPreviousPauseState(!was);
  SetStatus(ctx, ipc::StatusPaused, "", ipc::ComponentProxy);
  if (was) RunHealthCheck(ctx);
}

// Example: with requested false, permitted true, a remembered user pause and paused true, the
// switch stays on and the status is Paused. With requested true and paused false, the switch turns
// on and the status is ForcedPause. With requested false, no remembered pause and paused true, the
// switch turns off and a health check runs.
void Runner::HandleForcedPauseCheck(const base::Context& ctx) {
  auto pauser = Pauser();
  if (!pauser) {
    logging::Warn("Received force paused but connector not defined. Ignoring");
    return;
  }
  const ipc::Configuration c = IPCConfig();
  const bool requested = c.emergency_pause;
  const bool permitted = c.allow_pause;
  const bool paused = pauser->Get();
  logging::Debug("Pause states",
                 {{"requestedPauseState", requested}, {"pauseEnabled", permitted}, {"isPaused", paused}});
  // A lifted forced pause leaves the user's own pause in place.
  const bool keep_user_pause = !requested && permitted && PreviousPauseState();
  if (requested != paused && !keep_user_pause) {
    logging::Info("Switch pause", {{"paused", requested}});
    pauser->Set(requested, false);
  }
  if (requested) {
    SetStatus(ctx, ipc::StatusForcedPause, "", ipc::ComponentProxy);
  } else if (PreviousPauseState() && permitted) {
    SetStatus(ctx, ipc::StatusPaused, "", ipc::ComponentProxy);
  } else {
    RunHealthCheck(ctx);
  }
}

void Runner::HandleSaveLogs(const base::Context& ctx, const ipctransport::Message& m) {
  ipc::SaveLogsConfiguration cfg;
  if (auto st = ipc::DecodeJSON(m.data, cfg); !st) {
    logging::Error("Unable to decode save logs config", {st.error()});
    return;
  }
  LogsRequester who;
  // Root is never named as the archive's or the log folder's user. An unreadable active uid also
  // gives no user.
  who.archive_user = NonRoot(m.peer_uid);
  who.log_location_user = NonRoot(ParseUID(ActiveUser().uid));
  const bool upload = cfg.upload_logs;
  const bool show = cfg.show_notification;
  auto path = SaveLogs(ctx, cfg, who);
  if (!path) {
    (void)NeedsReauth(ctx, &path.error());
    logging::Error("Unable to save logs", {path.error()});
    return;
  }
  // A null tray pointer means no popup is sent; the save or upload itself still counts.
  auto tray = systray_server_;
  if (upload) {
    logging::Info("Successfully uploaded logs");
    if (show && tray) {
      if (auto st = ipc::SendPopupMessage(ctx, *tray, "info", "Successfully sent logs to Brantle AI Security. Thank you!");
          !st) {
        logging::Error("Unable to send upload logs popup message", {st.error()});
      }
    }
    return;
  }
  logging::Info("Saved logs", {{"filepath", *path}});
  if (show && tray) {
    if (auto st = ipc::SendPopupMessage(ctx, *tray, "info", fmt::format("Successfully saved logs to {}.", *path)); !st) {
      logging::Error("Unable to send saved logs popup message", {st.error()});
    }
  }
}

// Handles every message type except the four restart types. Each handler runs with the root
// context.
void Runner::Dispatch(RunState& rs, const ipctransport::Message& m) {
  const base::Context& ctx = rs.root;
  switch (m.msg_type) {
    case ipc::MsgTransportEvent:
      // A newly connected tray is given any upgrade question that is still held for it.
      if (m.status == "Connected") DeliverHeldUpgradeQuestion(ctx, *rs.tray);
      return;
    // Type 0 is dropped without a log line.
    case 0:
      return;
    case ipc::MsgStatus:
      SendStatus(ctx, m.data);
      return;
    case ipc::MsgSigningCertResult:
      logging::Info("Signing cert installed", {{"message", m.data}});
      wait_for_signing_cert_->Set(m.data);
      return;
    case ipc::MsgExtensionSetup: {
      logging::Info("Network extension setup reported", {{"message", m.data}});
      auto pauser = Pauser();
      // While the switch is paused the setup report leaves the status alone, so Paused stays
      // shown.
      if (!(pauser && pauser->Get())) SetStatus(ctx, ipc::StatusExtensionSetup, m.data, ipc::ComponentProxy);
      // The report is delivered to its waiter even while paused.
      wait_for_enforcement_message_->Set(m.data);
      if (m.data == kExtensionSetupSuccess) RunHealthCheck(ctx);
      return;
    }
    case ipc::MsgLoginToken:
      HandleLoginToken(m);
      return;
    case ipc::MsgUpgradeConfirmation: {
      bool answer = false;
      try {
        // The payload must be a JSON boolean such as "true". "1" or text throws and is logged, and
        // nothing is forwarded.
        answer = nlohmann::json::parse(m.data).get<bool>();
      } catch (const std::exception& e) {
        logging::Error("Unable to unmarshal user response", {{"data", m.data}, base::MakeError(e.what())});
        return;
      }
      auto helper = helper_server_;
      // The raw payload is forwarded unchanged. A missing helper channel is reported as a failed
      // send.
      base::Status st = helper ? helper->WriteWithCtx(ctx, ipc::MsgUpgradeConfirmation, m.data)
                               : base::Fail("helper channel is not started");
      if (!st) {
        logging::Error("Unable to send upgrade confirmation response", {st.error()});
      } else {
        logging::Info("Sent user upgrade response back", {{"shouldUpgrade", answer}});
      }
      return;
    }
    case ipc::MsgHealthCheck:
      logging::Debug("Health Check Started");
      RunHealthCheck(ctx);
      logging::Debug("Health Check Completed");
      return;
    case ipc::MsgSaveLogs:
      // The context and the message are copied into the task, because it runs after this call
      // returns.
      StartLongTask([this, ctx, m] { HandleSaveLogs(ctx, m); }, "save-logs");
      return;
    case ipc::MsgCheckForUpdates: {
      auto helper = helper_server_;
      // The request is forwarded only to a connected helper. Otherwise a warning is logged and the
      // tray gets a warning popup.
      if (helper && helper->Connected()) {
        if (auto st = helper->WriteWithCtx(ctx, ipc::MsgCheckForUpdates, ""); !st) {
          logging::Error("Unable to send check for updates request", {st.error()});
        }
        return;
      }
      logging::Warn("Helper server is not connected. Ignoring check for updates request",
                    {{"status", EndpointState(helper.get())}});
      if (auto st = ipc::SendPopupMessage(ctx, *rs.tray, "warning",
                                          "Unable to check for updates: unable to contact the Corvane Helper.");
          !st) {
        logging::Error("Unable to send popup message", {st.error()});
      }
      return;
    }
    case ipc::MsgRunCommand: {
      auto rc = cmd::DecodeRunCommand(m.data);
      if (!rc) {
        logging::Error("Unable to decode run command results", {rc.error()});
        return;
      }
      // The decoded results go to whatever waits on WaitForRunCommand.
      shared_command_chan_.WaitForRunCommand.Set(std::move(*rc));
      return;
    }
    case ipc::MsgTogglePause:
      HandleTogglePause(ctx);
      return;
    case ipc::MsgForcedPauseCheck:
      HandleForcedPauseCheck(ctx);
      return;
    case ipc::MsgRenewedToken:
      HandleRenewedToken(ctx, m);
      return;
    case ipc::MsgExtensionDisconnects:
      // An unreadable count is recorded as 0. When Record returns true, for example after "3" in
      // the test, the status asks for a reload.
      if (DriverFailures().Record(clock_.Now(), ParseCount(m.data))) {
        SetStatus(ctx, ipc::StatusReloadRequired, "", ipc::ComponentProxy);
      }
      return;
    case ipc::MsgShutdown:
      if (settings_.service_mode) {
        logging::Warn("Ignoring shutdown ipc command in service mode");
        return;
      }
      {
        // The session is cancelled under rs.mu, the lock Restart uses to replace it. Then the
        // services are cancelled, which ends the daemon's run with success.
        std::lock_guard lock(rs.mu);
        rs.session_cancel();
      }
      rs.services_cancel();
      return;
    default:
      logging::Error("Unknown message type", {{"type", m.msg_type}});
      return;
  }
}

}  // namespace corvane::daemon::runner
