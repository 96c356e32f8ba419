// The user-facing half of the session: bringing up the status item, what each click sends to
// the daemon, the quit, reload and reinitialisation flows, and log archive requests.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/select.h"
#include "clients/internal/systray/tray/tray.h"
#include "internal/config/config.h"
#include "internal/logging/log.h"
#include "internal/modes/modes.h"
#include "internal/xdg/xdg.h"

namespace corvane::clients::tray {

using namespace std::chrono_literals;

// Fills in whichever of opts.dialogs and opts.native the caller left empty; a preset value is kept
// as it is. The status item is headless only when no session bus is reachable and no native
// factory was given. That is decided first because the dialog branch needs it to know whether to
// open the pipe.
void ChooseDesktop(Options& opts) {
  const bool headless_item = !corvane::tray::SessionBusAvailable() && !opts.native;
  // Standard input has one reader. With headless dialogs it is theirs (questions may come before
  // any menu), and the lines that answer no dialog go on to the headless item through a pipe,
  // which keeps them until the item runs.
  int item_input = STDIN_FILENO;
  // A desktop counts as present only when DISPLAY or WAYLAND_DISPLAY is set and non-empty. For
  // example, DISPLAY="" with no WAYLAND_DISPLAY gives headless dialogs even when zenity is
  // installed. Zenity is also passed over when /usr/bin/zenity is not executable.
  if (!opts.dialogs) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool desktop = (display && *display) || (wayland && *wayland);
    if (desktop && ::access("/usr/bin/zenity", X_OK) == 0) {
      opts.dialogs = dialogs::NewZenity();
    } else {
      // Headless dialogs block for answers on standard input, so they must own that descriptor.
      dialogs::HeadlessOptions h{.wait_for_answers = true, .input_fd = STDIN_FILENO};
      int fds[2];
      // The pipe is opened only for a headless item. If pipe2 fails, item_input stays
      // STDIN_FILENO, no unanswered hook is set, and the dialogs and the item both read standard
      // input.
      if (headless_item && ::pipe2(fds, O_CLOEXEC) == 0) {
        // A full pipe drops commands rather than holding up the dialogs' answers.
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        item_input = fds[0];
        // The lambda keeps the write end and appends a newline to each unanswered line, so the
        // item reads whole commands. The result of write is discarded.
        h.unanswered = [to_item = fds[1]](std::string_view line) {
          std::string l = std::string(line) + "\n";
          (void)!::write(to_item, l.data(), l.size());
        };
      }
      // The dialogs are created here only when the caller gave none, so a caller-supplied dialog
      // set never has its input redirected.
      opts.dialogs = std::make_shared<dialogs::Headless>(dialogs::StdoutLines(), std::vector<std::string>{}, h);
    }
  }
  // A factory is stored rather than an item; CreateTray calls opts_.native() when it builds the
  // bar.
  if (!opts.native) {
    if (!headless_item) {
      opts.native = [] {
        // Symbolic icons go to the user's own icon folder, where the panel finds them by name.
        corvane::tray::StatusNotifierOptions sni;
        // icon_dir is set only when the user icon folder can be found; otherwise the status
        // notifier keeps its default options.
        if (auto dir = popups::UserIconDir()) sni.icon_dir = *dir;
        return corvane::tray::NewStatusNotifier(std::move(sni));
      };
    } else {
      // Without a desktop the menu is printed and clicked from standard input ("menu", "click
      // <title>"): otherwise nobody could see the status or quit.
      opts.native = [item_input]() -> std::unique_ptr<corvane::tray::Native> {
        return corvane::tray::NewHeadless({.output = dialogs::StdoutLines(), .input_fd = item_input});
      };
    }
  }
}

// ---- GUI start ----

void Systray::StartGUI(const base::Context& ctx, bool request_health_check) {
  {
    // Two tasks may ask at once; the second finds the GUI there and has nothing to wait for.
    std::lock_guard lock(gui_mu_);
    // gui_mu_ is held across the whole handshake, so a concurrent caller waits here until the
    // first one's GUI is built, and then returns at GUIExists.
    if (GUIExists()) return;
    // The Send asks for the tray to be created, and the Recv waits for MenuBuilder's
    // "systray-built" reply. If ctx is cancelled at either step, the call returns without a health
    // check.
    if (!create_gui_.Send(ctx, std::monostate{})) return;
    if (!create_gui_.Recv(ctx)) return;
  }
  if (!request_health_check) return;
  // The wait starts now, not when the task gets to run.
  auto wait = std::make_shared<base::Timer>(*clock_, 2s);
  Go(
      [this, ctx, wait] {
        // Index 1 is ctx cancellation. The timer is stopped on both paths so it does not fire
        // later into nothing.
        std::size_t which = base::Select(base::RecvCase(wait->C()), base::DoneCase(ctx));
        wait->Stop();
        if (which == 1) return;
        {
          // The request time is stored before the message goes out. ShowInfo then treats only a
          // health check whose last_run is later than this moment as fresh.
          std::lock_guard lock(state_mu_);
          last_health_check_request_time_ = clock_->Now();
        }
        if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgHealthCheck, ""); !r) {
          logging::Error("Unable to send run health check message for GUI startup", {r.error()});
        }
      },
      "systray-guihc");
}

void Systray::CreateTray(const base::Context& ctx) {
  // ready is notified by MenuBuilder as its first step. The watchdog's Select returns 0 for ready,
  // 1 for cancellation and 2 for the 3 s limit, and only 2 ends the process with exit code 1.
  auto ready = std::make_shared<base::Signal>();
  auto limit = std::make_shared<base::Timer>(*clock_, 3s);
  // A status item that does not appear in time means no desktop will show it: give up.
  Go(
      [this, ctx, ready, limit] {
        std::size_t which = base::Select(base::RecvCase(ready->C()), base::DoneCase(ctx), base::RecvCase(limit->C()));
        limit->Stop();
        if (which == 2) {
          logging::Error("Unable to show systray");
          opts_.exit(1);
        }
      },
      "systray-watchdog");
  // The factory chosen in ChooseDesktop is called here, on the thread that runs the bar.
  bar_ = std::make_unique<statusbar::Bar>(opts_.native());
  // MenuBuilder is the first callback and the second is a no-op. If Run reports an error, the
  // process also exits with code 1, independently of the watchdog.
  auto r = bar_->Run([this, ctx, ready] { MenuBuilder(ctx, *ready); }, [] {});
  if (!r) {
    logging::Error("Unable to show systray", {r.error()});
    opts_.exit(1);
  }
}

void Systray::MenuBuilder(const base::Context& ctx, base::Signal& ready) {
  // The watchdog is released before the menu is built, so a slow BuildMenu does not count against
  // the 3 s limit.
  ready.Notify();
  BuildMenu();
  tray_status_ = kStatusInProgress;
  // Taken by the StartGUI that asked for the menu; the GUI loop does not wait for that.
  Go([this, ctx] { create_gui_.Send(ctx, std::monostate{}); }, "systray-built");
  logging::Info("Systray Initialized");
  // done ends the loop because a break inside the switch only leaves the switch. An op value it
  // does not know ends the session in the same way as quit.
  for (bool done = false; !done;) {
    // The select returns 0 when ctx is done, which leaves without calling Reload and goes straight
    // to bar_->Quit.
    if (base::Select(base::DoneCase(ctx), base::RecvCase(user_operation_.Notify())) == 0) break;
    auto [op, ok] = user_operation_.Get();
    // Get reports ok=false when woken with no value stored. That wakeup is logged and skipped, and
    // the loop keeps running.
    if (!ok) {
      logging::Error("Received user operation notification with no value");
      continue;
    }
    switch (op) {
      case kOpQuit:
        logging::Debug("User clicked quit");
        done = true;
        break;
      // Reinitialize and reload both end in Reload(). Only the log line differs; the token and
      // state reset is done earlier by Reinitialize.
      case kOpReinitialize:
        logging::Info("Reinitializing corvane");
        Reload();
        break;
      case kOpReload:
        logging::Info("Reloading corvane");
        Reload();
        break;
      default:
        done = true;
        break;
    }
  }
  logging::Info("Quitting systray");
  bar_->Quit();
}

// ---- the button loop ----

void Systray::ButtonLoop(base::Context ctx) {
  // The menu items are created by BuildMenu on the GUI thread. The loop polls once a second until
  // quit_ is set, and returns if ctx is cancelled while waiting.
  while (!GUIExists()) {
    if (!base::Sleep(ctx, 1s, *clock_)) {
      logging::Debug("Closing button loop due to context cancellation");
      return;
    }
  }
  // This acquire pairs with the release store at the end of BuildMenu, so every item pointer read
  // below is already set.
  statusbar::MenuItem* quit = quit_.load(std::memory_order_acquire);
  for (;;) {
    // The Select index of each case fixes the switch labels: 0 cancel, 1 quit, 2 organization, 3
    // platform, 4 reinit, 5 reload, 6 pause, 7 updates, 8 upload, 9 save, 10 information, 11
    // status. Clicks are handled one at a time, so the sleeps inside a case delay the next click.
    std::size_t which = base::Select(
        base::DoneCase(ctx), base::RecvCase(quit->ClickedCh()), base::RecvCase(dev_change_organization_->ClickedCh()),
        base::RecvCase(dev_change_api_->ClickedCh()), base::RecvCase(reinit_->ClickedCh()),
        base::RecvCase(reload_->ClickedCh()), base::RecvCase(pause_->ClickedCh()),
        base::RecvCase(check_for_updates_->ClickedCh()), base::RecvCase(upload_logs_->ClickedCh()),
        base::RecvCase(save_logs_->ClickedCh()), base::RecvCase(information_->ClickedCh()),
        base::RecvCase(status_->ClickedCh()));
    switch (which) {
      case 0:
        logging::Debug("Closing button loop due to context cancellation");
        return;
      case 1:  // Quit
        logging::Info("Systray quit requested");
        // A connected quit first asks the daemon to shut down and gives it 300 ms. If that send
        // fails, the break keeps the loop and the session running, so the user can try again.
        if (Connected()) {
          if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgShutdown, ""); !r) {
            logging::Error("Unable to send IPC shutdown on quit", {r.error()});
            break;
          }
          base::Sleep(ctx, 300ms, *clock_);
          logging::Info("Sent IPC shutdown");
        }
        // With no daemon connection, quit skips the IPC and ends the session and tray at once.
        CancelSession();
        PostQuit();
        return;
      case 2:
        ChangeSetting(ctx, true);
        break;
      case 3:
        ChangeSetting(ctx, false);
        break;
      case 4: {  // Reinit
        auto yes = popups_->ShowQuestionPopup(
            "This will remove stored authentication tokens. Are you sure you want to reinitialize?");
        // An error from the popup is only logged. A "no" answer sends nothing and leaves the token
        // in place.
        if (!yes) {
          logging::Error("Unable to show reinit popup", {yes.error()});
        } else if (*yes) {
          logging::Info("Reinitialize manually requested");
          Reinitialize(ctx);
        }
        break;
      }
      case 5:
        SendReload(ctx);
        break;
      case 6:  // Pause or Resume
        logging::Debug("Systray pause requested");
        // The sleeps of 0.3 s and 1 s hold the loop after a pause or resume before it takes the
        // next click.
        if (!Connected()) {
          logging::Warn("Client is not connected. Ignoring pause request", {{"status", ipc_->Status()}});
        } else if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgTogglePause, ""); !r) {
          logging::Error("Unable to send IPC pause", {r.error()});
        } else {
          base::Sleep(ctx, 300ms, *clock_);
          logging::Info("Sent IPC pause");
          base::Sleep(ctx, 1s, *clock_);
        }
        break;
      case 7:
        logging::Debug("Systray check for updates requested");
        if (!Connected()) {
          logging::Warn("Client is not connected. Ignoring check for updates request", {{"status", ipc_->Status()}});
        } else if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgCheckForUpdates, ""); !r) {
          logging::Error("Unable to send check for updates request", {r.error()});
        }
        break;
      case 8: {  // Upload logs
        logging::Debug("Systray upload logs requested");
        if (!Connected()) {
          logging::Warn("Client is not connected. Ignoring upload logs request", {{"status", ipc_->Status()}});
          break;
        }
        // Upload asks for confirmation first; a cancelled or failed popup sends nothing.
        auto yes = popups_->ShowQuestionPopup("This will upload logs to Brantle AI Security. Confirm to proceed.");
        if (!yes) {
          logging::Error("Unable to show upload logs popup", {yes.error()});
        } else if (!*yes) {
          logging::Debug("Upload logs dialog canceled");
        } else {
          // The archive goes in the folder of the ".systray" log file, named
          // corvane_logs_<timestamp>.tar.gz after ArchiveTimestamp of the current clock time. It
          // is requested with upload and notification both on.
          std::string dir = std::filesystem::path(xdg::LogFile(".systray")).parent_path().string();
          std::string path =
              (std::filesystem::path(dir) / fmt::format("corvane_logs_{}.tar.gz", popups::ArchiveTimestamp(clock_->Now())))
                  .string();
          if (auto r = CreateLogArchive(ctx, path, true, true); !r) {
            logging::Error("Unable to create and upload log archive", {r.error()});
          }
        }
        break;
      }
      case 9: {  // Save logs
        logging::Debug("Systray save logs requested");
        if (!Connected()) {
          logging::Warn("Client is not connected. Ignoring save logs request", {{"status", ipc_->Status()}});
          break;
        }
        // An empty path from the save dialog means the user cancelled. A chosen path is archived
        // with notification on but not uploaded.
        auto path = popups_->ShowSaveDialog();
        if (!path) {
          logging::Error("Unable to show save dialog", {path.error()});
        } else if (path->empty()) {
          logging::Debug("Save dialog canceled");
        } else if (auto r = CreateLogArchive(ctx, *path, false, true); !r) {
          logging::Error("Unable to create log archive", {r.error()});
        }
        break;
      }
      case 10:  // Information
        logging::Debug("Systray info requested");
        // When connected, a fresh health check is requested first so the window can show current
        // data. A failed send skips the window altogether. When not connected, the window still
        // opens, without new data.
        if (Connected()) {
          {
            std::lock_guard lock(state_mu_);
            last_health_check_request_time_ = clock_->Now();
          }
          if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgHealthCheck, ""); !r) {
            logging::Error("Unable to send run health check message for information", {r.error()});
            break;
          }
        } else {
          logging::Warn("Client is not connected. Skipping run healthcheck request", {{"status", ipc_->Status()}});
        }
        ViewInfo(ctx);
        break;
      case 11:  // the status line
        logging::Debug("Systray status requested");
        if (!Connected()) {
          logging::Warn("Client is not connected. Ignoring status request", {{"status", ipc_->Status()}});
        } else if (auto r = ipc_->SendStatus(ctx, ""); !r) {
          logging::Error("Unable to send IPC status", {r.error()});
        }
        break;
      default:
        break;
    }
  }
}

void Systray::ChangeSetting(const base::Context& ctx, bool organization) {
  // Both settings share one flow; only the seven messages differ, and the bool picks which table
  // is used.
  struct Texts {
    const char *requested, *prompt, *show, *canceled, *encode, *send, *not_connected;
  };
  static const Texts kOrg{"Systray change organization requested", "Please specify the organization",
                          "Unable to show change organization popup", "Change organization dialog canceled",
                          "Unable to encode change organization request", "Unable to send change organization request",
                          "Client is not connected. Ignoring change organization request"};
  static const Texts kAPI{"Systray change API requested", "Please specify the platform's API URL",
                          "Unable to show change API popup", "Change API dialog canceled",
                          "Unable to encode change API request", "Unable to send change API request",
                          "Client is not connected. Ignoring change API request"};
  const Texts& t = organization ? kOrg : kAPI;
  logging::Debug(t.requested);
  if (!Connected()) {
    logging::Warn(t.not_connected, {{"status", ipc_->Status()}});
    return;
  }
  std::string example = organization ? opts_.example_organization : opts_.example_api;
  // The prompt shows the example in parentheses. For example, prompt "Please specify the
  // organization" with example "acme/production" reads "Please specify the organization
  // (acme/production).".
  auto text = popups_->ShowTextEntry(fmt::format("{} ({}).", t.prompt, example));
  if (!text) {
    logging::Error(t.show, {text.error()});
    return;
  }
  // An empty entry is treated the same as a cancelled dialog, so a setting cannot be changed to an
  // empty value.
  if (text->empty()) {
    logging::Debug(t.canceled);
    return;
  }
  // Only the chosen field is filled, so the encoded payload carries just that one, as in
  // {"organization":"acme/staging"}.
  ipc::RunnerConfiguration rc;
  if (organization) {
    rc.organization = *text;
  } else {
    rc.api = *text;
  }
  auto payload = ipc::EncodeJSON(rc);
  if (!payload) {
    logging::Error(t.encode, {payload.error()});
    return;
  }
  if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgRunnerConfiguration, *payload); !r) {
    logging::Error(t.send, {r.error()});
  }
}

// ---- reload, reinitialisation and quit ----

void Systray::PostUserOperation(int op) { user_operation_.Set(op); }

// The status text is set before the component lines are cleared. Both steps do nothing when no GUI
// exists.
void Systray::PostQuit() {
  SetTrayStatus("Shutting Down", kStatusInProgress);
  ClearStatuses();
  // Without a GUI, no MenuBuilder loop exists to take the operation, so the process exits with
  // code 0 here.
  if (!GUIExists()) {
    opts_.exit(0);
    return;
  }
  PostUserOperation(kOpQuit);
}

void Systray::PostRestart() {
  SetTrayStatus("Reloading Agent", kStatusInProgress);
  ClearStatuses();
  // Without a GUI only the status calls run, and both of them do nothing.
  if (GUIExists()) PostUserOperation(kOpReload);
}

void Systray::PostReinitialize() {
  SetTrayStatus("Reinitializing Agent", kStatusInProgress);
  ClearStatuses();
  if (GUIExists()) PostUserOperation(kOpReinitialize);
}

void Systray::SendReload(const base::Context& ctx) {
  logging::Debug("Systray reload requested");
  if (!Connected()) {
    logging::Warn("Client is not connected. Ignoring reload request", {{"status", ipc_->Status()}});
    return;
  }
  if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgReload, ""); !r) {
    logging::Error("Unable to send IPC reload", {r.error()});
    return;
  }
  // The order is: send reload, wait 300 ms, show "Reloading Agent" and clear the lines, then after
  // 1 s ask for the full status so the cleared lines are drawn again. A failed send returns before
  // any of this.
  base::Sleep(ctx, 300ms, *clock_);
  logging::Info("Sent IPC reload");
  PostRestart();
  base::Sleep(ctx, 1s, *clock_);
  SendFullStatus(ctx);
}

void Systray::Reinitialize(const base::Context& ctx) {
  logging::Debug("Systray reinitialize requested");
  if (!Connected()) {
    logging::Warn("Client is not connected. Ignoring reinitialize request", {{"status", ipc_->Status()}});
    return;
  }
  // A config is needed because the stored token is keyed by its API address.
  auto cfg = GetConfig();
  if (!cfg) {
    logging::Warn("Skipping reinitialize due to no config set");
    return;
  }
  // A failed token removal is logged but does not stop the daemon from being reinitialised.
  if (auto r = config::RemoveToken(cfg->api, user_uid_); !r) logging::Error("Unable to remove token", {r.error()});
  // If this send fails, the local state below is left as it was, even though the token may already
  // be gone.
  if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgReinit, ""); !r) {
    logging::Error("Unable to send IPC reinitialize message", {r.error()});
    return;
  }
  // Back to discovery with no token: the PAC and proxy lines are hidden and the session counts as
  // not established.
  SetUserMode(std::string(modes::RunningModeDiscovery));
  SetTokenString("");
  if (GUIExists()) {
    status_pac_->Hide();
    status_proxy_->Hide();
  }
  established_session_ = false;
  {
    std::lock_guard lock(session_mu_);
    // Any running token work is cancelled under session_mu_, and the token worker then forgets its
    // issuer, so the next session starts from scratch.
    if (token_cancel_) token_cancel_();
  }
  token_work_->ForgetIssuer();
  base::Sleep(ctx, 300ms, *clock_);
  logging::Info("Sent IPC reinitialize");
  PostReinitialize();
  base::Sleep(ctx, 1s, *clock_);
}

// The archive itself is made by the daemon. This method only encodes the path and the two flags
// and sends them. Encode and send errors are returned wrapped, not logged.
base::Status Systray::CreateLogArchive(const base::Context& ctx, const std::string& path, bool upload, bool notify) {
  ipc::SaveLogsConfiguration c;
  c.archive_file_path = path;
  c.show_notification = notify;
  c.upload_logs = upload;
  auto payload = ipc::EncodeJSON(c);
  if (!payload) return base::Fail(base::Errorf("unable to encode save log config: {}", payload.error()));
  if (auto r = ipc_->WriteWithCtx(ctx, ipc::MsgSaveLogs, *payload); !r) {
    return base::Fail(base::Errorf("unable to send save logs request: {}", r.error()));
  }
  return base::Ok();
}

// ---- the entry ----

void RunSession(const base::Context& ctx, Options opts) {
  auto s = Systray::New(ctx, std::move(opts));
  // Waits for the first GUI request or for cancellation; Select returns 0 for the request. The
  // tray is then built on this thread, and nothing is built if ctx ends first.
  if (base::Select(base::RecvCase(s->StartGUIChannel()), base::DoneCase(ctx)) == 0) s->CreateTray(ctx);
}

}  // namespace corvane::clients::tray
