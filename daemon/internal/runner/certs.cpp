/*
 * Holds the session steps for trust and system settings: the signing-certificate check against the
 * proxy URL, the task that publishes the shared CA path to the user's environment, and the PAC
 * setting kept for a session's length. ManageCerts retries the check up to three times, and only
 * after an untrusted authority or a timeout. Between tries it waits for a client message on
 * wait_for_signing_cert_, the signing_cert_wait timer or the context's end. It then starts the
 * ca-environment task in the session's group, whatever the result. ManageProxyPAC sets the PAC and
 * leaves a pac-watch task that reports a monitor failure and removes the PAC once the monitor
 * group has ended.
 */
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/select.h"
#include "base/syserror.h"
#include "daemon/internal/runner/runner.h"
#include "internal/xdg/xdg.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;

// Number of signing-certificate checks per ManageCerts call; each failed try is followed by one
// wait.
constexpr int kSigningCertTries = 3;
// Used twice in the PAC watch, as two separate budgets: one for the final-ping wait and one for
// removing the PAC.
constexpr base::Duration kPACRemovalBudget = 5s;
// Interval between checks for the systray connection and the shared CA file.
constexpr base::Duration kCAFilePoll = 1s;

// The one client message that ends the check with a failure; any other message leads to the next
// check at once.
inline constexpr std::string_view kSignCertInstallFailure = "SignCertInstallFailure";

// Deadline and timeout errors both count as a timeout, which is worth another try.
bool IsTimeout(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded()) || base::Is(err, base::ErrTimeout());
}

}  // namespace

// Reads the whole file as bytes and returns what certcheck::UsableCertificates makes of it; an
// open or read failure carries errno.
base::Result<std::string> ReadCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return base::Fail(base::Errorf("unable to read CA file '{}': {}", path, base::SysError("open " + path, errno)));
  }
  auto usable = certcheck::UsableCertificates(text.str());
  // The path, not the text: a file given by mistake may hold a private key.
  if (!usable) return base::Fail(fmt::format("unable to append CA to cert pool: {}", path));
  return usable;
}

base::Status Runner::ManageCerts(const base::Context& ctx, ipctransport::TaskGroup& session_tasks) {
  auto cfg = RunnerConfig();
  const std::string url = cfg ? cfg->proxy_url : "";
  base::Status result = base::Fail("no signing certificate check was made");
  std::optional<base::Error> last;
  bool done = false;
  for (int attempt = 0; attempt < kSigningCertTries && !done; ++attempt) {
    // Re-read on each try because a successful check may store a lower version, e.g. supported TLS
    // 1.3 against an endpoint offering 1.2 yields 1.2, which is kept as the minimum.
    const uint16_t supported = TLSSupportedVersion();
    auto [version, st] = certcheck::ValidateSigningCert(ctx, url, std::nullopt, supported, true, opts_.certcheck);
    if (st) {
      if (version != supported) {
        logging::Warn("Changing TLS protocol to match support on endpoint",
                      {{"old", base::TlsVersionName(supported)}, {"new", base::TlsVersionName(version)}});
      }
      tls_supported_version_.store(version);
      tls_.SetMinVersion(version);
      result = base::Ok();
      break;
    }
    last = st.error();
    result = base::Fail(*last);
    // A context that ended during the check replaces the result with its error, whatever the check
    // said.
    if (ctx.Done()) {
      result = base::Fail(*ctx.Err());
      break;
    }
    const bool untrusted = IsUntrustedAuthority(*last);
    // Any other failure, e.g. a refused connection, ends after one try, with no status change and
    // no wait.
    if (!untrusted && !IsTimeout(*last)) break;
    // The request for a certificate is made once, at the first untrusted failure; a timeout alone
    // never sets it.
    if (attempt == 0 && untrusted) {
      if (auto mk = xdg::MakeSharedFolder(); !mk) {
        logging::Error("Unable to prepare shared folder", {{"path", xdg::SharedFolder()}, mk.error()});
      }
      SetStatus(ctx, ipc::StatusSigningCertRequired, xdg::CAFile(), ipc::ComponentProxy);
    }
    // On the runner's clock, so a fake clock drives the wait. After the third failure there is
    // still one wait, so with no answer at all, three timer expiries pass and the third check's
    // error is returned.
    base::Timer timer(clock_, opts_.signing_cert_wait);
    switch (base::Select(base::RecvCase(wait_for_signing_cert_->Notify()), base::RecvCase(timer.C()),
                         base::DoneCase(ctx))) {
      case 0: {
        // A notification without a message is recorded as the error and counts as a try.
        auto [message, ok] = wait_for_signing_cert_->Get();
        if (!ok) {
          last = base::MakeError("received wait for signing cert notification with no message");
          result = base::Fail(*last);
          logging::Warn("received notification with no message. Will retry...");
          break;
        }
        logging::Info("Received signing cert installed message", {{"message", message}});
        if (message == kSignCertInstallFailure) {
          result = base::Fail(base::Errorf("unable to install signing cert: {}", *last));
          done = true;
        }
        break;
      }
      // The timer fired; the loop moves to the next try.
      case 1:
        break;
      // The context ended: its error is the result and no further check is made.
      default:
        result = base::Fail(*ctx.Err());
        done = true;
        break;
    }
  }
  // Started on every outcome, failure and cancellation included; the task ends when ctx ends.
  if (auto st = session_tasks.Go([this, ctx] { CAEnvironmentTask(ctx); }, "ca-environment", 0); !st) {
    logging::Error("Unable to start task", {{"task", "ca-environment"}, st.error()});
  }
  return result;
}

// Waits one tick before each check. Once the systray is connected and the CA file exists, it sets
// the global environment and then asks the client to refresh it. If ctx ends first, it returns
// without doing either.
void Runner::CAEnvironmentTask(base::Context ctx) {
  const std::string path = opts_.shared_ca_path.empty() ? xdg::CASharedFilePath() : opts_.shared_ca_path;
  for (;;) {
    base::Timer timer(clock_, kCAFilePoll);
    if (base::Select(base::RecvCase(timer.C()), base::DoneCase(ctx)) == 1) return;
    auto systray = systray_server_;
    if (systray && systray->Connected()) {
      auto exists = xdg::Exists(path);
      if (exists && *exists) break;
      // When the existence check succeeded but found nothing, a plain "file does not exist" error
      // is logged instead of the check's own error.
      logging::Debug("Unable to find CA file. Waiting...",
                     {{"path", path}, exists ? base::MakeError("file does not exist") : exists.error()});
    } else {
      logging::Debug("Systray server is not connected. Waiting...", {{"status", EndpointState(systray.get())}});
    }
  }
  if (auto st = envmanager::SetGlobalEnvironmentVariables(ctx, opts_.env); !st) {
    logging::Error("Unable to set global environment variables", {st.error()});
    return;
  }
  if (auto st = systray_server_->WriteWithCtx(ctx, ipc::MsgRefreshEnvironment, ""); !st) {
    logging::Error("Unable to send refresh environment request", {st.error()});
  }
}

// With management disabled, returns a null monitor and changes nothing. Otherwise it adds the PAC
// first and then starts the monitor, through run_monitor when one is given.
base::Result<std::shared_ptr<platformpac::Monitor>> ManagePAC(
    const base::Context& ctx, bool management_disabled, const std::string& pac_url,
    const std::function<std::shared_ptr<platformpac::Monitor>(const base::Context&)>& run_monitor) {
  if (management_disabled) return std::shared_ptr<platformpac::Monitor>();
  if (auto st = platformpac::AddPAC(ctx, pac_url); !st) return base::Fail(st.error());
  return run_monitor ? run_monitor(ctx) : platformpac::RunMonitor(ctx);
}

base::Status DisableCorvane(const base::Context& ctx, const config::Configuration& cfg) {
  // A config without agent settings counts as managed, so the PAC is removed.
  const bool disabled = cfg.agent && cfg.agent->SystemProxyManagementDisabled;
  logging::Info("Disabling corvane", {{"management-disabled", disabled}, {"PAC", cfg.pac}});
  if (!disabled) {
    if (auto st = platformpac::RemovePAC(ctx, false, cfg.pac); !st) {
      logging::Error("Unable to disable corvane", {st.error()});
      return st;
    }
  }
  logging::Info("Disabled corvane");
  return base::Ok();
}

base::Status Runner::ManageProxyPAC(const base::Context& ctx, std::shared_ptr<LiveSession> session,
                                    ipctransport::TaskGroup& session_tasks) {
  auto cfg = RunnerConfig();
  // Needs a running config with agent settings.
  if (!cfg || !cfg->agent) return base::Fail("unable to manage system: no running config set");
  auto run_monitor = opts_.run_pac_monitor;
  if (!run_monitor) {
    // The default monitor runs on the runner's clock.
    run_monitor = [this](const base::Context& c) { return platformpac::RunMonitor(c, &clock_); };
  }
  auto group = ManagePAC(ctx, cfg->agent->SystemProxyManagementDisabled, cfg->pac, run_monitor);
  if (!group) return base::Fail(base::Errorf("unable to manage system: {}", group.error()));
  // A null monitor means management is disabled, so there is nothing to watch and nothing to
  // remove later.
  if (!*group) return base::Ok();

  // One task watches the group: a conflict it ends with is reported while the session runs,
  // and once it has ended, for whatever reason, the PAC setting is taken away again.
  // The session's pinger: at the session's end the gateway hears its final "Stopped" ping
  // while traffic is still steered here, as it does with the network extension.
  auto watch = [this, ctx, monitor = *group, cfg, session = std::move(session)] {
    const auto& pinger = session->Pinger();
    auto done = platformpac::WaitForGroup(monitor);
    // The outer optional stays empty when the channel yields no value. The inner one is empty when
    // the group ended without an error, and only an inner error is reported.
    std::optional<std::optional<base::Error>> result;
    // If ctx ends first, no error is reported; the removal below still happens.
    if (base::Select(base::RecvCase(*done, result), base::DoneCase(ctx)) == 0) {
      if (result && *result) {
        const base::Error& err = **result;
        logging::Error("Unable to manage proxy config", {err});
        SetStatus(ctx, ipc::StatusError, err.Message(), ipc::ComponentProxy);
        if (pinger) {
          if (auto st = pinger->SetStatus(ctx, "Error", err.Message()); !st) {
            logging::Error("Unable to send ping for manage proxy error", {st.error()});
          }
        }
        session->SetPACError(err);
      }
    }
    // The group ends with the session context; wait for it before the setting goes.
    while (done->Recv(base::Context::Background())) {
    }
    // The final-ping wait applies only when the session context has ended; a group that failed on
    // its own goes straight to removal.
    if (pinger && ctx.Done()) {
      auto [wait, stop_waiting] = base::WithTimeout(base::Context::Background(), kPACRemovalBudget);
      base::CancelOnExit release(stop_waiting);
      (void)base::Select(base::DoneCase(pinger->StopCtx()), base::DoneCase(wait));
    }
    // A fresh budget from Background, because ctx may already be canceled and would end the
    // removal at once.
    auto [budget, cancel] = base::WithTimeout(base::Context::Background(), kPACRemovalBudget);
    base::CancelOnExit guard(cancel);
    if (auto st = DisableCorvane(budget, *cfg); !st) {
      logging::Error("unable to disable proxy to corvane", {st.error()});
    }
  };
  // Failing to start the watch makes the whole step fail.
  if (auto st = session_tasks.Go(std::move(watch), "pac-watch", 0); !st) {
    return base::Fail(base::Errorf("unable to manage system: {}", st.error()));
  }
  return base::Ok();
}

}  // namespace corvane::daemon::runner
