/*
 * Finds the identity token a session starts with, trying sources in a fixed order and returning
 * the first that yields one. The order is the keyring entry for this client, API URL and machine,
 * then a login with the JWT from the QVT config file, then the token file, and last a login set on
 * wait_for_token_. A keyring error other than "not found", an unreadable JWT config, a failed QVT
 * login or an unreadable token file is logged, and the next source is tried. A token taken from
 * the file is copied to the keyring so the next call finds it there, and a failed copy ends the
 * call.
 */
#include "base/select.h"
#include "daemon/internal/runner/runner.h"
#include "internal/qvt/config.h"
#include "internal/xdg/xdg.h"
#include "pellib/login/keyring.h"

namespace corvane::daemon::runner {

base::Result<std::pair<token::IdentityToken, std::string>> Runner::WaitUntilAuthenticated(const base::Context& ctx) {
  const std::string api = APIURL();
  const std::string& machine = settings_.machine_id;

  auto stored = login::TokenFromKeyring(pellogin::kClientName, api, machine);
  // A stored entry with empty raw text counts as missing, and the token's expiry is not checked
  // here.
  if (stored && !stored->raw.empty()) return std::make_pair(std::move(stored->token), std::move(stored->raw));
  if (!stored && stored.error().Message().find("not found") == std::string::npos) {
    logging::Warn("Unable to read token from keyring", {stored.error()});
  }

  if (!jwt_file_.empty()) {
    auto jwt_config = qvt::ReadJWTConfig(jwt_file_);
    if (!jwt_config) {
      logging::Warn("Unable to read JWT config", {jwt_config.error()});
    } else if (*jwt_config) {
      if (std::string jwt = (*jwt_config)->Token(); !jwt.empty()) {
        auto got = pellogin::LoginWithQvtToken(ctx, machine, api, "", tls_.HttpOptions(), "qvt", "/", jwt,
                                               qvt_validity_, settings_.region, opts_.login);
        if (got) return got;
        logging::Warn("Unable to auth with QVT token", {got.error()});
      }
    }
  }

  // An empty token path means no token file is configured, so this source is skipped.
  if (!xdg::TokenFile().empty()) {
    auto from_file = config::ReadTokenFromFile(ctx, &clock_);
    if (!from_file) {
      logging::Warn("Unable to read token from file. Falling back to waiting for a token", {from_file.error()});
    } else {
      if (auto st = login::TokenToKeyring(pellogin::kClientName, api, machine, from_file->second); !st) {
        return base::Fail(base::Errorf("unable to write token to keyring: {}", st.error()));
      }
      return std::move(*from_file);
    }
  }

  logging::Info("Waiting for login...");
  SetStatus(ctx, ipc::StatusLoginRequired, "", ipc::ComponentAPI);
  // The value is read, not taken: the dispatch clears it when it starts a session for a new
  // user, and a reload must find the same login again.
  if (base::Select(base::RecvCase(wait_for_token_->Notify()), base::DoneCase(ctx)) == 1) {
    // Index 1 is the context's case, so its own error, a cancellation or a deadline, is what the
    // caller gets.
    return base::Fail(*ctx.Err());
  }
  auto [value, ok] = wait_for_token_->Get();
  // ok is false when the notification arrived with no value set, as after a Reset.
  if (!ok) return base::Fail("received wait for token notification with no token");
  logging::Info("Received login");
  auto parsed = token::ParseUnverified(value);
  if (!parsed) return base::Fail(base::Errorf("unable to parse identity token: {}", parsed.error()));
  return std::make_pair(std::move(*parsed), std::move(value));
}

}  // namespace corvane::daemon::runner
