// The check a renewed token passes before it replaces the session's token. The menu-bar client
// renews the user's token and hands it over; since the token decides which platform the daemon
// asks for its configuration and whose identity the machine's traffic carries, it is taken only
// when the session's own issuer issued it for the same audience, it is within its times, and
// the issuer accepts it.
#pragma once

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "ostrel/pkgs/token/identity_token.h"

namespace corvane::daemon::runner {

// Asks the issuer whether it accepts the token; an error when it does not or cannot be asked.
using ProveTokenFunc =
    std::function<base::Status(const base::Context& ctx, std::string_view issuer, std::string_view token)>;

// One authenticated request for the discovery document at the issuer, bounded by 15 s.
ProveTokenFunc ProveWithDiscovery(base::HttpClientOptions tls);

// Checks `renewed` (its text is `text`) against the session's current token: same non-empty
// issuer, same audience, an expiry still ahead (and not-before and issued-at not ahead, with a
// minute of leeway), and then a request that the issuer answers. No current token: refused.
base::Status CheckRenewedToken(const base::Context& ctx, const token::IdentityToken& renewed, std::string_view text,
                               const token::IdentityToken* current, base::Clock& clock, const ProveTokenFunc& prove);

}  // namespace corvane::daemon::runner
