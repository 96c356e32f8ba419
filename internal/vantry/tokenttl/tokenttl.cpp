/*
 * Asks the gateway when it stops accepting a bearer token. GetTokenTTL runs GetTokenTTLOnce under
 * FetchWithRetries, and each attempt builds one authenticated GET bounded by a timeout. It maps
 * 200 to a decoded time, 204 to no time, and 401 or 403 to an auth error; any other status becomes
 * a status error. DecodeTokenExpiry turns a 200 body into an optional time. One clock, from opts
 * or the system, is shared by every attempt and decides when a returned time counts as past.
 */
#include "internal/vantry/tokenttl/tokenttl.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/timetext.h"
#include "internal/logging/log.h"
#include "pellib/vantry/vantry.h"

namespace corvane::tokenttl {

// Decision order: a parse error fails with the parser's message; JSON null means no time; a
// non-object fails; a missing or null "TTL" means no time; a non-string fails. For example,
// {"TTL":5} fails while "{}" gives no time.
base::Result<std::optional<TimePoint>> DecodeTokenExpiry(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return base::Fail(base::MakeError(e.what()));
  }
  if (doc.is_null()) return std::optional<TimePoint>{};
  if (!doc.is_object()) return base::Fail("json: cannot unmarshal a non-object into tokenExpiry");
  auto it = doc.find("TTL");
  if (it == doc.end() || it->is_null()) return std::optional<TimePoint>{};
  if (!it->is_string()) return base::Fail("json: TTL is not an RFC 3339 time text");
  // Malformed time text, such as month 13, fails with the parser's error.
  auto t = base::ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return base::Fail(t.error());
  return std::optional<TimePoint>(t->ToTimePoint());
}

base::Result<std::optional<TimePoint>> GetTokenTTLOnce(const base::Context& ctx, std::string_view gateway_url,
                                                       std::string_view token, const base::HttpClient& client,
                                                       base::Duration limit, base::Clock& clock) {
  base::HttpRequest req;
  req.method = "GET";
  // One trailing slash of the gateway URL is dropped. The tests show "gw" and "gw/" both reach
  // "/_pellory/tokenttl", while "gw//" reaches "//_pellory/tokenttl".
  req.url = pellib::vantry::TrimOneSlash(gateway_url) + std::string(kTokenTTLPath);
  // A token is one header value: a line break in it would add headers of its own.
  if (token.find_first_of("\r\n") != std::string_view::npos || req.url.find_first_of(" \r\n") != std::string::npos) {
    return base::Fail(base::Errorf("unable to build request: {}",
                                   base::MakeError("invalid control character in URL or token")));
  }
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));

  // The guard releases the timeout on every return path, and the limit only shortens what ctx
  // already allows.
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  base::CancelOnExit guard(cancel);
  auto resp = client.Do(c, req);
  if (!resp) return base::Fail(base::Errorf("unable to send request: {}", resp.error()));
  switch (resp->status) {
    case 200: {
      auto t = DecodeTokenExpiry(resp->body);
      if (!t) return base::Fail(base::Errorf("unable to decode token ttl: {}", t.error()));
      if (*t) {
        const auto now = clock.Now();
        // A time strictly before now is replaced by now plus one minute. For example, now minus 1h
        // becomes now plus 1min; a time equal to now is kept.
        if (**t < now) {
          // Record times subtract with saturation: a time held at the clock's first instant is
          // further from now than a duration reaches.
          logging::Warn("TTL came back older than now; setting to one minute ahead",
                        {{"ttl", base::FormatRFC3339(**t)},
                         {"until", base::Time(**t) - base::Time(now)}});
          *t = now + std::chrono::minutes(1);
        }
      }
      return *t;
    }
    case 204:
      return std::optional<TimePoint>{};
    case 401:
    case 403:
      // Both refusal statuses go through AuthError with the quoted body, so the gateway's text
      // stays in the message.
      return base::Fail(*pellib::vantry::AuthError(resp->status, base::QuoteBody(resp->body)));
    default:
      // The full request URL and the quoted body go into the message, for example "...tokenttl.
      // must be 200, got 500: a".
      return base::Fail(fmt::format("invalid status code from {}. must be 200, got {}: {}", req.url, resp->status,
                                    base::QuoteBody(resp->body)));
  }
}

TTL GetTokenTTL(const base::Context& ctx, std::string_view gateway_url, std::string_view token,
                const base::HttpClient& client, const vantry::RetryOptions& opts) {
  // When opts names no clock the system clock is used, and the same clock reaches every attempt.
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  TTL out;
  out.errors = vantry::FetchWithRetries(
      ctx, gateway_url, vantry::Backend::kPlatform,
      [&](const base::Context& c) -> base::Status {
        auto t = GetTokenTTLOnce(c, gateway_url, token, client, opts.request_limit, clock);
        if (!t) return base::Fail(t.error());
        out.ttl = *t;
        return base::Ok();
      },
      opts);
  // Whenever errors are reported, ttl is cleared, even if an attempt had set it.
  if (!out.errors.empty()) out.ttl.reset();
  return out;
}

}  // namespace corvane::tokenttl
