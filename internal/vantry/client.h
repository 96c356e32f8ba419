// The agent's client of the gateway API: agent configuration, OS probes, platform information,
// pings and log-bundle uploads, with the two retry rules every gateway request follows.
//
// Fetch rule (configuration, probes, platform information): up to 4 tries, each bounded by
// the caller's context and a 15 s limit, with 3 s pauses (also after the last failure); a
// rejected token ends it at once. Send rule (pings, uploads): up to 4 tries with 3 s pauses,
// the last try's error returned; a rejected token ends it at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "pellib/vantry/vantry.h"

namespace corvane::vantry {

using pellib::vantry::ErrForbidden;
using pellib::vantry::ErrUnauthorized;

inline constexpr std::string_view kAgentConfigPath = "/_pellory/agentconfig";
inline constexpr std::string_view kOSProbesPath = "/_pellory/osprobes";
inline constexpr std::string_view kPlatformInfoPath = "/_pellory/platform.info";
inline constexpr std::string_view kAgentPingPath = "/_pellory/agentping";
inline constexpr std::string_view kLogBundlePath = "/_pellory/logbundle";

// The platform information of the organisation.
struct Info {
  std::string api;                          // "API"
  std::string ui;                           // "UI"
  std::vector<std::string> excluded_hosts;  // "excludedHosts"
  std::vector<std::string> hosts;           // "hosts"
};
base::Result<Info> DecodeInfo(std::string_view json);
std::string EncodeInfo(const Info& info);

struct RetryOptions {
  base::Clock* clock = nullptr;  // measures pauses and outages; the system clock when null
  int tries = 4;
  base::Duration pause = std::chrono::seconds(3);
  base::Duration request_limit = std::chrono::seconds(15);
  base::Duration upload_limit = std::chrono::seconds(120);
};

// Errors of a fetch: empty on success; otherwise the first is the one to report.
using Errors = std::vector<base::Error>;

template <class T>
struct Fetched {
  std::optional<T> value;
  Errors errors;
  bool ok() const { return errors.empty(); }
};

// Turns a success body into a record. The caller's decoder starts from the record's defaults.
template <class T>
using DecodeFunc = std::function<base::Result<T>(std::string_view body)>;

// What a fetch reports in its log lines: the agent API, platform information, or the
// discovery document of the platform API.
enum class Backend { kAgentAPI, kPlatform, kDiscovery };

// The fetch rule around one try.
Errors FetchWithRetries(const base::Context& ctx, std::string_view url, Backend backend,
                        const std::function<base::Status(const base::Context&)>& try_once, const RetryOptions& opts);
// The send rule around one try; retry_warning is logged after the first failure.
base::Status SendWithRetries(const base::Context& ctx, std::string_view retry_warning,
                             const std::function<base::Status(const base::Context&)>& try_once,
                             const RetryOptions& opts);

// One GET of the agent API with the three headers; the body of a 200 answer.
base::Result<std::string> GetAgentDocument(const base::Context& ctx, std::string_view path, std::string_view user,
                                           std::string_view url, std::string_view token,
                                           const base::HttpClient& client, base::Duration limit);

namespace detail {
template <class T>
Fetched<T> FetchDocument(const base::Context& ctx, std::string_view path, std::string_view what, std::string_view user,
                         std::string_view url, std::string_view token, const base::HttpClient& client,
                         const DecodeFunc<T>& decode, const RetryOptions& opts) {
  Fetched<T> out;
  out.errors = FetchWithRetries(
      ctx, url, Backend::kAgentAPI,
      [&](const base::Context& c) -> base::Status {
        auto body = GetAgentDocument(c, path, user, url, token, client, opts.request_limit);
        if (!body) return base::Fail(body.error());
        auto v = decode(*body);
        if (!v) return base::Fail(base::Errorf("unable to decode {}: {}", what, v.error()));
        out.value = std::move(*v);
        return base::Ok();
      },
      opts);
  if (!out.errors.empty()) out.value.reset();
  return out;
}
}  // namespace detail

// The organisation's agent configuration; decode starts from the built-in defaults.
template <class T>
Fetched<T> GetConfig(const base::Context& ctx, std::string_view discovery_user, std::string_view url,
                     std::string_view token, const base::HttpClient& client, const DecodeFunc<T>& decode,
                     const RetryOptions& opts = {}) {
  return detail::FetchDocument<T>(ctx, kAgentConfigPath, "config", discovery_user, url, token, client, decode, opts);
}

// The scanner's probe table (a JSON array).
template <class T>
Fetched<T> GetOSProbes(const base::Context& ctx, std::string_view discovery_user, std::string_view url,
                       std::string_view token, const base::HttpClient& client, const DecodeFunc<T>& decode,
                       const RetryOptions& opts = {}) {
  return detail::FetchDocument<T>(ctx, kOSProbesPath, "OS probes", discovery_user, url, token, client, decode, opts);
}

// Managed and excluded hosts. Carries no credentials.
Fetched<Info> GetInfo(const base::Context& ctx, std::string_view url, std::string_view ns, std::string_view pac_name,
                      const base::HttpClient& client, const RetryOptions& opts = {});

// The platform-information URL with its doubly escaped query.
std::string PlatformInfoURL(std::string_view url, std::string_view ns, std::string_view pac_name);

// Posts an encoded Agent record as a ping, under the send rule.
base::Status SendPing(const base::Context& ctx, std::string_view discovery_user, std::string_view url,
                      std::string_view token, const base::HttpClient& client, std::string body,
                      const RetryOptions& opts = {});
// The same, asking for the token anew at every try, so a renewed token serves the next try.
using TokenFunc = std::function<std::string()>;
base::Status SendPing(const base::Context& ctx, std::string_view discovery_user, std::string_view url,
                      const TokenFunc& token, const base::HttpClient& client, std::string body,
                      const RetryOptions& opts = {});

// What a log bundle record is made of; the encoder builds the record's JSON.
struct LogBundleInput {
  std::string name;      // the file's base name
  std::string hostname;
  std::string data;      // the file's bytes
};
using EncodeLogBundleFunc = std::function<base::Result<std::string>(const LogBundleInput&)>;

// Reads the file, encodes it as a log bundle and posts it under the send rule.
base::Status UploadLogBundle(const base::Context& ctx, std::string_view discovery_user, const std::string& path,
                             std::string_view hostname, const base::HttpClient& client, std::string_view url,
                             std::string_view token, const EncodeLogBundleFunc& encode, const RetryOptions& opts = {});

}  // namespace corvane::vantry
