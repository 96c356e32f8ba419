// The gateway discovery client and the two errors every gateway request reports for rejected
// credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"

namespace corvane::pellib::vantry {

// The gateway answered 403 / 401. Callers test with base::Is anywhere in an error's chain.
const base::Error& ErrForbidden();     // "forbidden"
const base::Error& ErrUnauthorized();  // "unauthorized"

// The organisation's discovery document.
struct Info {
  std::string cas;  // "CAs": the gateway's CA certificates, PEM; left out when empty
  int64_t port = 0;  // "port"
  std::string url;   // "url": the default gateway
  std::map<std::string, std::string> regions;  // "regions": left out when empty

  // The region's URL and true when the region is named and has a URL; else the default URL
  // and false. The port is never appended.
  std::pair<std::string, bool> URLForRegion(std::string_view region) const;
};

// Keys are matched without regard to case and unknown keys are ignored. A document that is
// null or not an object is an error.
base::Result<Info> DecodeInfo(std::string_view json);
std::string EncodeInfo(const Info& info);

inline constexpr std::string_view kDiscoveryPath = "/.well-known/pellory/my-vantry.json";

// One GET of the discovery document under the caller's context, no retries. The request is
// also bounded by `limit`, so a caller without a deadline cannot hang on a stalled server.
base::Result<Info> GetVantryInfo(const base::Context& ctx, std::string_view api_url, std::string_view token,
                                 const base::HttpClient& client,
                                 std::chrono::nanoseconds limit = std::chrono::seconds(15));

// The error for a 401 or 403 answer ("forbidden: <body>"), or nullopt for other codes.
std::optional<base::Error> AuthError(int status, std::string_view body);

// One trailing "/" removed.
std::string TrimOneSlash(std::string_view url);

}  // namespace corvane::pellib::vantry
