/*
 * Reads the registration service's installation file and the claims inside its bearer token, and
 * recognises platform identity tokens issued through that service. ReadJWTConfig loads the file
 * and passes its text to DecodeJWTConfig, which pulls the registry URL and Authorization header
 * out of nested objects with json::Reader. Token strips the "Bearer " prefix, and
 * GetRegistrationClaims splits that token, decodes its middle segment and reads the claims.
 * GetTokenIssuer and IsQvtUpdaterManaged re-run that decode on every call and fold any failure
 * into "" or false. IsQvtToken and GetQvtIssuer take a separate token string and look only at its
 * identity claims.
 */
#include "internal/qvt/config.h"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "internal/qvt/jsonread.h"
#include "ostrel/pkgs/token/identity_token.h"
#include "ostrel/pkgs/token/jwt.h"

namespace corvane::qvt {

namespace {

// Matched case-sensitively and with exactly one space, so "bearer x" or a bare "Bearer" give no
// token.
constexpr std::string_view kBearer = "Bearer ";
// An installation file is a small JSON document; refuse to load anything huge.
constexpr std::size_t kMaxJWTFile = 1 << 20;

std::string_view TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string JWTConfig::Token() const {
  std::string_view a = authorization;
  if (a.size() < kBearer.size() || a.substr(0, kBearer.size()) != kBearer) return "";
  // Whitespace on both sides of the rest is dropped: "Bearer   abc \t" gives "abc", and "Bearer "
  // gives "".
  return std::string(TrimSpace(a.substr(kBearer.size())));
}

base::Result<RegistrationClaims> JWTConfig::GetRegistrationClaims() const {
  std::string token = Token();
  if (token.empty()) return base::Fail("qvt JWT token is missing");
  auto first = token.find('.');
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  // Exactly two dots are required. For "a.b.c", first is 1 and second is 3, so the payload taken
  // below is the single character at offset 2.
  if (first == std::string::npos || second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return base::Fail("invalid QVT JWT format");
  }
  auto payload = token::Base64URLDecode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return base::Fail(base::Errorf("unable to decode QVT JWT payload: {}", payload.error()));
  auto doc = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  auto fail = [](std::string_view why) {
    return base::Fail(base::Errorf("unable to unmarshal QVT JWT claims: {}", base::MakeError(std::string(why))));
  };
  if (doc.is_discarded()) return fail("invalid JSON");
  if (!doc.is_object()) return fail("claims are not a JSON object");
  RegistrationClaims c;
  // Absent or null claims keep their defaults ("" and 0). A wrong type is recorded and reported
  // once at the end, and the profile reader shares that record.
  json::Reader r(doc);
  r.String("iss", c.iss);
  r.Int("ten", c.ten);
  if (auto profile = r.Object("profile")) {
    json::Reader p(*profile, r);
    p.String("kind", c.kind);
    p.String("realm", c.realm);
    p.String("region", c.region);
    p.String("source", c.source);
  }
  if (auto err = r.Error()) return fail(*err);
  return c;
}

std::string JWTConfig::GetTokenIssuer() const {
  auto c = GetRegistrationClaims();
  return c ? c->iss : "";
}

bool JWTConfig::IsQvtUpdaterManaged() const {
  auto c = GetRegistrationClaims();
  return c && c->source == "updater:saas";
}

base::Result<JWTConfig> DecodeJWTConfig(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("unable to decode application/json: invalid JSON");
  if (!doc.is_object()) return base::Fail("unable to decode application/json: not a JSON object");
  JWTConfig cfg;
  json::Reader r(doc);
  if (auto resources = r.Object("resources")) {
    json::Reader rr(*resources, r);
    if (auto apis = rr.Object("apis")) {
      json::Reader ar(*apis, r);
      if (auto reg = ar.Object("installationRegistry")) {
        json::Reader gr(*reg, r);
        gr.String("url", cfg.registry_url);
        if (auto headers = gr.Object("headers")) {
          json::Reader hr(*headers, r);
          hr.String("Authorization", cfg.authorization);
        }
      }
    }
  }
  if (auto err = r.Error()) return base::Fail("unable to decode application/json: " + *err);
  return cfg;
}

base::Result<std::optional<JWTConfig>> ReadJWTConfig(std::string_view path) {
  auto data = base::ReadFileNoFollow(path, kMaxJWTFile);
  if (!data) {
    struct stat st {};
    // Only a path that does not exist counts as no configuration. Any other read failure is an
    // error, such as a folder at the path.
    if (::stat(std::string(path).c_str(), &st) != 0 && errno == ENOENT) return std::optional<JWTConfig>{};
    return base::Fail(base::Errorf("Unable to read JWT file '{}': {}", path, data.error()));
  }
  // A zero-byte file is also no configuration, rather than a JSON decode error.
  if (data->empty()) return std::optional<JWTConfig>{};
  auto cfg = DecodeJWTConfig(*data);
  if (!cfg) return base::Fail(base::Errorf("unable to decode file '{}': {}", path, cfg.error()));
  return std::optional<JWTConfig>(std::move(*cfg));
}

namespace {
std::optional<token::IdentityToken> Parse(std::string_view t) {
  auto tok = token::ParseUnverified(t);
  if (!tok) return std::nullopt;
  return std::move(*tok);
}
}  // namespace

bool IsQvtToken(std::string_view t) {
  auto tok = Parse(t);
  if (!tok) return false;
  for (const auto& claim : tok->identity) {
    // These are prefix matches, so the first claim that begins with either string decides.
    if (claim.starts_with("@origin=qvt") || claim.starts_with("qvt:cus=")) return true;
  }
  return false;
}

std::string GetQvtIssuer(std::string_view t) {
  auto tok = Parse(t);
  if (!tok) return "";
  constexpr std::string_view kPrefix = "qvt:iss=";
  for (const auto& claim : tok->identity) {
    // The first matching claim wins and later ones are ignored.
    if (claim.starts_with(kPrefix)) return claim.substr(kPrefix.size());
  }
  return "";
}

}  // namespace corvane::qvt
