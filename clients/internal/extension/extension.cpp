/*
 * Drives the network extension through a control library that is looked up beside the executable
 * and bound on first use. Setup turns a JSON request into one of the setup or stop result texts. A
 * request with no shimport, or one that is null or zero, stops the extension. Any other request
 * reads the status, then submits an activation (throttled by activation_throttle), a one-time
 * replacement, or a configuration. HandleSetup wraps Setup, reports the answer over IPC, and on
 * success starts one watcher task that polls the disconnect count and sends each increase.
 * lib_mu_, activation_mu_, handshake_mu_ and watch_mu_ each guard their own part of this state.
 */
#include "clients/internal/extension/extension.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/select.h"
#include "internal/logging/log.h"

namespace corvane::clients::extension {

namespace fs = std::filesystem;

// One shared error value, so Setup and StopExtension can use base::Is to tell a missing library
// apart from other failures.
const base::Error& ErrLibrary() {
  static const base::Error e = base::Error::New("network extension control library not loaded");
  return e;
}

// Only the four status constants have names; any other value, including a negative one, reads as
// "unknown".
std::string_view StatusText(int32_t status) {
  switch (status) {
    case kNotInstalled:
      return "not-installed";
    case kPendingApproval:
      return "pending-approval";
    case kActivated:
      return "activated";
    case kRunning:
      return "running";
    default:
      return "unknown";
  }
}

// An empty executable means the running program's path from /proc/self/exe. Two places are tried
// in order: a lib directory beside the executable's directory, then the executable's own
// directory. For /opt/c/bin/app that is /opt/c/lib/<name>, then /opt/c/bin/<name>, and the first
// that exists wins.
base::Result<std::string> DylibPath(std::string executable) {
  if (executable.empty()) {
    std::error_code ec;
    executable = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec || executable.empty()) {
      return base::Fail(base::Errorf("unable to get executable path: {}", base::MakeError("cannot find executable path")));
    }
  }
  // Without this, "./app" run in /home/u/bin would give the directory /home/u/bin/. whose parent
  // is /home/u/bin itself. The first search place would then be /home/u/bin/lib instead of
  // /home/u/lib.
  if (executable.starts_with("./")) executable.erase(0, 2);
  fs::path exe(executable);
  if (exe.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return base::Fail(base::Errorf("unable to get executable path: {}", base::MakeError(ec.message())));
    exe = cwd / exe;
  }
  fs::path dir = exe.parent_path();
  // stat only checks that something exists at the path; whether it can be opened is found out
  // later by dlopen.
  for (const fs::path& candidate : {dir.parent_path() / "lib" / kLibraryName, dir / kLibraryName}) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0) return candidate.string();
  }
  return base::Fail(base::Errorf("{}: unable to locate '{}' near '{}'", ErrLibrary(), kLibraryName, dir.string()));
}

bool IsStopRequest(std::string_view doc) {
  // Read as the daemon's JSON decoder would: key names match without regard to case and a later
  // key wins; null counts as absent.
  auto j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // Stays null when no key matches, which counts as a stop request.
  const nlohmann::json* port = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == 8 && ::strncasecmp(k.c_str(), "shimport", 8) == 0) port = &it.value();
  }
  if (port == nullptr || port->is_null()) return true;
  // Zero stops and any other non-negative integer is a port: {"shimport":0} stops, while
  // {"ShimPort":8443} does not.
  if (port->is_number_unsigned()) {
    auto v = port->get<uint64_t>();
    return v == 0;
  }
  if (port->is_number_integer()) return false;  // negative: not a port
  return false;                                  // a fraction, text, list ...: not a stop
}

Controller::Controller(Options opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : base::SystemClock()) {}

// The watcher task captures this, so it is cancelled and joined before the controller goes away.
Controller::~Controller() { StopWatch(); }

// ---- the library ----

base::Status Controller::Load() {
  // Held through the whole load so that concurrent first calls open and bind the library once.
  std::lock_guard lock(lib_mu_);
  if (lib_ != nullptr) return base::Ok();
  auto path = DylibPath(opts_.executable);
  if (!path) return base::Fail(path.error());
  // RTLD_NOW resolves every symbol at open, so unresolved dependencies fail here rather than at a
  // later call.
  void* h = ::dlopen(path->c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(base::Errorf("{}: unable to open '{}': {}", ErrLibrary(), *path,
                                   base::MakeError(why ? why : "unknown error")));
  }
  auto bind = [&](const char* name, auto& slot) -> base::Status {
    ::dlerror();
    void* sym = ::dlsym(h, name);
    if (sym == nullptr) {
      const char* why = ::dlerror();
      return base::Fail(base::Errorf("{}: unable to find '{}' in '{}': {}", ErrLibrary(), name, *path,
                                     base::MakeError(why ? why : "symbol not found")));
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    return base::Ok();
  };
  // In this order; those bound before a missing one stay bound, and the next call loads again.
  for (auto r : {bind("CorvaneNEActivate", proc_activate_), bind("CorvaneNEConfigure", proc_configure_),
                 bind("CorvaneNEDeactivate", proc_deactivate_), bind("CorvaneNEProxyDisconnects", proc_disconnects_),
                 bind("CorvaneNELastError", proc_last_error_), bind("CorvaneNEStatus", proc_status_),
                 bind("CorvaneNEStop", proc_stop_)}) {
    if (!r) return r;
  }
  // lib_ is set only after all seven functions are bound, and it is what marks the library as
  // loaded.
  lib_ = h;
  logging::Info("Loaded network extension control library", {{"path", *path}});
  return base::Ok();
}

base::Error Controller::LastError() {
  TextFn fn;
  {
    std::lock_guard lock(lib_mu_);
    fn = proc_last_error_;
  }
  // Before any successful bind there is no function, and the fallback text is used.
  const char* text = fn ? fn() : nullptr;
  // Copied at once: the library owns the text and may change it on its next call.
  std::string copy = text ? text : "";
  if (copy.empty()) copy = "no details available";
  return base::MakeError(std::move(copy));
}

base::Result<int32_t> Controller::Status() {
  if (auto r = Load(); !r) return base::Fail(r.error());
  int32_t v = proc_status_();
  // A negative status is the library's failure signal; its details come from LastError.
  if (v >= 0) return v;
  return base::Fail(base::Errorf("unable to read extension status: {}", LastError()));
}

base::Status Controller::Activate() {
  if (auto r = Load(); !r) return r;
  // The library reports success with 1; any other value is a failure whose details come from
  // LastError.
  if (proc_activate_() == 1) return base::Ok();
  return base::Fail(base::Errorf("unable to activate the network extension: {}", LastError()));
}

base::Status Controller::Configure(std::string_view doc) {
  if (auto r = Load(); !r) return r;
  // The copy supplies the terminating null byte the C function needs, which a string_view does not
  // guarantee.
  std::string text(doc);
  if (proc_configure_(text.c_str()) == 1) return base::Ok();
  return base::Fail(base::Errorf("unable to configure the network extension: {}", LastError()));
}

base::Status Controller::Stop() {
  if (auto r = Load(); !r) return r;
  if (proc_stop_() == 1) return base::Ok();
  return base::Fail(base::Errorf("unable to stop the network extension: {}", LastError()));
}

base::Status Controller::Deactivate() {
  if (auto r = Load(); !r) return r;
  if (proc_deactivate_() == 1) return base::Ok();
  return base::Fail(base::Errorf("unable to deactivate the network extension: {}", LastError()));
}

base::Result<int64_t> Controller::Disconnects() {
  if (auto r = Load(); !r) return base::Fail(r.error());
  // Returned as the library gives it, even when negative; WatchDisconnects deals with such counts.
  return proc_disconnects_();
}

// ---- activation throttle ----

bool Controller::Submit() {
  // With a 60s throttle, submits at t=0 and t=61 pass and one at t=30 fails. A refused submit does
  // not move the window.
  std::lock_guard lock(activation_mu_);
  auto now = clock_.Now();
  if (submitted_at_ && now - *submitted_at_ < opts_.activation_throttle) return false;
  submitted_at_ = now;
  return true;
}

void Controller::Clear() {
  // After this, the next Submit passes at once.
  std::lock_guard lock(activation_mu_);
  submitted_at_.reset();
}

bool Controller::SendReplacement() {
  // Test-and-set: only the first caller gets true, until RecordReplacement(false) lets another
  // try.
  std::lock_guard lock(activation_mu_);
  if (replace_sent_) return false;
  replace_sent_ = true;
  return true;
}

void Controller::RecordReplacement(bool sent) {
  std::lock_guard lock(activation_mu_);
  replace_sent_ = sent;
}

// ---- requests ----

std::string Controller::StopExtension() {
  auto r = Stop();
  if (r) {
    logging::Info("Network extension stopped");
    return std::string(kStopSuccess);
  }
  // A missing library counts as a successful stop, since there is no extension to stop.
  if (base::Is(r.error(), ErrLibrary())) {
    logging::Warn("Network extension is unavailable in this build. Nothing to stop", {r.error()});
    return std::string(kStopSuccess);
  }
  logging::Error("Unable to stop the network extension", {r.error()});
  return std::string(kStopFailure);
}

std::string Controller::Setup(std::string_view doc) {
  // Serializes whole handshakes so that a status read and the activation or configuration that
  // follows it never interleave with another request.
  std::lock_guard handshake(handshake_mu_);
  if (IsStopRequest(doc)) {
    Clear();
    return StopExtension();
  }
  auto status = Status();
  if (!status) {
    if (base::Is(status.error(), ErrLibrary())) {
      logging::Warn("Network extension is unavailable in this build", {status.error()});
      return std::string(kSetupUnsupported);
    }
    logging::Error("Unable to read network extension status", {status.error()});
    return std::string(kSetupFailure);
  }
  logging::Info("Network extension status", {{"status", StatusText(*status)}});
  if (*status == kNotInstalled) {
    // Within the throttle window, the library is not called again and the answer is still pending.
    if (!Submit()) {
      logging::Debug("Network extension activation is already awaiting approval");
      return std::string(kSetupPendingApproval);
    }
    if (auto a = Activate(); !a) {
      Clear();
      logging::Error("Unable to activate the network extension", {a.error()});
      return std::string(kSetupFailure);
    }
    // A fresh activation already installs this client's extension, so no replacement is sent later
    // by this controller.
    RecordReplacement(true);
    logging::Info("Network extension activation submitted. Waiting for approval");
    return std::string(kSetupPendingApproval);
  }
  // While approval is pending, nothing is configured and the throttle window is kept.
  if (*status == kPendingApproval) return std::string(kSetupPendingApproval);
  // Any other non-negative status counts as installed. The throttle is reset so that a later
  // uninstall can be submitted at once.
  Clear();
  // A failed replacement is re-armed for the next Setup, and configuration goes ahead either way.
  if (SendReplacement()) {
    // Lets the system replace an installed extension by the one that came with this client.
    if (auto a = Activate(); !a) {
      RecordReplacement(false);
      logging::Error("Unable to submit the network extension for replacement", {a.error()});
    } else {
      logging::Info("Network extension submitted for replacement");
    }
  }
  if (auto c = Configure(doc); !c) {
    logging::Error("Unable to configure the network extension", {c.error()});
    return std::string(kSetupFailure);
  }
  logging::Info("Network extension configured");
  return std::string(kSetupSuccess);
}

void Controller::ReportSetup(const base::Context& ctx, ipc::Endpoint& ipc, std::string_view result) {
  // Failures are logged, not returned; a disconnected client simply gets no answer.
  if (!ipc.Connected()) {
    logging::Warn("Client is not connected. Not sending extension setup result", {{"status", "not connected"}});
    return;
  }
  if (auto r = ipc.WriteWithCtx(ctx, ipc::MsgExtensionSetup, std::string(result)); !r) {
    logging::Error("Unable to send extension setup result", {r.error()});
  }
}

void Controller::HandleSetup(const base::Context& ctx, const std::shared_ptr<ipc::Endpoint>& ipc,
                             std::string_view doc) {
  // The watch is stopped before the stop so that a stopping extension's disconnects are not
  // reported. The answer is sent on this thread.
  if (IsStopRequest(doc)) {
    StopWatch();
    std::string result = Setup(doc);
    // The extension still runs: keep watching it.
    if (result == kStopFailure) StartWatch(ctx, ipc);
    ReportSetup(ctx, *ipc, result);
    return;
  }
  std::string result = Setup(doc);
  // Only a configured extension is watched; any other answer leaves the previous watch, if any,
  // running.
  if (result == kSetupSuccess) StartWatch(ctx, ipc);
  // The answer may outlive this controller: it holds only what it sends.
  base::Task::Detached([ctx, ipc, result] { ReportSetup(ctx, *ipc, result); }, base::kSmallStack, "ext-report");
}

// ---- disconnect watch ----

void Controller::StartWatch(const base::Context& ctx, const std::shared_ptr<ipc::Endpoint>& ipc) {
  // Disconnects counted before the watch starts are the baseline and are never reported.
  auto baseline = Disconnects();
  if (!baseline) {
    logging::Warn("Unable to read network extension disconnects. Not watching them", {baseline.error()});
    return;
  }
  // A child context, so StopWatch or the next StartWatch can end this watcher without cancelling
  // ctx.
  auto [wctx, cancel] = base::WithCancel(ctx);
  std::lock_guard lock(watch_mu_);
  // The previous watcher is cancelled and joined under the lock before its replacement starts, so
  // at most one runs.
  if (watch_cancel_) watch_cancel_();
  if (watch_task_.Joinable()) watch_task_.Join();
  watch_cancel_ = cancel;
  watch_task_ = base::Task::Start([this, wctx, ipc, b = *baseline] { WatchDisconnects(wctx, ipc, b); },
                                  base::kSmallStack, "ext-watch");
}

void Controller::StopWatch() {
  std::lock_guard lock(watch_mu_);
  if (watch_cancel_) watch_cancel_();
  watch_cancel_ = nullptr;
  if (watch_task_.Joinable()) watch_task_.Join();
}

void Controller::WatchDisconnects(base::Context ctx, std::shared_ptr<ipc::Endpoint> ipc, int64_t baseline) {
  // A count below zero is no count: it is read as none, so the differences below stay in range.
  int64_t reported = baseline < 0 ? 0 : baseline;
  int64_t logged = reported;
  base::Ticker ticker(clock_, opts_.watch_period);
  for (;;) {
    // Index 1 is the done case, so cancellation ends the loop, while a tick goes on to read the
    // count.
    if (base::Select(base::RecvCase(ticker.C()), base::DoneCase(ctx)) == 1) break;
    auto n = Disconnects();
    // Read errors, negative counts and counts that did not rise are skipped until the next tick.
    if (!n || *n < 0 || *n <= reported) continue;
    bool fresh = *n > logged;
    if (fresh) {
      logging::Warn("Network extension disconnected unexpectedly", {{"new", *n - logged}, {"total", *n}});
    }
    if (ipc->Connected()) {
      // The difference since the last successful send goes out. For example, a baseline of 3 and a
      // count of 5 sends "2". A failed send leaves reported unchanged, so the next send includes
      // these disconnects too.
      if (auto r = ipc->WriteWithCtx(ctx, ipc::MsgExtensionDisconnects, std::to_string(*n - reported)); r) {
        reported = *n;
      } else if (fresh) {
        logging::Error("Unable to report network extension disconnects. Will retry", {r.error()});
      }
    } else if (fresh) {
      logging::Warn("Client is not connected. Will report the network extension disconnects later",
                    {{"status", "not connected"}});
    }
    // Each rise is logged once, even when it takes several ticks to reach the client.
    if (fresh) logged = *n;
  }
  ticker.Stop();
}

}  // namespace corvane::clients::extension
