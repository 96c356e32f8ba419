// Identity tokens of the authentication service: a JWT whose payload carries identity claims.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "ostrel/pkgs/permissions/permissions.h"
#include "ostrel/pkgs/claims/claims.h"

struct evp_pkey_st;

namespace corvane::token {

// What a token may do; narrowing lives in the permissions package.
using Restrictions = permissions::Restrictions;
using permissions::RestrictionsViolation;

struct Source {
  std::string type;        // "type", always written
  std::string namespace_;  // "namespace"
  std::string name;        // "name"
};

struct OAuthApplication {
  std::string id;          // "ID"
  std::string namespace_;  // "namespace"
  std::string name;        // "name"
  bool Empty() const { return id.empty() && namespace_.empty() && name.empty(); }
};

struct OAuthClient {
  std::string client_id;   // "clientID"
  std::string namespace_;  // "namespace"
  bool Empty() const { return client_id.empty() && namespace_.empty(); }
};

class IdentityToken {
 public:
  // Seconds since the epoch as tokens carry them: any 64-bit value, far past the clock's range.
  using TimePoint = base::Time;

  std::vector<std::string> identity;
  bool refresh = false;
  std::string scope;
  std::map<std::string, std::string> opaque;
  std::optional<Restrictions> restrictions;
  Source source;
  OAuthApplication oauth_application;
  OAuthClient oauth_client;

  // Registered claims; whole seconds since the epoch for the times.
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  std::optional<int64_t> exp;
  std::optional<int64_t> nbf;
  std::optional<int64_t> iat;
  std::string jti;

  // Claim key to its values, in claim order; claims without "=" are skipped.
  claims::Map Map() const;

  // Signs the token with an ECDSA P-256 key. Sets jti, iat, iss, aud (and exp when given),
  // keeps only the claims under the cloak prefixes when any are given, adds the derived
  // claims and sorts them. Changes this record.
  base::Result<std::string> JWT(evp_pkey_st* key, std::string_view kid, std::string_view issuer,
                                const std::vector<std::string>& audience,
                                std::optional<TimePoint> expiry,
                                const std::vector<std::string>& cloak);

  // The claims that restate the record's own fields, in their fixed order.
  std::vector<std::string> DerivedClaims() const;
  void StripDerivedClaims();

  // Narrows the restrictions; on a violation they stay as they were.
  base::Status Restrict(const Restrictions& r);

  // Sets "sub" to the subject hash of the values of the given claim (see SubjectHash).
  void DeriveSubjectClaim(std::string claim_name);

  std::optional<TimePoint> GetExpirationTime() const { return ToTime(exp); }
  std::optional<TimePoint> GetIssuedAt() const { return ToTime(iat); }
  std::optional<TimePoint> GetNotBefore() const { return ToTime(nbf); }
  const std::string& GetIssuer() const { return iss; }
  const std::string& GetSubject() const { return sub; }
  const std::vector<std::string>& GetAudience() const { return aud; }

  // The payload as JSON, members in record order, empty ones left out as the wire form has it.
  std::string ToJSON() const;

 private:
  static std::optional<TimePoint> ToTime(std::optional<int64_t> s) {
    if (!s) return std::nullopt;
    return base::Time::FromUnix(*s);
  }
};

// Decodes a token without checking its signature or its times.
base::Result<IdentityToken> ParseUnverified(std::string_view token);

// SHA-256 over "ostrel/oidc-sub/v1" and the length-prefixed texts, base64url without padding.
std::string SubjectHash(std::string_view type, std::string_view ns, std::string_view name,
                        const std::vector<std::string>& values);

}  // namespace corvane::token
