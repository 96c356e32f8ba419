/*
 * Implements the renewal loop. Run keeps a due time and waits on a fresh timer for each check
 * interval. Once the due time is reached it calls the issuer under a timeout, then logs a failure
 * or sends the token on the channel.
 */
#include "ostrel/pkgs/authlib/periodic_token_manager.h"

#include <cstdio>

#include "base/select.h"

namespace corvane::authlib {

PeriodicTokenManager::PeriodicTokenManager(TokenIssuerFunc issuer, base::Duration validity, base::Clock* clock,
                                           ErrorLogFunc log)
    : issuer_(std::move(issuer)), validity_(validity), clock_(clock ? clock : &base::SystemClock()), log_(std::move(log)) {
  if (!log_) {
    log_ = [](std::string_view msg, const base::Error& err) {
      std::fprintf(stderr, "ERROR %.*s err=\"%s\"\n", int(msg.size()), msg.data(), err.Message().c_str());
    };
  }
}

PeriodicTokenManager NewPeriodicTokenManager(TokenIssuerFunc issuer, base::Duration validity) {
  return PeriodicTokenManager(std::move(issuer), validity);
}

void PeriodicTokenManager::Run(const base::Context& ctx, base::Chan<std::string>& out) const {
  // The first renewal falls due half a validity after the start; with zero or negative validity it
  // is due at the first check.
  auto renew_at = clock_->Now() + validity_ / 2;
  for (;;) {
    base::Timer timer(*clock_, kCheckInterval);
    // Select returns the index of the ready case; 1 is the context ending, which stops the loop
    // without calling the issuer.
    if (base::Select(base::RecvCase(timer.C()), base::DoneCase(ctx)) == 1) return;
    auto now = clock_->Now();
    if (now < renew_at) continue;
    base::Result<std::string> token = [&] {
      auto [call_ctx, cancel] = base::WithTimeout(ctx, kIssueTimeout, clock_);
      // Releases the call's timeout as the lambda returns, before any logging or sending.
      base::CancelOnExit release(cancel);
      return issuer_(call_ctx, validity_);
    }();
    if (!token) {
      log_("Unable to renew token", token.error());
      continue;  // the renewal stays due: the next check tries again
    }
    if (!out.Send(ctx, std::move(*token))) return;
    // The next due time counts from this check's time, not from when the owner took the token.
    renew_at = now + validity_ / 2;
  }
}

}  // namespace corvane::authlib
