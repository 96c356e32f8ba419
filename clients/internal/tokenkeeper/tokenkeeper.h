// The menu-bar client's token work for its session with the daemon: find the stored token
// (keychain or token file) and start the session with it, log the user in when there is no
// usable token, and keep the token fresh while the session runs:
//   - periodic renewal at half the validity;
//   - early renewal when the gateway reports that it will stop accepting the token (each
//     machine at its own point of the hour before, so that a fleet spreads its renewals);
//   - renewal at once when the gateway refuses the token;
//   - a reissue when the organisation's region changes;
//   - a fresh login (reinitialisation) when renewal is impossible.
// Every new token is kept in memory, sent to the daemon and written to the keychain.
//
// The tray session owns the Keeper and gives it what it needs of the session as function
// values; the Keeper's tasks end when their context does or when the Keeper goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/task.h"
#include "clients/internal/login/login.h"
#include "internal/ipc/messages.h"
#include "internal/pellogin/pellogin.h"
#include "internal/vantry/client.h"
#include "ostrel/pkgs/token/identity_token.h"

namespace corvane::clients::tokenkeeper {

// Levels of the tray status.
inline constexpr int kLevelError = 1;
inline constexpr int kLevelWarning = 2;
inline constexpr int kLevelInProgress = 3;

inline constexpr std::chrono::seconds kRevocationLead{600};
inline constexpr std::chrono::hours kRevocationWindow{1};
inline constexpr std::chrono::seconds kRevocationCheck{60};
inline constexpr std::chrono::seconds kRenewLimit{30};
inline constexpr std::chrono::seconds kReissueHold{300};
inline constexpr std::chrono::hours kDefaultTTLInterval{4};

// What the Keeper uses of the session and of the world.
struct Deps {
  // Writes one message to the daemon.
  std::function<base::Status(const base::Context&, ipc::MessageType, std::string)> send;
  // The daemon's configuration as last received; nullopt before the first.
  std::function<std::optional<ipc::Configuration>()> get_config;
  // The GUI: whether it exists, starting it without a health-check request, the tray status
  // line and a component line.
  std::function<bool()> gui_exists;
  std::function<void(const base::Context&)> start_gui;
  std::function<void(std::string_view title, int level)> set_tray_status;
  std::function<int64_t()> current_component;
  std::function<void(int64_t component, std::string_view text, const base::Error* err)> set_component_status;
  // A fresh login from scratch (ends the running session's token work).
  std::function<void(const base::Context&)> reinitialize;
  // The session keeps its own view of what the Keeper decides and is told of each change: the
  // current token; the running mode with whether the signing CA still needs checking (told
  // before the daemon hears of the mode); the certificate inputs the login found; a start
  // message sent. Each may be empty.
  std::function<void(const std::string& token)> token_changed;
  std::function<void(std::string_view mode, bool validated_cert)> mode_changed;
  std::function<void(const std::string& cert_path, const std::string& key_path, bool tls_cert_loaded)>
      cert_inputs_found;
  std::function<void()> session_started;
  // The login's certificate filter criteria and least TLS version as they are now: the
  // daemon's configuration and the gateway change them while the session runs. The User's
  // values when empty.
  std::function<std::vector<ipc::CertFilterCriteria>()> criteria;
  std::function<uint16_t()> tls_min_version;

  // Replaceable for tests; the real ones when empty.
  std::function<base::Result<pellogin::TokenIssuerResult>(const std::string& machine_id, bool allow_web,
                                                          bool overwrite, bool allow_stdin, const std::string& api,
                                                          const std::string& org, const pellogin::LoginInputs&)>
      create_issuer;
  std::function<login::AuthMethod(const std::string& cert, const std::string& key,
                                  const std::vector<ipc::CertFilterCriteria>&)>
      fetch_auth_method;
  std::function<base::Result<pellogin::LoginResult>(const base::Context&, const pellogin::ReissueInputs&,
                                                    const std::string& token)>
      reissue;
  // The transport of the token-lifetime queries (the system's trust store by default).
  base::HttpClientOptions ttl_http;
  base::Clock* clock = nullptr;                // the system clock when null
  std::function<int64_t()> random_seconds;     // 0..59, drawn once per token manager
};

// Who is logged in and with what.
struct User {
  std::string machine_id;
  std::string uid;       // numeric id: the keychain account
  std::string username;  // login name
  std::string log_location;
  std::string cert_path;
  std::string key_path;
  std::string key_pass;
  std::vector<ipc::CertFilterCriteria> criteria;
  uint16_t tls_min_version = 0x0304;
};

// The renewal rule for validity V: renew when now + V*25/48 is after the expiry, or when
// now + V is before it. A token without an expiry is never renewed by it.
bool NeedsRenewal(const token::IdentityToken& t, base::Clock::TimePoint now, base::Duration validity);
// FNV-1a, 64 bits.
uint64_t FNV1a(std::string_view data);
// When a machine renews ahead of a revocation at T: its own point of the window from now to
// the earlier of T - 10 min and now + 1 h; now when that window is empty.
base::Clock::TimePoint RenewAt(base::Clock::TimePoint now, base::Clock::TimePoint revocation,
                               std::string_view machine_id);
// The region of a token: the text after "@region=" of its first claim that starts so.
std::string TokenRegion(const token::IdentityToken& t);

class Keeper {
 public:
  Keeper(Deps deps, User user);
  ~Keeper();  // ends every task
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Prepares the issuer and returns the token to use (keychain or token file; may be empty).
  base::Result<std::string> GetToken(const base::Context& ctx, const ipc::Configuration& cfg);
  // Sends the session start for the current configuration.
  void SendStart(const base::Context& ctx);
  // Logs in when needed, sends the token and starts the upkeep below `upkeep` (the session's
  // token scope: the login's own context ends with the task); the tray session runs it as a
  // task of its own while it holds its login lock.
  void LoginTask(const base::Context& ctx, const base::Context& upkeep, const ipc::Configuration& cfg);
  // Whether GetToken has made an issuer since the start or the last ForgetIssuer.
  bool HasIssuer();
  // Reinitialisation: the issuer, the token and the session's mode are forgotten.
  void ForgetIssuer();
  // An issuer that asks the maker at each call, with the current region.
  pellogin::TokenIssuer IssueToken(bool retry, bool web);
  std::string CurrentRegion();
  base::Status RenewToken(const base::Context& ctx, const ipc::Configuration& cfg);
  base::Status StoreToken(const base::Context& ctx, const std::string& api, const std::string& token);
  // Blocking: run as tasks (StartUpkeep does).
  void StartTokenManager(const base::Context& ctx);
  void StartTokenExpirationTimer(const base::Context& ctx);
  // Starts the manager (or, for web logins, the expiry timer) in a new token scope below ctx,
  // ending any earlier one.
  void StartUpkeep(const base::Context& ctx);
  void SetInvalidTokenStatus(const base::Context& ctx, const base::Error& err, bool hide_gui);
  void CheckForTokenManagerRestart(const base::Context& ctx, const std::optional<ipc::Configuration>& old_cfg,
                                   const std::optional<ipc::Configuration>& new_cfg);
  void CheckForRegionChange(const base::Context& ctx, const std::optional<ipc::Configuration>& cfg);
  // Ends the token scope (manager, timer and their tasks).
  void StopUpkeep();

  std::string TokenString();
  void SetTokenString(std::string t);
  std::string UserMode();
  bool ValidatedCert();
  void SetValidatedCert(bool v);
  bool EstablishedSession() const { return established_session_.load(); }
  // Whether a region reissue runs now.
  bool Reissuing() const { return reissuing_.load(); }
  bool TokenIsWebAuth();
  bool TokenFileInUse() const;

 private:
  base::Clock& Clock() const;
  // Starts fn as a task the Keeper joins before it goes.
  void Spawn(std::function<void()> fn, std::string_view name);
  void SetModeFrom(const token::IdentityToken* t);
  base::Result<std::pair<token::IdentityToken, std::string>> ReadTokenFile(const base::Context& ctx);
  base::Status SendUserInfo(const base::Context& ctx, ipc::MessageType type, const std::string& token);
  void RunPeriodic(const base::Context& ctx, base::Duration validity, const std::string& api);
  void Reissue(const base::Context& ctx, token::IdentityToken parsed, std::string token, ipc::Configuration cfg);

  std::vector<ipc::CertFilterCriteria> Criteria() const;
  uint16_t TLSMinVersion() const;

  Deps deps_;
  User user_;

  // Orders the session's notices of token changes as the changes themselves.
  std::mutex token_notice_mu_;
  std::mutex mu_;
  std::string token_;
  pellogin::IssuerMaker maker_;
  bool web_ = false;
  std::optional<keygrove::TLSCertificate> tls_cert_;
  std::string mode_ = "Discovery";
  bool validated_cert_ = true;
  std::shared_ptr<base::Context> token_ctx_;
  base::CancelFunc token_cancel_;
  std::string reissue_region_;
  base::Clock::TimePoint reissue_at_{};
  std::atomic<bool> reissuing_{false};
  std::atomic<bool> established_session_{false};

  std::mutex tasks_mu_;
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    base::Task task;
  };
  std::vector<Running> tasks_;
  base::Context life_;
  base::CancelFunc end_life_;
};

}  // namespace corvane::clients::tokenkeeper
