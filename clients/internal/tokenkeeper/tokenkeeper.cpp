/*
 * Finds the user's token, logs in when there is none or it is stale, and keeps it fresh. A token
 * comes from the keyring first and from the token file second. GetToken creates the issuer that
 * IssueToken, RenewToken and the upkeep tasks later use, so it must run first. LoginTask sends the
 * token to the daemon through deps_.send and then calls StartUpkeep. StartUpkeep runs one of two
 * tasks: a TTL-polling manager with periodic and revocation renewal, or an expiry timer for web
 * logins. Shared fields live under mu_, and every background task goes through Spawn and is joined
 * when the Keeper is destroyed.
 */
#include "clients/internal/tokenkeeper/tokenkeeper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <random>

#include "base/duration.h"
#include "base/file.h"
#include "base/select.h"
#include "base/syserror.h"
#include "base/timetext.h"
#include "internal/config/config.h"
#include "internal/logging/log.h"
#include "internal/modes/modes.h"
#include "internal/vantry/tokenttl/tokenttl.h"
#include "internal/xdg/xdg.h"
#include "ostrel/pkgs/authlib/periodic_token_manager.h"
#include "pellib/login/keyring.h"
#include "tessary/codec.h"

namespace corvane::clients::tokenkeeper {
namespace {

using namespace std::chrono_literals;
using TimePoint = base::Clock::TimePoint;
namespace keyring = ::corvane::login;

constexpr const char* kClientName = "corvane";

// Returns a minus b in nanoseconds; it is used both for logging and for sizing the renewal window.
std::chrono::nanoseconds Since(TimePoint a, TimePoint b) { return std::chrono::duration_cast<std::chrono::nanoseconds>(a - b); }

// The time left until the token's expiry, saturated to the range of a duration; nullopt for a
// token without one.
__extension__ using Int128 = __int128;

// The expiry is in whole seconds since the epoch, and the clock's now is compared with it in
// nanoseconds.
std::optional<base::Duration> Left(const token::IdentityToken& t, TimePoint now) {
  if (!t.exp) return std::nullopt;
  // The product is formed in 128 bits so it cannot overflow before it is clamped. For example, an
  // exp of 1e12 seconds gives 1e21 ns, which is above the int64 maximum of about 9.22e18 and is
  // saturated to it.
  const Int128 exp_ns = Int128(*t.exp) * 1000000000;
  const Int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Int128 left = exp_ns - now_ns;
  const Int128 hi = std::numeric_limits<int64_t>::max(), lo = std::numeric_limits<int64_t>::min();
  if (left > hi) left = hi;
  if (left < lo) left = lo;
  return base::Duration(int64_t(left));
}

// V * 25 / 48 in integer nanoseconds, rounded toward zero, without overflowing.
base::Duration ValidityCheck(base::Duration v) {
  // The value is split into quotient and remainder by 48 so that n*25 is never formed whole. For
  // example, n=100 gives 2*25 + (4*25)/48 = 50 + 2 = 52, which matches 100*25/48 = 52.08
  // truncated. A negative n truncates toward zero the same way.
  const int64_t n = v.count();
  return base::Duration(n / 48 * 25 + n % 48 * 25 / 48);
}


// Keyring lookups that merely find nothing are told apart by their message text, so that they are
// not logged as warnings.
bool NotFound(const base::Error& e) { return e.Message().find("not found") != std::string::npos; }

// A forbidden or unauthorized reply from the TTL query means the daemon side refused the token,
// and StartTokenManager then renews it.
bool Rejected(const base::Error& e) { return base::Is(e, vantry::ErrForbidden()) || base::Is(e, vantry::ErrUnauthorized()); }

// A token file is taken only from a folder and a file that nobody but root and this user can
// change: anyone else could otherwise choose the session's token.
base::Status CheckTokenFile(const std::string& path) {
  // The file itself is checked first, then the folder holding it. A bare file name has an empty
  // parent, so "." is checked instead.
  if (auto st = base::CheckTrustedFile(path); !st) return st;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat st{};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return base::Fail(base::SysError("stat " + dir, errno));
  // The folder must be owned by root or by the effective user, and it must have no group or other
  // write bit.
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Errorf("{}: the folder {} may be changed by other users", base::ErrUntrustedFile(), dir));
  }
  return base::Ok();
}

// Adds 0 to 59 seconds to the TTL ticker interval, so that many clients do not query in step.
int64_t RandomSeconds() {
  std::random_device rd;
  return int64_t(rd() % 60);
}

}  // namespace

// A token with no expiry never needs renewal. Otherwise it is renewed when the time left is under
// 25/48 of the validity, or longer than the validity itself. With a 24h validity the threshold is
// 12.5h: 10h left or 30h left both renew, and 20h left does not.
bool NeedsRenewal(const token::IdentityToken& t, TimePoint now, base::Duration validity) {
  auto left = Left(t, now);
  if (!left) return false;
  return *left < ValidityCheck(validity) || validity < *left;
}

// This is the 64-bit FNV-1a hash, which xors in each byte and then multiplies. It is
// deterministic, so one machine id always gets the same offset in RenewAt.
uint64_t FNV1a(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

TimePoint RenewAt(TimePoint now, TimePoint revocation, std::string_view machine_id) {
  TimePoint deadline = std::min(revocation - kRevocationLead, now + kRevocationWindow);
  const int64_t window = Since(deadline, now).count();
  if (window <= 0) return now;
  return now + std::chrono::nanoseconds(int64_t(FNV1a(machine_id) % uint64_t(window)));
}

// Returns the value of the first identity claim that starts with "@region="; 8 is that prefix's
// length, so "@region=eu" gives "eu". It returns "" when there is no such claim.
std::string TokenRegion(const token::IdentityToken& t) {
  for (const auto& c : t.identity) {
    if (c.starts_with("@region=")) return c.substr(8);
  }
  return "";
}

// life_ is replaced at once by a cancellable child whose cancel the destructor calls. Unset
// dependencies fall back to the login library and to RandomSeconds.
Keeper::Keeper(Deps deps, User user) : deps_(std::move(deps)), user_(std::move(user)), life_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life_ = ctx;
  end_life_ = cancel;
  if (!deps_.create_issuer) deps_.create_issuer = [](auto&&... a) { return pellogin::CreateTokenIssuer(a...); };
  if (!deps_.reissue) deps_.reissue = pellogin::ReissueToken;
  if (!deps_.random_seconds) deps_.random_seconds = RandomSeconds;
}

// The lifetime context and the upkeep are cancelled first so that running tasks can end. The task
// list is swapped out under the lock and joined outside it, so a task that is still ending and
// calls Spawn does not wait on a lock held by its joiner.
Keeper::~Keeper() {
  end_life_();
  StopUpkeep();
  std::vector<Running> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.task.Join();
}

base::Clock& Keeper::Clock() const { return deps_.clock ? *deps_.clock : base::SystemClock(); }

// Each task sets its done flag after fn returns, so a task seen as done is at most a moment from
// ending, and joining it here is brief.
void Keeper::Spawn(std::function<void()> fn, std::string_view name) {
  std::lock_guard lock(tasks_mu_);
  // Tasks that have ended are joined now, so the list does not grow with every restart.
  std::erase_if(tasks_, [](Running& r) {
    if (!r.done->load()) return false;
    r.task.Join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Running{done, base::Task::Start(
                                     [fn = std::move(fn), done] {
                                       fn();
                                       done->store(true);
                                     },
                                     0, name)});
}

std::string Keeper::TokenString() {
  std::lock_guard lock(mu_);
  return token_;
}
void Keeper::SetTokenString(std::string t) {
  // token_notice_mu_ keeps token_changed callbacks in the same order as the stores. mu_ is
  // released before the callback so the callback may call TokenString.
  std::lock_guard notice(token_notice_mu_);
  {
    std::lock_guard lock(mu_);
    token_ = t;
  }
  if (deps_.token_changed) deps_.token_changed(t);
}
std::string Keeper::UserMode() {
  std::lock_guard lock(mu_);
  return mode_;
}
bool Keeper::ValidatedCert() {
  std::lock_guard lock(mu_);
  return validated_cert_;
}
void Keeper::SetValidatedCert(bool v) {
  std::lock_guard lock(mu_);
  validated_cert_ = v;
}
bool Keeper::TokenIsWebAuth() {
  std::lock_guard lock(mu_);
  return web_;
}
bool Keeper::TokenFileInUse() const { return xdg::TokenFileOverridden() || !xdg::TokenFile().empty(); }

// A token that supports the proxy selects proxy mode with an unvalidated certificate. No token, or
// any other token, selects discovery with validated_cert true. mode_changed is called outside mu_.
void Keeper::SetModeFrom(const token::IdentityToken* t) {
  const bool proxy = t != nullptr && modes::IsTokenProxySupported(t);
  const std::string mode = proxy ? std::string(modes::RunningModeProxy) : std::string(modes::RunningModeDiscovery);
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    validated_cert_ = !proxy;
  }
  if (deps_.mode_changed) deps_.mode_changed(mode, !proxy);
}

bool Keeper::HasIssuer() {
  std::lock_guard lock(mu_);
  return maker_ != nullptr;
}

// Reinitialisation clears the issuer, the token, the mode and the established flag together, so
// HasIssuer turns false and the next login must call GetToken again.
void Keeper::ForgetIssuer() {
  std::lock_guard lock(mu_);
  maker_ = nullptr;
  token_.clear();
  mode_ = std::string(modes::RunningModeDiscovery);
  established_session_ = false;
}

// The live dependency, when set, wins over the values captured at construction, so later changes
// in the session are seen.
std::vector<ipc::CertFilterCriteria> Keeper::Criteria() const {
  return deps_.criteria ? deps_.criteria() : user_.criteria;
}

uint16_t Keeper::TLSMinVersion() const {
  return deps_.tls_min_version ? deps_.tls_min_version() : user_.tls_min_version;
}

// The folder and file checks run only when a token file path is configured. A check failure caused
// by a missing file (ENOENT) is not treated as an error.
base::Result<std::pair<token::IdentityToken, std::string>> Keeper::ReadTokenFile(const base::Context& ctx) {
  const std::string path = xdg::TokenFile();
  if (!path.empty()) {
    if (auto st = CheckTokenFile(path); !st && base::ErrnoOf(st.error()) != ENOENT) {
      return base::Fail(base::Errorf("invalid token file at {}: {}", path, st.error()));
    }
  }
  auto got = config::ReadTokenFromFile(ctx, &Clock());
  if (!got && base::ErrnoOf(got.error()) != ENOENT) {
    return base::Fail(base::Errorf("invalid token file at {}: {}", path, got.error()));
  }
  // A missing token file yields an empty token and an empty text, which callers read as "no
  // token".
  if (!got) return std::make_pair(token::IdentityToken{}, std::string());
  return got;
}

// When the keyring has a token, it is returned even when a token file is in use. The file is read
// only when the keyring has none.
base::Result<std::string> Keeper::GetToken(const base::Context& ctx, const ipc::Configuration& cfg) {
  const bool file_in_use = TokenFileInUse();
  // Without a token file, the auth method lookup may change the certificate and key paths and find
  // a keychain certificate. The session is told of these through cert_inputs_found.
  if (!file_in_use && deps_.fetch_auth_method) {
    std::string cert_path, key_path;
    {
      std::lock_guard lock(mu_);
      cert_path = user_.cert_path;
      key_path = user_.key_path;
    }
    login::AuthMethod m = deps_.fetch_auth_method(cert_path, key_path, Criteria());
    {
      std::lock_guard lock(mu_);
      user_.cert_path = m.cert_path;
      user_.key_path = m.key_path;
      tls_cert_ = m.cert;
    }
    if (deps_.cert_inputs_found) deps_.cert_inputs_found(m.cert_path, m.key_path, m.cert.has_value());
  }
  pellogin::LoginInputs in;
  in.source_name = cfg.mtls_source_name;
  in.source_namespace = cfg.mtls_source_namespace;
  in.user = user_.uid;
  in.ca_text = cfg.cas;
  in.min_tls_version = TLSMinVersion();
  {
    std::lock_guard lock(mu_);
    in.cert_path = user_.cert_path;
    in.key_path = user_.key_path;
    in.key_pass = user_.key_pass;
    in.keychain_cert = tls_cert_;
  }
  // maker_ and web_ are set even when creation fails, to null and false, so HasIssuer and
  // IssueToken reflect the last attempt.
  auto made = deps_.create_issuer(user_.machine_id, !cfg.qvt_authed, true, false, cfg.api, cfg.org, in);
  {
    std::lock_guard lock(mu_);
    maker_ = made ? made->maker : nullptr;
    web_ = made ? made->web_only : false;
  }
  if (!made) return base::Fail(base::Errorf("unable to create token manager: {}", made.error()));

  auto stored = keyring::TokenFromKeyring(kClientName, cfg.api, user_.uid);
  if (stored) return stored->raw;
  // Not-found results, and every keyring miss while a token file is in use, stay silent, since a
  // miss there is expected.
  if (!file_in_use && !NotFound(stored.error())) logging::Warn("Unable to read token from keyring", {stored.error()});
  std::string token;
  if (file_in_use) {
    auto f = ReadTokenFile(ctx);
    if (!f) {
      SetInvalidTokenStatus(ctx, f.error(), cfg.hide_gui);
      return base::Fail(f.error());
    }
    token = f->second;
  }
  // An empty token means a login is needed. LoginTask starts one on this result.
  if (token.empty()) return std::string();
  // A token read from the file is copied into the keyring, where SendStart and later GetToken
  // calls read it first.
  if (auto st = keyring::TokenToKeyring(kClientName, cfg.api, user_.uid, token); !st) {
    return base::Fail(base::Errorf("unable to write token to keyring: {}", st.error()));
  }
  return token;
}

// The mode is read when the message is sent, so SetModeFrom must run before it for the message to
// carry the right mode.
base::Status Keeper::SendUserInfo(const base::Context& ctx, ipc::MessageType type, const std::string& token) {
  ipc::UserInfo info;
  info.uid = user_.uid;
  info.log_location = user_.log_location;
  info.mode = UserMode();
  info.token = token;
  info.username = user_.username;
  auto bytes = tessary::Encode(tessary::kEncodingJSON, info);
  if (!bytes) {
    logging::Error("Unable to encode user info", {bytes.error()});
    return base::Fail(bytes.error());
  }
  return deps_.send(ctx, type, tessary::ToString(*bytes));
}

// Does nothing without a configuration. The token is looked up in the keyring first, then in the
// token file.
void Keeper::SendStart(const base::Context& ctx) {
  auto cfg = deps_.get_config();
  if (!cfg) {
    logging::Warn("Skipping start due to no config set");
    return;
  }
  std::optional<token::IdentityToken> parsed;
  std::string text;
  if (auto stored = keyring::TokenFromKeyring(kClientName, cfg->api, user_.uid)) {
    parsed = stored->token;
    text = stored->raw;
  } else if (!TokenFileInUse() && !NotFound(stored.error())) {
    logging::Warn("Unable to read token from keyring", {stored.error()});
  }
  if (text.empty() && TokenFileInUse()) {
    auto f = ReadTokenFile(ctx);
    if (!f) {
      logging::Error("Unable to read token from file", {f.error()});
      SetInvalidTokenStatus(ctx, f.error(), cfg->hide_gui);
      return;
    }
    if (!f->second.empty()) {
      parsed = f->first;
      text = f->second;
    }
  }
  // The mode is set before sending, so that the start message carries the mode that matches the
  // token being sent.
  SetModeFrom(parsed ? &*parsed : nullptr);
  auto sent = SendUserInfo(ctx, ipc::MsgStartSession, text);
  if (!sent) {
    logging::Error("Unable to send start message", {sent.error()});
    return;
  }
  // The session counts as established only after the start message went out; then the daemon is
  // asked for its full status.
  established_session_ = true;
  if (deps_.session_started) deps_.session_started();
  if (auto st = deps_.send(ctx, ipc::MsgStatus, "ProvideFullStatus"); !st) {
    logging::Warn("Issue sending full status", {st.error()});
  }
}

// Runs in the order: get a token, then show the GUI if needed, then check freshness, then log in
// if required, then send to the daemon, then start upkeep. Any failure returns early and leaves
// upkeep as it was.
void Keeper::LoginTask(const base::Context& ctx, const base::Context& upkeep, const ipc::Configuration& cfg) {
  auto got = GetToken(ctx, cfg);
  if (!got) {
    logging::Error("Unable to get token", {got.error()});
    return;
  }
  std::string token = *got;
  // The GUI is started only when none exists and the configuration does not hide it.
  if (deps_.gui_exists && !deps_.gui_exists() && !cfg.hide_gui) {
    if (deps_.start_gui) deps_.start_gui(ctx);
    if (deps_.set_tray_status) deps_.set_tray_status("Authenticating", kLevelInProgress);
    if (deps_.set_component_status && deps_.current_component) {
      deps_.set_component_status(deps_.current_component(), "Authenticating", nullptr);
    }
  }
  std::optional<token::IdentityToken> parsed;
  if (!token.empty()) {
    auto p = token::ParseUnverified(token);
    if (!p) {
      logging::Error("Unable to parse identity token", {p.error()});
      return;
    }
    parsed = std::move(*p);
    // A web login cannot renew silently, and a token file is the administrator's: both are
    // used as they are.
    if (!TokenIsWebAuth() && !TokenFileInUse()) {
      const auto now = Clock().Now();
      if (NeedsRenewal(*parsed, now, cfg.token_validity)) {
        logging::Debug("Need to renew stored token");
        token.clear();
        parsed.reset();
      }
      // The original *got is reparsed because token may have just been cleared. The string already
      // parsed above, so this parse succeeds.
      auto exp = token::ParseUnverified(*got)->GetExpirationTime();
      logging::Debug("Token expiration info", {{"validity-check", ValidityCheck(cfg.token_validity)},
                                               {"expiry", exp ? base::FormatRFC3339(*exp) : std::string()},
                                               {"time-until-expiry", exp ? exp->Sub(now) : base::Duration(0)}});
    }
  }
  // An empty token here covers three cases: no stored token, a file token that is empty, and a
  // stale token that was cleared above.
  if (token.empty()) {
    logging::Info("Login required", {{"API", cfg.api}, {"organization", cfg.org}, {"CAs", cfg.cas}});
    auto done = pellogin::DoLogin(ctx, cfg.api, cfg.org, user_.uid, IssueToken(cfg.retry_auth, TokenIsWebAuth()),
                                  cfg.token_validity, nullptr);
    if (!done) {
      // A cancelled login, or one whose context ended, is not shown as an error.
      if (!ctx.Done() && !base::Is(done.error(), base::ErrCanceled())) {
        logging::Error("Unable to login", {done.error()});
        if (deps_.set_tray_status) deps_.set_tray_status("Login Error", kLevelError);
        if (deps_.set_component_status) deps_.set_component_status(ipc::ComponentAPI, done.error().Message(), &done.error());
      }
      return;
    }
    token = done->token;
    parsed = done->parsed;
  }
  SetTokenString(token);
  SetModeFrom(parsed ? &*parsed : nullptr);
  // qvt_authed configurations take the token as a session start; all others take it as a login
  // token.
  const ipc::MessageType type = cfg.qvt_authed ? ipc::MsgStartSession : ipc::MsgLoginToken;
  if (auto st = SendUserInfo(ctx, type, token); !st) {
    logging::Error("Unable to send start/login token message", {st.error()});
    return;
  }
  // With a token file the token is the administrator's, so no renewal tasks are started.
  if (!TokenFileInUse()) StartUpkeep(upkeep);
  logging::Info("Updated login");
}

// The returned function reads maker_ and the region only when it is called. An issuer recreated by
// a later GetToken, or a region changed since, is therefore used.
pellogin::TokenIssuer Keeper::IssueToken(bool retry, bool web) {
  return [this, retry, web](const base::Context& ctx, base::Duration validity) -> base::Result<std::string> {
    pellogin::IssuerMaker maker;
    {
      std::lock_guard lock(mu_);
      maker = maker_;
    }
    if (!maker) return base::Fail("no token issuer");
    return maker(retry, web, CurrentRegion())(ctx, validity);
  };
}

// The configuration's region wins when it is set. Otherwise the region comes from the current
// token's claim, and it is "" when neither has one.
std::string Keeper::CurrentRegion() {
  if (auto cfg = deps_.get_config(); cfg && !cfg->region.empty()) return cfg->region;
  auto t = token::ParseUnverified(TokenString());
  return t ? TokenRegion(*t) : "";
}

// Each renewal attempt is bounded by kRenewLimit, and the guard cancels the derived context on
// every return path.
base::Status Keeper::RenewToken(const base::Context& ctx, const ipc::Configuration& cfg) {
  auto [c, cancel] = base::WithTimeout(ctx, kRenewLimit);
  base::CancelOnExit guard(cancel);
  auto got = IssueToken(false, false)(c, cfg.token_validity);
  if (!got) return base::Fail(base::Errorf("unable to renew token: {}", got.error()));
  return StoreToken(ctx, cfg.api, *got);
}

base::Status Keeper::StoreToken(const base::Context& ctx, const std::string& api, const std::string& token) {
  SetTokenString(token);
  // The daemon first. A daemon that cannot be told now (restarting, its channel reconnecting)
  // asks for a session start when it is back, and the start takes the keychain's token: the
  // renewed one is kept there all the same, or the daemon would go on with the token it
  // replaced.
  auto sent = deps_.send(ctx, ipc::MsgRenewedToken, token);
  if (auto st = keyring::TokenToKeyring(kClientName, api, user_.uid, token); !st) {
    // When the send and the keyring write both fail, the send error is the one returned.
    if (!sent) return base::Fail(base::Errorf("unable to send token renew message: {}", sent.error()));
    return base::Fail(base::Errorf("unable to write token to keyring: {}", st.error()));
  }
  if (!sent) return base::Fail(base::Errorf("unable to send token renew message: {}", sent.error()));
  logging::Debug("Stored renewed token", {{"username", user_.username}, {"uid", user_.uid}});
  return base::Ok();
}

void Keeper::RunPeriodic(const base::Context& ctx, base::Duration validity, const std::string& api) {
  // The channel holds one token, so the manager can hand over a renewal without waiting for this
  // loop.
  base::Chan<std::string> tokens(1);
  authlib::PeriodicTokenManager mgr(IssueToken(false, false), validity, &Clock(),
                                    [](std::string_view msg, const base::Error& e) { logging::Error(msg, {e}); });
  // The manager and the channel are locals captured by reference, so the task is joined before
  // return and never outlives them.
  base::Task run = base::Task::Start([&] { mgr.Run(ctx, tokens); }, 0, "token-periodic");
  for (;;) {
    std::optional<std::string> got;
    if (base::Select(base::RecvCase(tokens, got), base::DoneCase(ctx)) == 1) break;
    // An empty receive means the channel was closed, and the loop ends as it does when ctx is
    // done.
    if (!got) break;
    if (auto st = StoreToken(ctx, api, *got); !st) logging::Error("Unable to store token", {st.error()});
  }
  run.Join();
}

// Runs until ctx ends or the token can no longer be kept. In the second case it asks the session
// to reinitialise. The Stopped guard logs on every exit path.
void Keeper::StartTokenManager(const base::Context& ctx) {
  struct Stopped {
    ~Stopped() { logging::Info("Token manager stopped"); }
  } stopped;
  std::optional<ipc::Configuration> cfg;
  // Polls the configuration once a second until one with a proxy exists, because the TTL query
  // needs the proxy. It returns if ctx ends first.
  for (;;) {
    cfg = deps_.get_config();
    if (cfg && !cfg->proxy.empty()) break;
    if (!base::Sleep(ctx, 1s, Clock())) return;
  }
  // A configured interval is capped at kLongestWait; zero or a negative value selects
  // kDefaultTTLInterval.
  const base::Duration interval = cfg->token_ttl_fetch_interval > base::Duration(0)
                                      ? std::min(cfg->token_ttl_fetch_interval, base::kLongestWait)
                                      : kDefaultTTLInterval;
  const base::Duration validity = cfg->token_validity;
  logging::Info("Starting token manager", {{"proxy", cfg->proxy},
                                           {"token-ttl-fetch-interval", cfg->token_ttl_fetch_interval},
                                           {"token-validity", validity}});
  base::HttpClient client(deps_.ttl_http);
  vantry::RetryOptions retry;
  retry.clock = &Clock();
  // Queries the lifetime; false when the token was refused and cannot be renewed.
  std::optional<TimePoint> revocation;
  // Each query overwrites revocation with the reported TTL, which may be empty. Only a refused
  // token whose renewal then fails returns false; other errors are logged and retried on the next
  // tick.
  auto query = [&]() -> bool {
    tokenttl::TTL r = tokenttl::GetTokenTTL(ctx, cfg->proxy, TokenString(), client, retry);
    revocation = r.ttl;
    if (r.ok()) return true;
    if (Rejected(r.errors.front())) {
      if (auto st = RenewToken(ctx, *cfg); !st) {
        logging::Warn("Unable to renew token, will fallback to reinit", {st.error()});
        return false;
      }
    } else {
      logging::Warn("Unable to get token TTL. Will check again later", {{"interval", interval}, r.errors.front()});
    }
    return true;
  };
  // A token that cannot be kept at start leads straight to reinitialisation, without starting the
  // periodic renewal.
  if (!query()) {
    if (deps_.reinitialize) deps_.reinitialize(ctx);
    return;
  }
  if (std::string tok = TokenString(); !tok.empty()) {
    auto parsed = token::ParseUnverified(tok);
    if (!parsed) {
      logging::Error("Unable to parse identity token", {parsed.error()});
      if (deps_.reinitialize) deps_.reinitialize(ctx);
      return;
    }
    // A stored token close to its expiry, or one whose lifetime exceeds the validity, is renewed
    // once before the periodic renewal starts.
    if (NeedsRenewal(*parsed, Clock().Now(), validity)) {
      logging::Debug("Need to renew stored token");
      auto [c, cancel] = base::WithCancel(ctx);
      base::CancelOnExit guard(cancel);
      auto got = IssueToken(false, false)(c, validity);
      if (!got) {
        if (!ctx.Done() && !base::Is(got.error(), base::ErrCanceled())) {
          logging::Error("Unable to renew token", {got.error()});
          if (deps_.reinitialize) deps_.reinitialize(ctx);
        }
        return;
      }
      if (auto st = StoreToken(ctx, cfg->api, *got); !st) logging::Error("Unable to store token", {st.error()});
    }
  }

  struct Periodic {
    base::CancelFunc cancel;
    base::Task task;
  };
  auto start_periodic = [&] {
    auto [c, cancel] = base::WithCancel(ctx);
    return std::make_unique<Periodic>(
        Periodic{cancel, base::Task::Start([this, c, validity, api = cfg->api] { RunPeriodic(c, validity, api); }, 0,
                                           "token-renewal")});
  };
  auto stop_periodic = [](std::unique_ptr<Periodic>& p) {
    if (!p) return;
    p->cancel();
    p->task.Join();
    p.reset();
  };
  std::unique_ptr<Periodic> periodic = start_periodic();
  // The ticker interval is the configured one plus 0 to 59 seconds of jitter.
  base::Ticker ticker(Clock(), interval + std::chrono::seconds(deps_.random_seconds()));
  for (;;) {
    // revocation stays set after a renewal until the next query replaces it. The ticker wait below
    // comes first, so the renewal is not repeated at once.
    if (revocation) {
      // The periodic renewal stops meanwhile, so that the two never renew at once.
      stop_periodic(periodic);
      const auto now = Clock().Now();
      // Every client whose token is revoked renews at its own hashed moment before the deadline,
      // instead of all of them renewing together.
      const auto renew_at = RenewAt(now, *revocation, user_.machine_id);
      logging::Info("Detected revocation. Will renew within an hour",
                    {{"expiry", Since(*revocation - kRevocationLead, now)}, {"time-until-renewal", Since(renew_at, now)}});
      std::optional<std::string> renewed;
      // Sleeps in kRevocationCheck steps until renew_at, then retries until a token is issued.
      // Cancellations and timeouts of single attempts are retried silently.
      while (!renewed) {
        if (!base::Sleep(ctx, kRevocationCheck, Clock())) return;
        if (Clock().Now() < renew_at) continue;
        // A web login cannot renew without the user, so a revoked web token makes the session
        // reinitialise.
        if (TokenIsWebAuth()) {
          if (deps_.reinitialize) deps_.reinitialize(ctx);
          return;
        }
        auto [c, cancel] = base::WithTimeout(ctx, kRenewLimit);
        base::CancelOnExit guard(cancel);
        auto got = IssueToken(false, false)(c, validity);
        if (got) {
          renewed = *got;
        } else if (!base::Is(got.error(), base::ErrCanceled()) && !base::Is(got.error(), base::ErrDeadlineExceeded())) {
          logging::Error("Unable to renew token", {got.error()});
        }
      }
      if (auto st = StoreToken(ctx, cfg->api, *renewed); !st) logging::Error("Unable to store token", {st.error()});
      periodic = start_periodic();
    }
    // Select returns 1 for the context case; the periodic renewal is stopped and joined before
    // returning.
    if (base::Select(base::RecvCase(ticker.C()), base::DoneCase(ctx)) == 1) {
      stop_periodic(periodic);
      return;
    }
    if (!query()) {
      stop_periodic(periodic);
      if (deps_.reinitialize) deps_.reinitialize(ctx);
      return;
    }
  }
}

// Used for web logins, which cannot renew silently. When the token's expiry is reached, the
// session reinitialises.
void Keeper::StartTokenExpirationTimer(const base::Context& ctx) {
  auto parsed = token::ParseUnverified(TokenString());
  if (!parsed) {
    logging::Error("Unable to parse identity token", {parsed.error()});
    return;
  }
  struct Stopped {
    ~Stopped() { logging::Info("Token expiration timer stopped"); }
  } stopped;
  const auto now = Clock().Now();
  auto left = Left(*parsed, now);
  auto exp = parsed->GetExpirationTime();
  logging::Info("Starting token expiration timer",
                {{"expiry", exp ? base::FormatRFC3339(*exp) : std::string()},
                 {"time-until-expiry", left.value_or(base::Duration(0))}});
  // A token without an expiry never triggers reinitialisation, so the task only waits for its
  // scope to end.
  if (!left) {
    (void)ctx.Wait();
    return;
  }
  // A negative time left is clamped to zero and fires at once; the wait is capped at kLongestWait.
  base::Timer timer(Clock(), std::clamp(*left, base::Duration(0), base::kLongestWait));
  if (base::Select(base::RecvCase(timer.C()), base::DoneCase(ctx)) == 0 && deps_.reinitialize) deps_.reinitialize(ctx);
}

// Cancels any previous upkeep and starts exactly one new task, either the expiry timer or the
// token manager, depending on how the last issuer was created.
void Keeper::StartUpkeep(const base::Context& ctx) {
  base::Context scope = ctx;
  bool web;
  {
    std::lock_guard lock(mu_);
    if (token_cancel_) token_cancel_();
    auto [c, cancel] = base::WithCancel(ctx);
    // token_ctx_ being set is what CheckForTokenManagerRestart takes as "upkeep was started".
    token_ctx_ = std::make_shared<base::Context>(c);
    token_cancel_ = cancel;
    scope = c;
    web = web_;
  }
  if (web) {
    Spawn([this, scope] { StartTokenExpirationTimer(scope); }, "token-expiry");
  } else {
    Spawn([this, scope] { StartTokenManager(scope); }, "token-manager");
  }
}

// Cancels the current upkeep scope only; its task ends by itself and is joined later by Spawn or
// the destructor.
void Keeper::StopUpkeep() {
  std::lock_guard lock(mu_);
  if (token_cancel_) token_cancel_();
}

void Keeper::SetInvalidTokenStatus(const base::Context& ctx, const base::Error& err, bool hide_gui) {
  if (deps_.gui_exists && !deps_.gui_exists() && !hide_gui && deps_.start_gui) deps_.start_gui(ctx);
  if (deps_.set_tray_status) deps_.set_tray_status("Invalid Token", kLevelWarning);
  if (deps_.set_component_status) deps_.set_component_status(ipc::ComponentAPI, err.Message(), &err);
}

// Restarts the token manager only when both configurations exist and either the token validity or
// the TTL fetch interval changed.
void Keeper::CheckForTokenManagerRestart(const base::Context& ctx, const std::optional<ipc::Configuration>& old_cfg,
                                         const std::optional<ipc::Configuration>& new_cfg) {
  if (!old_cfg || !new_cfg) return;
  if (old_cfg->token_validity == new_cfg->token_validity &&
      old_cfg->token_ttl_fetch_interval == new_cfg->token_ttl_fetch_interval) {
    return;
  }
  base::Context scope = ctx;
  {
    std::lock_guard lock(mu_);
    // Web logins use the expiry timer, and without started upkeep or a token there is nothing to
    // restart.
    if (web_ || !token_ctx_ || token_.empty()) return;
    token_cancel_();
    auto [c, cancel] = base::WithCancel(ctx);
    token_ctx_ = std::make_shared<base::Context>(c);
    token_cancel_ = cancel;
    scope = c;
  }
  Spawn([this, scope] { StartTokenManager(scope); }, "token-manager");
}

// Starts a reissue when the configuration names a region that differs from the token's own. It
// does not start one for qvt_authed configurations, token files, missing or unparsable tokens, or
// a token already in that region.
void Keeper::CheckForRegionChange(const base::Context& ctx, const std::optional<ipc::Configuration>& cfg) {
  if (!cfg || cfg->region.empty() || cfg->qvt_authed) return;
  if (TokenFileInUse()) return;
  std::string text = TokenString();
  if (text.empty()) return;
  auto parsed = token::ParseUnverified(text);
  if (!parsed || TokenRegion(*parsed) == cfg->region) return;
  bool expected = false;
  // The compare-exchange lets only one reissue run at a time; concurrent calls return without
  // waiting.
  if (!reissuing_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard lock(mu_);
    // A recent failure for the same region within kReissueHold suppresses another attempt, and the
    // flag is released again.
    if (reissue_region_ == cfg->region && Clock().Now() - reissue_at_ < kReissueHold) {
      reissuing_ = false;
      return;
    }
  }
  Spawn([this, ctx, p = std::move(*parsed), text, c = *cfg]() mutable { Reissue(ctx, std::move(p), text, c); },
        "token-reissue");
}

void Keeper::Reissue(const base::Context& ctx, token::IdentityToken parsed, std::string token, ipc::Configuration cfg) {
  // Releases reissuing_ on every return path.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{reissuing_};
  // Records the failed region and time for the hold in CheckForRegionChange.
  auto record = [&] {
    std::lock_guard lock(mu_);
    reissue_region_ = cfg.region;
    reissue_at_ = Clock().Now();
  };
  logging::Info("Reissuing token for region", {{"from", TokenRegion(parsed)}, {"to", cfg.region}});
  pellogin::ReissueInputs in;
  in.machine_id = user_.machine_id;
  in.api_url = cfg.api;
  in.org = cfg.org;
  in.min_tls_version = TLSMinVersion();
  in.user = user_.uid;
  in.ca_text = cfg.cas;
  in.transient = !TokenIsWebAuth();
  in.region = cfg.region;
  auto [c, cancel] = base::WithTimeout(ctx, kRenewLimit);
  base::CancelOnExit guard(cancel);
  auto got = deps_.reissue(c, in, token);
  if (!got) {
    logging::Warn("Unable to reissue token for region", {{"region", cfg.region}, got.error()});
    bool can_renew;
    {
      std::lock_guard lock(mu_);
      // On failure, a non-web session with an issuer falls back to an ordinary renewal. A renewal
      // that succeeds records nothing, so a later check may try again.
      can_renew = !web_ && maker_ != nullptr;
    }
    if (can_renew) {
      if (auto st = RenewToken(ctx, cfg); st) return;
      else logging::Warn("Unable to renew token for region", {{"region", cfg.region}, st.error()});
    }
    record();
    return;
  }
  // A reissued token for the wrong region is not stored, and the attempt counts as failed for the
  // hold.
  if (TokenRegion(got->parsed) != cfg.region) {
    logging::Warn("The reissued token is not for the requested region", {{"region", cfg.region}});
    record();
    return;
  }
  {
    // Success clears the hold, so a later region change is tried at once.
    std::lock_guard lock(mu_);
    reissue_region_.clear();
    reissue_at_ = {};
  }
  if (auto st = StoreToken(ctx, cfg.api, got->token); !st) logging::Error("Unable to store reissued token", {st.error()});
}

}  // namespace corvane::clients::tokenkeeper
