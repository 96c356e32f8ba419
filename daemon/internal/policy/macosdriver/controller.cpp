/*
 * Sends the extension configuration to the menu-bar client over IPC and interprets the client's
 * answers, with up to three counted tries. Configure stamps the document with the agent's own
 * executable paths from ComputeSelfIdentities and resets the shared notifier. It then asks and
 * waits on the notifier, an answer timer and the context. While the systray is disconnected it
 * also polls a short check timer and asks as soon as the client is back. Setup answers other than
 * success become SetupError payloads, recoverable with AsSetupError, and Stop removes the saved
 * file and sends the template without waiting.
 */
#include "daemon/internal/policy/macosdriver/controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/select.h"
#include "internal/logging/log.h"
#include "internal/xdg/xdg.h"

namespace corvane::daemon::policy::macosdriver {

namespace {

constexpr const char* kSavedConfigName = "corvane.extension.config.json";
constexpr int kMaxTries = 3;

namespace fs = std::filesystem;

// A folder only root can change: owned by root, not writable by group or others.
bool RootOwnedFolder(const fs::path& dir) {
  // stat follows symlinks, so a link to a directory is judged by its target.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

base::Error MakeSetupError(std::string message) {
  SetupError e{std::move(message)};
  // The message is read before e is moved into the payload.
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

const SetupError* AsSetupError(const base::Error& err) { return base::As<SetupError>(err); }

const base::Error& ErrNoAnswer() {
  // A single static instance, so timeouts wrapped with Errorf stay recognisable to base::Is
  // against this error.
  static const base::Error e = base::Error::New("no answer from the systray to the network extension setup request");
  return e;
}

SelfIdentities ComputeSelfIdentities(const std::string& executable) {
  SelfIdentities ids;
  std::string exe = executable;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec || exe.empty()) {
      logging::Error("Unable to resolve our own executable path for extension self-bypass");
      return ids;
    }
  }
  std::error_code ec;
  // Resolving symlinks gives the real path of our program; on failure the unresolved path is used
  // instead.
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) {
    logging::Warn("Unable to resolve symlinks in our own executable path for extension self-bypass",
                  {base::MakeError(ec.message())});
    resolved = exe;
  }
  fs::path dir = resolved.parent_path();
  // An unsafe folder refuses every identity, not only the running executable's.
  if (!RootOwnedFolder(dir)) {
    logging::Warn("Our executable lies in a folder that others may write to; no self identities for the extension",
                  {{"folder", dir.string()}});
    return ids;
  }
  ids.paths.push_back(resolved.string());
  for (const char* sibling : {"corvane", "corvaneh"}) {
    // canonical fails for a missing sibling, which is then skipped, and clears ec on success; the
    // comparison keeps the running executable from being listed twice when it is itself one of the
    // siblings.
    fs::path p = fs::canonical(dir / sibling, ec);
    if (!ec && p != resolved) ids.paths.push_back(p.string());
  }
  return ids;
}

// opts_ is declared before clock_, so clock_ reads opts_.clock after opts has been moved in.
Controller::Controller(std::shared_ptr<ipc::Endpoint> systray, std::shared_ptr<ipc::Notifier<std::string>> wait,
                       ControllerOptions opts)
    : systray_(std::move(systray)),
      wait_(std::move(wait)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()) {
  if (opts_.saved_config.empty()) opts_.saved_config = (fs::path(xdg::DataDir()) / kSavedConfigName).string();
}

base::Status Controller::Ask(const base::Context& ctx, const std::string& doc) {
  // A missing or disconnected systray is not an error: Configure still waits, and its polling
  // sends the request once the systray returns.
  if (!systray_ || !systray_->Connected()) {
    logging::Debug("Systray is not connected. Skipping network extension request");
    return base::Ok();
  }
  return systray_->WriteWithCtx(ctx, ipc::MsgExtensionSetup, doc);
}

base::Status Controller::Configure(const base::Context& ctx, Config cfg) {
  SelfIdentities self = ComputeSelfIdentities(opts_.executable);
  cfg.SelfSigningIDs = self.signing_ids;
  cfg.SelfExecutablePaths = self.paths;
  std::string doc = cfg.ToJSON();
  std::vector<std::string> ports;
  if (cfg.Ports) {
    for (auto p : *cfg.Ports) ports.push_back(std::to_string(p));
  }
  logging::Info("Requesting network extension setup", {{"shimPort", static_cast<int64_t>(cfg.ShimPort)},
                                                        {"ports", ports},
                                                        {"selfPaths", cfg.SelfExecutablePaths},
                                                        {"excludedProcessNames", cfg.ExcludedProcessNames}});
  // Clears any answer left from an earlier request, so only answers to this one are read.
  wait_->Reset();
  int tries = 0;
  base::Error last = ErrNoAnswer();
  while (tries < kMaxTries) {
    // Sampled before asking, so a request skipped for lack of a systray is sent by the polling
    // loop below.
    bool asked = systray_ && systray_->Connected();
    if (auto s = Ask(ctx, doc); !s) {
      logging::Warn("Unable to ask the systray to configure the network extension", {s.error()});
    }
    std::size_t which;
    {
      // One answer timer per try, not restarted when the systray reconnects, so a late connection
      // leaves less time for the answer.
      base::Timer timer(clock_, opts_.answer_timeout);
      for (;;) {
        if (asked) {
          // Indices follow the argument order: 0 is an answer, 1 the answer timeout, 2
          // cancellation, and in the polling call 3 is the systray check.
          which = base::Select(base::RecvCase(wait_->Notify()), base::RecvCase(timer.C()), base::DoneCase(ctx));
          break;
        }
        // A request the systray was not there to take would otherwise be lost until the answer
        // timeout: it goes out as soon as the systray is connected again.
        base::Timer check(clock_, opts_.systray_check);
        // A fresh check timer on each pass; only its firing keeps the loop going.
        which = base::Select(base::RecvCase(wait_->Notify()), base::RecvCase(timer.C()), base::DoneCase(ctx),
                             base::RecvCase(check.C()));
        if (which != 3) break;
        if (systray_ && systray_->Connected()) {
          asked = true;
          if (auto s = Ask(ctx, doc); !s) {
            logging::Warn("Unable to ask the systray to configure the network extension", {s.error()});
          }
        }
      }
    }
    // Cancellation ends Configure at once, whatever tries remain.
    if (which == 2) return base::Fail(*ctx.Err());
    if (which == 1) {
      last = base::Errorf("{}: timed out", ErrNoAnswer());
      ++tries;
      continue;
    }
    auto [text, ok] = wait_->Get();
    if (!ok) {
      last = base::Errorf("{}: notification had no message", ErrNoAnswer());
      logging::Warn("Received notification with no message. Will retry...");
      ++tries;
      continue;
    }
    if (text == kSetupSuccess) {
      logging::Info("Network extension configured", {{"shimPort", static_cast<int64_t>(cfg.ShimPort)}});
      return base::Ok();
    }
    // Teardown acknowledgements use no try; going back to the top sends the request again.
    if (text == kStopSuccess || text == kStopFailure) {
      logging::Debug("Ignoring a network extension teardown acknowledgement", {{"message", text}});
      continue;
    }
    if (text == kSetupPendingApproval) {
      logging::Info("Network extension is waiting for approval in System Settings");
      last = MakeSetupError(text);
      // Waiting for approval uses no try either: after the pause the request is sent again, and a
      // cancelled context ends the pause with its error.
      if (auto s = base::Sleep(ctx, opts_.approval_pause, clock_); !s) return s;
      continue;
    }
    // Unsupported is final and is not retried.
    if (text == kSetupUnsupported) return base::Fail(MakeSetupError(text));
    // Failure and any other text use a try, and the last one becomes the returned error.
    last = MakeSetupError(text);
    ++tries;
  }
  logging::Warn("Giving up on the network extension", {last});
  return base::Fail(last);
}

base::Status Controller::Stop(const base::Context& ctx) {
  std::error_code ec;
  // A missing file is not an error; any other failure is logged, and the teardown document is sent
  // anyway.
  if (!fs::remove(opts_.saved_config, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    logging::Error("Unable to remove the network extension's saved config", {base::MakeError(ec.message())});
  }
  return Ask(ctx, TemplateConfig().ToJSON());
}

}  // namespace corvane::daemon::policy::macosdriver
