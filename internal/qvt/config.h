// The installation file of the registration service and the claims of its token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::qvt {

// The installation file: the service's address and the installation token.
struct JWTConfig {
  std::string registry_url;   // resources.apis.installationRegistry.url
  std::string authorization;  // resources.apis.installationRegistry.headers.Authorization

  // The installation JWT: the Authorization value after exactly "Bearer ", trimmed; "" when
  // the value has another form.
  std::string Token() const;
  base::Result<struct RegistrationClaims> GetRegistrationClaims() const;
  // The token's issuer, or "" when its claims cannot be read.
  std::string GetTokenIssuer() const;
  // True when the profile's source is "updater:saas".
  bool IsQvtUpdaterManaged() const;
};

struct RegistrationClaims {
  std::string iss;
  std::string kind, realm, region, source;  // profile.*
  int64_t ten = 0;
};

// A missing or empty file gives no configuration and no error.
base::Result<std::optional<JWTConfig>> ReadJWTConfig(std::string_view path);
// Decodes the file's JSON (names it does not read are ignored).
base::Result<JWTConfig> DecodeJWTConfig(std::string_view json);

// Platform identity tokens issued through the registration service carry "@origin=qvt" or
// "qvt:cus=" identity claims.
bool IsQvtToken(std::string_view token);
// The value of the first "qvt:iss=" identity claim, or "".
std::string GetQvtIssuer(std::string_view token);

}  // namespace corvane::qvt
