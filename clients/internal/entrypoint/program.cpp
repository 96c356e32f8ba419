/*
 * Fills the subcommand hooks: running the tray session, removing the system PAC and deactivating
 * the network extension. RunSystray gives the tray session two pieces that share one SessionLink.
 * The first is a factory that, once invoked with the session, records it in the link and wraps it
 * in a KeeperWork. The second is a ManagerTrust whose popups reach the session through that link.
 * KeeperWork forwards each TokenWork call to a tokenkeeper::Keeper whose function values call back
 * into the same session. Popups asked for before the factory runs find no session and are dropped.
 */
#include "clients/internal/entrypoint/program.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "clients/internal/login/login.h"
#include "clients/internal/systray/tray/tray.h"
#include "clients/internal/tokenkeeper/tokenkeeper.h"
#include "internal/logging/log.h"
#include "internal/platform/certmgr/certmgr.h"
#include "internal/platform/pac/pac.h"
#include "internal/xdg/xdg.h"

namespace corvane::clients::entrypoint {
namespace {

// The session's token work is the token upkeep: one Keeper per session, which reads the
// session's inputs and tells it each decision through the function values below.
class KeeperWork final : public tray::TokenWork {
 public:
  // Each function value in the Keeper's Deps captures the Systray by reference, so the Systray
  // must outlive this KeeperWork. MakeUser, by contrast, copies the session's identity and
  // certificate settings once, at construction.
  explicit KeeperWork(tray::Systray& s) : keeper_(MakeDeps(s), MakeUser(s)) {}

  base::Result<std::string> GetToken(const base::Context& ctx, const ipc::Configuration& cfg) override {
    // An error or an empty token is returned unchanged, and the Keeper's stored token is left as
    // it was.
    auto got = keeper_.GetToken(ctx, cfg);
    // The session keeps the token it is given; the upkeep and the region check read the
    // Keeper's, which must be the same.
    if (got && !got->empty()) keeper_.SetTokenString(*got);
    return got;
  }
  void SendStart(const base::Context& ctx) override { keeper_.SendStart(ctx); }
  // The token scope is a second context, passed through unchanged to LoginTask beside ctx.
  void Login(const base::Context& ctx, const base::Context& token_scope, const ipc::Configuration& cfg) override {
    keeper_.LoginTask(ctx, token_scope, cfg);
  }
  base::Status RenewToken(const base::Context& ctx, const ipc::Configuration& cfg) override {
    return keeper_.RenewToken(ctx, cfg);
  }
  // The upkeep runs on the Keeper's own tasks, in a scope below ctx.
  void RunUpkeep(const base::Context& ctx) override { keeper_.StartUpkeep(ctx); }
  // old is empty when there was no earlier configuration; both are passed through so the Keeper
  // can compare them.
  void CheckForTokenManagerRestart(const base::Context& ctx, const std::optional<ipc::Configuration>& old,
                                   const ipc::Configuration& now) override {
    keeper_.CheckForTokenManagerRestart(ctx, old, now);
  }
  void CheckForRegionChange(const base::Context& ctx, const ipc::Configuration& cfg) override {
    keeper_.CheckForRegionChange(ctx, cfg);
  }
  bool HasIssuer() override { return keeper_.HasIssuer(); }
  void ForgetIssuer() override { keeper_.ForgetIssuer(); }

 private:
  static tokenkeeper::Deps MakeDeps(tray::Systray& s) {
    tokenkeeper::Deps d;
    d.send = [&s](const base::Context& ctx, ipc::MessageType type, std::string payload) {
      return s.IPC().WriteWithCtx(ctx, type, std::move(payload));
    };
    d.get_config = [&s] { return s.GetConfig(); };
    d.gui_exists = [&s] { return s.GUIExists(); };
    d.start_gui = [&s](const base::Context& ctx) { s.StartGUI(ctx, false); };
    d.set_tray_status = [&s](std::string_view title, int level) { s.SetTrayStatus(title, level); };
    d.current_component = [&s] { return s.CurrentComponent(); };
    // The pointer becomes an optional copy, so a null err reports a status with no error.
    d.set_component_status = [&s](int64_t component, std::string_view text, const base::Error* err) {
      s.SetComponentStatus(component, text, err ? std::optional<base::Error>(*err) : std::nullopt);
    };
    d.reinitialize = [&s](const base::Context& ctx) { s.Reinitialize(ctx); };
    d.token_changed = [&s](const std::string& token) { s.SetTokenString(token); };
    // One decision updates two session fields, the user mode and then the validated-certificate
    // flag.
    d.mode_changed = [&s](std::string_view mode, bool validated_cert) {
      s.SetUserMode(std::string(mode));
      s.SetValidatedCert(validated_cert);
    };
    d.cert_inputs_found = [&s](const std::string& cert, const std::string& key, bool loaded) {
      s.SetCertInputs(cert, key, loaded);
    };
    d.session_started = [&s] { s.SetEstablishedSession(true); };
    d.criteria = [&s] { return s.CertsFilterCriteria(); };
    d.tls_min_version = [&s] { return s.TLSSupportedVersion(); };
    // A new user store is made on each call from the session's current key passphrase and lives
    // only for this one fetch.
    d.fetch_auth_method = [&s](const std::string& cert, const std::string& key,
                               const std::vector<ipc::CertFilterCriteria>& criteria) {
      auto store = login::NewUserStore(s.CertKeyPass());
      return login::FetchAuthMethod(cert, key, criteria, store.get());
    };
    return d;
  }
  // These values are read once, so later session changes do not reach User. The criteria and TLS
  // version in Deps, by contrast, are read on each call.
  static tokenkeeper::User MakeUser(tray::Systray& s) {
    tokenkeeper::User u;
    u.machine_id = s.MachineID();
    u.uid = s.UserUID();
    u.username = s.Username();
    // The directory that holds the .systray log file, not the file itself.
    u.log_location = std::filesystem::path(xdg::LogFile(".systray")).parent_path().string();
    u.cert_path = s.CertPath();
    u.key_path = s.CertKeyPath();
    u.key_pass = s.CertKeyPass();
    u.criteria = s.CertsFilterCriteria();
    u.tls_min_version = s.TLSSupportedVersion();
    return u;
  }

  tokenkeeper::Keeper keeper_;
};

// The session of this run, once it exists: the CA trust shows its popups with the session's.
struct SessionLink {
  // Atomic because the factory sets it while the popup callback may read it from another thread.
  std::atomic<tray::Systray*> session{nullptr};
};

class ManagerTrust final : public tray::CertTrust {
 public:
  // The link is the same object the token-work factory in RunSystray writes the session into.
  explicit ManagerTrust(std::shared_ptr<SessionLink> link) : manager_(Options(std::move(link))) {}
  // Only failure matters to the tray: whatever CreateCertFile made is dropped on success.
  base::Status CreateCertFile(std::string_view cas) override {
    auto made = manager_.CreateCertFile(cas);
    if (!made) return base::Fail(made.error());
    return base::Ok();
  }
  base::Status AddTrustedCertificate(const base::Context& ctx, std::string_view api, std::string_view cas) override {
    return manager_.AddTrustedCertificate(ctx, api, cas);
  }

 private:
  static certmgr::Options Options(std::shared_ptr<SessionLink> link) {
    certmgr::Options o;
    o.show_popup = [link](std::string_view severity, std::string_view message) {
      // A null pointer means the session does not exist yet, and the popup is silently dropped.
      if (tray::Systray* s = link->session.load()) s->Popups().ShowPopup(severity, message);
    };
    return o;
  }

  certmgr::Manager manager_;
};

base::Status RunSystray(const base::Context& ctx, const subcmd::SystrayInputs& in) {
  tray::Options o;
  o.log_level = in.log_level;
  o.cert_path = in.cert_path;
  o.key_path = in.key_path;
  o.key_pass = in.key_pass;
  o.certs_filter_criteria = in.criteria;
  // Created before both users so the trust and the factory hold the same link.
  auto link = std::make_shared<SessionLink>();
  o.token_work = [link](tray::Systray& s) -> std::unique_ptr<tray::TokenWork> {
    // Recorded before the KeeperWork is built, so popups can reach the session from here on.
    link->session = &s;
    return std::make_unique<KeeperWork>(s);
  };
  o.cert_trust = std::make_shared<ManagerTrust>(link);
  tray::RunSession(ctx, std::move(o));
  // RunSession returns no status, so this always reports success once the session ends.
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<proxysettings::Backend>> ConsoleUserProxySettings(const base::Context& ctx) {
  return proxysettings::NewConsoleSource()(ctx);
}

subcmd::Hooks ProgramHooks(Parts parts) {
  subcmd::Hooks hooks;
  hooks.run_systray = RunSystray;
  auto find = parts.proxy_settings;
  // Without a given finder, the console user's settings are used.
  if (!find) find = ConsoleUserProxySettings;
  hooks.remove_pac = [find](const base::Context& ctx, bool disabled, std::string_view expected_url) -> base::Status {
    auto backend = find(ctx);
    // A failing finder is logged at info level and counts as success.
    if (!backend) {
      // A machine without proxy settings of ours to change has nothing to clean up.
      logging::Info("No system proxy settings to clean up", {backend.error()});
      return base::Ok();
    }
    // The found backend is handed to platformpac before RemovePAC is called.
    platformpac::SetBackend(*backend);
    return platformpac::RemovePAC(ctx, disabled, std::string(expected_url));
  };
  // The extension options are copied into the hook. Each call builds a fresh Controller, which
  // loads the control library when Deactivate runs.
  hooks.deactivate_extension = [ext = parts.extension](const base::Context&) {
    extension::Controller controller(ext);
    return controller.Deactivate();
  };
  return hooks;
}

}  // namespace corvane::clients::entrypoint
