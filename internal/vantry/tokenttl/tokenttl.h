// The token-lifetime query: asks the gateway from when it stops accepting the caller's
// current token, so that the client renews early when its organisation revokes it.
//
//   GET <gateway>/_pellory/tokenttl   Authorization: Bearer <token>
//   200 {"TTL": "<RFC 3339>"}  revocation time
//   204                        no revocation time
//   401 / 403                  the token is refused (vantry::ErrUnauthorized / ErrForbidden)
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "internal/vantry/client.h"

namespace corvane::tokenttl {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kTokenTTLPath = "/_pellory/tokenttl";

struct TTL {
  // The moment the gateway stops accepting the token; none when it named none.
  std::optional<TimePoint> ttl;
  // Empty on success. Otherwise the failure of each attempt in order; a refused token is the
  // only entry; a cancellation ends the list with the context's error.
  vantry::Errors errors;
  bool ok() const { return errors.empty(); }
};

// Up to opts.tries attempts, opts.pause apart, each bounded by opts.request_limit. Refused
// tokens are not retried. A time in the past comes back as now + 1 minute.
TTL GetTokenTTL(const base::Context& ctx, std::string_view gateway_url, std::string_view token,
                const base::HttpClient& client, const vantry::RetryOptions& opts = {});

// One request, bounded by `limit` on top of ctx.
base::Result<std::optional<TimePoint>> GetTokenTTLOnce(const base::Context& ctx, std::string_view gateway_url,
                                                       std::string_view token, const base::HttpClient& client,
                                                       base::Duration limit, base::Clock& clock);

// The body of a 200 answer. null, a missing "TTL" or "TTL": null carry no time.
base::Result<std::optional<TimePoint>> DecodeTokenExpiry(std::string_view body);

}  // namespace corvane::tokenttl
