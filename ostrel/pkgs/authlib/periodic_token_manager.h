// Renews a token before it runs out: asks an issuer for a new one at half the validity and
// hands each new token to the owner.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace corvane::authlib {

using TokenIssuerFunc = std::function<base::Result<std::string>(const base::Context&, base::Duration validity)>;
// Where a failed renewal is reported (message, error).
using ErrorLogFunc = std::function<void(std::string_view, const base::Error&)>;

inline constexpr base::Duration kCheckInterval = std::chrono::seconds(60);
inline constexpr base::Duration kIssueTimeout = std::chrono::seconds(10);

class PeriodicTokenManager {
 public:
  // The clock and the log sink default to the system clock and standard error.
  PeriodicTokenManager(TokenIssuerFunc issuer, base::Duration validity, base::Clock* clock = nullptr,
                       ErrorLogFunc log = nullptr);

  // Checks every minute until ctx ends; from half a validity after the start (and half a
  // validity after each renewal) it calls the issuer with a 10 s limit and sends the new
  // token on `out`, waiting until the owner takes it or ctx ends. `out` is never closed here.
  void Run(const base::Context& ctx, base::Chan<std::string>& out) const;

 private:
  TokenIssuerFunc issuer_;
  base::Duration validity_;
  base::Clock* clock_;
  ErrorLogFunc log_;
};

PeriodicTokenManager NewPeriodicTokenManager(TokenIssuerFunc issuer, base::Duration validity);

}  // namespace corvane::authlib
