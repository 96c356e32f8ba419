/*
 * Reads the session's token from its file, checks its time claims against a clock with some
 * leeway, and pulls the principal, region and organization out of its identity claims.
 * ParseRawClaims splits the token into three dot-separated segments, decodes the header and
 * payload as base64url JSON objects and reads exp, iat and nbf as numbers. ValidateTokenWithLeeway
 * compares those numbers with the current time. ReadTokenFromFile reads and trims the file, parses
 * the token, runs the time checks with a 60-second leeway and logs whose token it is. RemoveToken
 * clears the keyring entry for an API URL and account.
 */
#include <cerrno>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/file.h"
#include "base/syserror.h"
#include "internal/config/config.h"
#include "internal/logging/log.h"
#include "internal/xdg/xdg.h"
#include "ostrel/pkgs/token/jwt.h"
#include "pellib/login/keyring.h"

namespace corvane::config {
namespace {

// A token file holds one token; anything far larger is not one.
constexpr std::size_t kMaxTokenFile = 1 << 20;

// The registered times of a token, in seconds since the epoch (fractions allowed).
struct RawClaims {
  std::optional<long double> exp;
  std::optional<long double> iat;
  std::optional<long double> nbf;
};

// A missing or null claim counts as absent. A claim of any other non-number type, including a
// boolean, throws; ParseRawClaims turns that throw into a failure.
std::optional<long double> NumericDate(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw std::runtime_error(fmt::format("invalid type for claim {}", key));
  long double v = it->get<long double>();
  if (!std::isfinite(v)) throw std::runtime_error(fmt::format("invalid value for claim {}", key));
  return v;
}

// Splits on every dot, so "a.b.c" gives three segments while "a.b" or "a.b.c.d" fail the count
// check. The third segment is never decoded. The header must be a JSON object but its fields are
// not read.
base::Result<RawClaims> ParseRawClaims(std::string_view token) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return base::Fail("token contains an invalid number of segments");
  auto header = token::Base64URLDecode(parts[0]);
  if (!header) return base::Fail(base::Errorf("malformed token header: {}", header.error()));
  auto payload = token::Base64URLDecode(parts[1]);
  if (!payload) return base::Fail(base::Errorf("malformed token payload: {}", payload.error()));
  // JSON parse errors and the throws from NumericDate both land in the catch below as a failed
  // result rather than escaping.
  try {
    if (!nlohmann::json::parse(*header).is_object()) return base::Fail("malformed token header: not an object");
    auto j = nlohmann::json::parse(*payload);
    if (!j.is_object()) return base::Fail("malformed token payload: not an object");
    return RawClaims{NumericDate(j, "exp"), NumericDate(j, "iat"), NumericDate(j, "nbf")};
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// Converts a clock reading to fractional seconds since the epoch, the same unit as the claims.
long double Seconds(base::Clock::TimePoint t) {
  return std::chrono::duration<long double>(t.time_since_epoch()).count();
}

// A span of seconds as a duration, held within what a duration can carry.
base::Duration ClampedDuration(long double seconds) {
  // kMax is the largest number of seconds whose nanosecond count still fits in int64_t, so the
  // multiplication below cannot overflow.
  constexpr long double kMax = static_cast<long double>(std::numeric_limits<int64_t>::max()) / 1e9L;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return base::Duration(static_cast<int64_t>(seconds * 1e9L));
}

// Claims are scanned in their stored order and each is tried against every prefix, so claim order
// decides the result. For identity ["@apptoken:name=x", "@usertoken:name=y"], Principal gives "x".
// The result is empty when no claim matches.
std::string FirstClaimAfter(const token::IdentityToken& t, std::initializer_list<std::string_view> prefixes) {
  for (const auto& claim : t.identity) {
    for (auto p : prefixes) {
      if (claim.starts_with(p)) return claim.substr(p.size());
    }
  }
  return "";
}

// Strips leading and trailing whitespace, such as a trailing newline at the end of a token file.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// Each call returns the same error object, built on first use.
const base::Error& ErrTokenExpired() {
  static const base::Error e = base::Error::New("token is expired");
  return e;
}
const base::Error& ErrTokenUsedBeforeIssued() {
  static const base::Error e = base::Error::New("token used before issued");
  return e;
}
const base::Error& ErrTokenNotValidYet() {
  static const base::Error e = base::Error::New("token is not valid yet");
  return e;
}

// A null clock means the system clock. Every check runs, so one token can fail several of them.
base::Status ValidateTokenWithLeeway(std::string_view token, base::Duration leeway, base::Clock* clock) {
  auto claims = ParseRawClaims(token);
  if (!claims) return base::Fail(base::Errorf("unable to parse the token with raw jwt lib: {}", claims.error()));
  const long double now = Seconds((clock ? *clock : base::SystemClock()).Now());
  const long double slack = std::chrono::duration<long double>(leeway).count();
  std::vector<base::Error> failed;
  // With exp = 1000 and a 60-second leeway, now = 1050 passes because 990 < 1000. At now = 1060
  // the token fails, since 1000 < 1000 is false, and the message reports it expired by 60s.
  if (claims->exp && !(now - slack < *claims->exp)) {
    failed.push_back(base::Errorf("{} by {}", ErrTokenExpired(), base::FormatDuration(ClampedDuration(now - *claims->exp))));
  }
  // iat and nbf fail only when they lie more than the leeway in the future.
  if (claims->iat && *claims->iat > now + slack) failed.push_back(ErrTokenUsedBeforeIssued());
  if (claims->nbf && *claims->nbf > now + slack) failed.push_back(ErrTokenNotValidYet());
  if (!failed.empty()) {
    // One error that records every failed check and reads as the last one.
    std::string text = failed.back().Message();
    return base::Fail(base::Errorf("invalid token: {}", base::MakeError(std::move(text), std::move(failed))));
  }
  return base::Ok();
}

std::string Principal(const token::IdentityToken& t) { return FirstClaimAfter(t, {"@usertoken:name=", "@apptoken:name="}); }

std::string Region(const token::IdentityToken& t) { return FirstClaimAfter(t, {"@region="}); }

// With restrictions, the namespace is split on "/" and the third element is used when there are
// more than three. For "a/b/c/d" that gives "c", and "/x/org/y" gives "org". A namespace with
// three or fewer elements, or no restrictions, falls back to the "@org=" claim.
std::string Org(const token::IdentityToken& t) {
  if (t.restrictions) {
    std::vector<std::string_view> parts;
    std::string_view ns = t.restrictions->namespace_;
    for (std::size_t start = 0;;) {
      auto slash = ns.find('/', start);
      parts.push_back(ns.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() > 3) return std::string(parts[2]);
  }
  return FirstClaimAfter(t, {"@org="});
}

base::Result<std::pair<token::IdentityToken, std::string>> ReadTokenFromFile(const base::Context&, base::Clock* clock) {
  // An empty path is reported like a missing file (ENOENT). Both read paths cap the size at
  // kMaxTokenFile.
  const std::string path = xdg::TokenFile();
  // Run as root, a token file that another user could write would let them choose the
  // session's token, and with it the platform the daemon talks to.
  auto data = path.empty() ? base::Result<std::string>(base::Fail(base::SysError("open", ENOENT)))
              : xdg::MustCheckTrust() ? base::ReadTrustedFile(path, kMaxTokenFile)
                                      : base::ReadFileNoFollow(path, kMaxTokenFile);
  if (!data) return base::Fail(base::Errorf("unable to read token: {}", data.error()));
  // The trimmed text is what gets parsed and time-checked, and it is also what is returned.
  std::string text = Trim(*data);
  auto parsed = token::ParseUnverified(text);
  if (!parsed) return base::Fail(base::Errorf("unable to parse token: {}", parsed.error()));
  // The time checks run on the raw segments separately from ParseUnverified, with a fixed
  // 60-second leeway.
  if (auto st = ValidateTokenWithLeeway(text, std::chrono::seconds(60), clock); !st) return base::Fail(st.error());
  std::vector<std::string> aud = parsed->GetAudience();
  logging::Info("Token verified", {{"file", path},
                                   {"principal", Principal(*parsed)},
                                   {"exp", parsed->exp ? std::to_string(*parsed->exp) : std::string()},
                                   {"iss", parsed->GetIssuer()},
                                   {"aud", aud}});
  logging::Debug("Token claims", {{"claims", parsed->identity}});
  return std::make_pair(std::move(*parsed), std::move(text));
}

base::Status RemoveToken(std::string_view api_url, std::string_view account) {
  logging::Debug("Looking for token to remove", {{"user", account}});
  // A keyring error whose message contains "not found" means there was nothing to remove, so it is
  // not treated as a failure. Any other keyring error is returned.
  if (auto st = login::RemoveTokenFromKeyring("corvane", api_url, account); st) {
    logging::Info("Removed token from keyring");
  } else if (st.error().Message().find("not found") == std::string::npos) {
    return base::Fail(base::Errorf("unable to remove token from keyring: {}", st.error()));
  }
  // When the token file is overridden, this path only logs a warning. Otherwise the function
  // returns success once the keyring step is done.
  if (xdg::TokenFileOverridden()) logging::Warn("Skipping token file deletion as token file is overridden");
  return base::Ok();
}

}  // namespace corvane::config
