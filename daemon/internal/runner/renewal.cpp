/*
 * Checks a renewed token against the session's current one in a fixed order: a current token must
 * exist, then the same non-empty issuer, the same audience, an expiry, and times within a minute's
 * leeway. Last comes a request the issuer must answer, so a token that fails locally never reaches
 * the network.
 */
#include "daemon/internal/runner/renewal.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/config/config.h"
#include "pellib/vantry/vantry.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kProveLimit = 15s;
constexpr base::Duration kLeeway = 60s;

}  // namespace

// Each check builds a new client from the options captured by value.
ProveTokenFunc ProveWithDiscovery(base::HttpClientOptions tls) {
  return [tls = std::move(tls)](const base::Context& ctx, std::string_view issuer,
                               std::string_view token) -> base::Status {
    const base::HttpClient client = config::NewClient(tls);
    auto info = pellib::vantry::GetVantryInfo(ctx, issuer, token, client, kProveLimit);
    if (!info) return base::Fail(base::Errorf("the issuer did not accept the token: {}", info.error()));
    return base::Ok();
  };
}

base::Status CheckRenewedToken(const base::Context& ctx, const token::IdentityToken& renewed, std::string_view text,
                               const token::IdentityToken* current, base::Clock& clock, const ProveTokenFunc& prove) {
  if (current == nullptr) return base::Fail("there is no session token to renew");
  // An empty session issuer refuses every renewal, even one that also has no issuer.
  if (current->GetIssuer().empty() || renewed.GetIssuer() != current->GetIssuer()) {
    return base::Fail(
        fmt::format("issuer '{}' is not the session's issuer '{}'", renewed.GetIssuer(), current->GetIssuer()));
  }
  // Compared as sets: order and repeats do not matter, so ["a","b"] matches ["b","a","a"].
  const std::set<std::string> want(current->GetAudience().begin(), current->GetAudience().end());
  const std::set<std::string> got(renewed.GetAudience().begin(), renewed.GetAudience().end());
  if (want != got) {
    return base::Fail(fmt::format("audience [{}] is not the session's [{}]", fmt::join(got, ","), fmt::join(want, ",")));
  }
  if (!renewed.exp) return base::Fail("the token has no expiry");
  if (auto st = config::ValidateTokenWithLeeway(text, kLeeway, &clock); !st) return st;
  return prove(ctx, renewed.GetIssuer(), text);
}

}  // namespace corvane::daemon::runner
