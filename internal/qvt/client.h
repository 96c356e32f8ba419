// Client of the registration service: register this endpoint with the installation token, and
// send heartbeats with the credentials each answer hands back. It keeps no state; the daemon
// decides when to call and keeps the record and the back-off state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/timetext.h"
#include "internal/qvt/alias/alias.h"
#include "internal/qvt/auth/auth.h"
#include "internal/qvt/backoff.h"
#include "internal/qvt/config.h"

namespace corvane::qvt {

// Each call to the service ends after this long at the latest, whatever the client allows.
inline constexpr std::chrono::seconds kCallTimeout{30};
// Replaces the limit (tests); zero restores kCallTimeout.
void SetCallTimeoutForTesting(std::chrono::milliseconds limit);

// The endpoint facts sent with both calls.
struct Details {
  std::string alias;
  std::string hostname;
  std::string architecture;  // "amd64" for x86-64 builds
  base::TimePoint observed_at;
  int64_t timezone_offset_minutes = 0;
  std::string version;  // numeric version text, left out when empty

  std::string ToJSON() const;
};

// Facts as of now: the build's architecture and numeric version, the local UTC offset.
Details NewDetails(std::string hostname, std::string alias);
// The same at a given time (tests).
Details NewDetailsAt(std::string hostname, std::string alias, base::TimePoint now);

// The answer of both calls.
struct Response {
  std::string id;
  std::string alias;
  struct Component {
    std::string kind, realm, region;
    int64_t tenant = 0;
  } component;
  std::string registry_url;
  std::map<std::string, std::string> registry_headers;
  bool has_authorization = false;  // registry_headers has the key "Authorization"
  int64_t configuration_update_interval_ms = 0;
  // configuration.settings.default.aisecurity as raw JSON text ("" when absent).
  std::string aisecurity;
  ErrorHandling error_handling;
};

base::Result<Response> DecodeResponse(std::string_view json);

// Registration with the installation token. Registering takes the alias from `alias_sources`.
base::Result<Response> Register(const base::Context& ctx, const JWTConfig* cfg, std::string_view hostname,
                                const base::HttpClient& client, const alias::Sources& alias_sources = {});

// One heartbeat with the record's credentials; the daemon sends status "HEALTHY".
base::Result<Response> Heartbeat(const base::Context& ctx, std::string_view hostname, const auth::Info* record,
                                 const base::HttpClient& client, std::string_view status);

// The heartbeat credentials of an answer; issuer and updaterManaged are left to the caller.
base::Result<auth::Info> AuthFromResponse(const Response* resp);

}  // namespace corvane::qvt
