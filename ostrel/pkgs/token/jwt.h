// The compact JWS layer of identity tokens: base64url segments and ES256 signatures
// (ECDSA P-256 with SHA-256, signature as raw r||s).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

struct evp_pkey_st;

namespace corvane::token {

// base64url without padding (RFC 7515 section 2).
std::string Base64URLEncode(std::string_view data);
// Accepts unpadded base64url only; anything else is an error.
base::Result<std::string> Base64URLDecode(std::string_view text);

// True for the JWS algorithm names a token may carry in its header.
bool KnownSigningAlgorithm(std::string_view alg);

// A JSON number of seconds since the epoch, whole seconds toward zero; numbers beyond the
// 64-bit range give its ends. Empty for anything that is not a number.
std::optional<int64_t> NumericDate(const nlohmann::json& v);

// Signs "header.payload" with an ECDSA P-256 private key and returns the full compact token.
base::Result<std::string> SignES256(std::string_view signing_input, evp_pkey_st* key);

}  // namespace corvane::token
