/*
 * Talks to the gateway API on the agent's behalf. It builds requests with the agent headers, sends
 * them through base::HttpClient and wraps each single try in one of two retry loops.
 * FetchWithRetries keeps every failed try's error and stops early on success, on a rejected token
 * or on an ended context. SendWithRetries keeps only the last error. GetInfo and the header's
 * FetchDocument store the decoded value from inside the try closure and drop it if any error
 * remains, so a value is present only when the error list is empty.
 */
#include "internal/vantry/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/syserror.h"
#include "base/urltext.h"
#include "internal/logging/log.h"
#include "pellib/vantry/jsonkeys.h"

namespace corvane::vantry {
namespace {

namespace jk = pellib::vantry::jsonkeys;

// Tests put a fake clock here so pauses and outage durations advance without real waiting; both
// retry loops sleep on this clock.
base::Clock& ClockOf(const RetryOptions& o) { return o.clock ? *o.clock : base::SystemClock(); }

// Both retry loops return at once on these two errors, with no pause and no further try.
bool Rejected(const base::Error& e) { return base::Is(e, ErrForbidden()) || base::Is(e, ErrUnauthorized()); }

// Every agent API request carries these three headers. GetInfo sends none of them, so platform
// information travels without credentials.
void AddAgentHeaders(base::HttpRequest& req, std::string_view user, std::string_view token) {
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  req.headers.emplace_back("X-Pellory-Discovery-User", std::string(user));
}

// Reads in 64 KiB chunks until end of file, so an empty file gives an empty string. O_CLOEXEC
// keeps the descriptor out of programs started by exec. After a successful open, every return path
// closes the descriptor. Errors name the path and carry the system error.
base::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("unable to open file '{}': {}", path, base::SysError("open " + path, errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has consumed nothing, so the same read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is captured before close so that close cannot overwrite errno first.
      base::Error e = base::SysError("read " + path, errno);
      ::close(fd);
      return base::Fail(base::Errorf("unable to read contents of file '{}': {}", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// Each key is optional, and an absent key leaves its field empty. The client test shows "api"
// filling API and "HOSTS" filling hosts, so matching ignores letter case, and unknown keys such as
// "extra" are ignored. Any exception raised while parsing or converting becomes a failure carrying
// its message.
base::Result<Info> DecodeInfo(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    // A valid JSON array or scalar is still rejected, because Info needs named fields.
    if (!j.is_object()) return base::Fail("document is not a JSON object");
    Info info;
    if (auto* v = jk::Find(j, "API")) info.api = jk::String(*v, "API");
    if (auto* v = jk::Find(j, "UI")) info.ui = jk::String(*v, "UI");
    if (auto* v = jk::Find(j, "excludedHosts")) info.excluded_hosts = jk::Strings(*v, "excludedHosts");
    if (auto* v = jk::Find(j, "hosts")) info.hosts = jk::Strings(*v, "hosts");
    return info;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// ordered_json writes the keys in insertion order (API, UI, excludedHosts, hosts), and all four
// are always present, even when empty.
std::string EncodeInfo(const Info& info) {
  nlohmann::ordered_json j;
  j["API"] = info.api;
  j["UI"] = info.ui;
  j["excludedHosts"] = info.excluded_hosts;
  j["hosts"] = info.hosts;
  return j.dump();
}

// The url is used only in log lines. The try closure builds its own request and gets the loop's
// context, which it may narrow with its own timeout.
Errors FetchWithRetries(const base::Context& ctx, std::string_view url, Backend backend,
                        const std::function<base::Status(const base::Context&)>& try_once, const RetryOptions& opts) {
  base::Clock& clock = ClockOf(opts);
  const auto start = clock.Now();
  struct Texts {
    const char* restored;
    const char* contact_failed;
    const char* retrying;
  };
  // kAgentAPI falls to the last branch. The test expects its warning to read "Unable to
  // communicate with backend. Retrying".
  const Texts texts = backend == Backend::kPlatform
                          ? Texts{"Communication with VANTRY restored", "Unable to contact VANTRY api",
                                  "Unable to communicate with VANTRY. Retrying"}
                      : backend == Backend::kDiscovery
                          ? Texts{"Communication with backend vantry api restored", "Unable to contact backend vantry api",
                                  "Unable to communicate with backend vantry api. Retrying"}
                          : Texts{"Communication with VANTRY restored", "Unable to contact backend api",
                                  "Unable to communicate with backend. Retrying"};
  Errors errs;
  // With the defaults (4 tries, 3 s pause), four failures give four errors and 12 s of pauses,
  // because a pause also follows the last failure.
  for (int attempt = 0; attempt < opts.tries; ++attempt) {
    // The check runs before each try, so an already ended context sends nothing. If the context
    // ends during a pause, its error is appended after those of earlier tries: two failed tries
    // plus a cancel give three errors.
    if (auto e = ctx.Err()) {
      errs.push_back(*e);
      return errs;
    }
    auto st = try_once(ctx);
    if (st) {
      // The outage is measured from before the first try. Success on the third try on a fake clock
      // logs outage=6s, the two 3 s pauses.
      if (attempt > 0) {
        logging::Info(texts.restored,
                      {{"outage", std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start)}});
      }
      return {};
    }
    // Earlier errors are discarded here. A 500 followed by a 401 returns only the 401.
    if (Rejected(st.error())) return {st.error()};
    errs.push_back(st.error());
    // Every failure is logged at debug level, but the warning only after the first one, so a full
    // outage logs four debug lines and one warning.
    logging::Debug(texts.contact_failed, {{"url", url}, st.error()});
    if (attempt == 0) logging::Warn(texts.retrying, {{"url", url}, st.error()});
    (void)base::Sleep(ctx, opts.pause, clock);
  }
  return errs;
}

// Unlike FetchWithRetries, it does not check the context before a try and keeps only the last
// error. Its restored message is fixed and written in lowercase.
base::Status SendWithRetries(const base::Context& ctx, std::string_view retry_warning,
                             const std::function<base::Status(const base::Context&)>& try_once,
                             const RetryOptions& opts) {
  base::Clock& clock = ClockOf(opts);
  const auto start = clock.Now();
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < opts.tries; ++attempt) {
    auto st = try_once(ctx);
    if (st) {
      if (attempt > 0) {
        logging::Info("Communication with vantry restored",
                      {{"outage", std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start)}});
      }
      return base::Ok();
    }
    if (Rejected(st.error())) return st;
    if (attempt == 0) logging::Warn(retry_warning, {st.error()});
    last = st.error();
    (void)base::Sleep(ctx, opts.pause, clock);
  }
  // last stays empty only when tries is zero or negative, which gives the "no tries made" error.
  return base::Fail(last.value_or(base::MakeError("no tries made")));
}

// Makes one try. The timeout context is derived from ctx, so whichever ends first, the limit or
// the caller, bounds the request, and the guard cancels the derived context on every return.
base::Result<std::string> GetAgentDocument(const base::Context& ctx, std::string_view path, std::string_view user,
                                           std::string_view url, std::string_view token,
                                           const base::HttpClient& client, base::Duration limit) {
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  base::CancelOnExit guard(cancel);
  base::HttpRequest req;
  req.method = "GET";
  // TrimOneSlash makes a base URL given with a trailing slash still produce
  // "/_pellory/agentconfig" as the target, as the client test checks.
  req.url = pellib::vantry::TrimOneSlash(url) + std::string(path);
  AddAgentHeaders(req, user, token);
  auto resp = client.Do(c, req);
  if (!resp) return base::Fail(base::Errorf("unable to send request: {}", resp.error()));
  // The auth check comes before the 200 check, so 401 and 403 become the unauthorized and
  // forbidden errors that stop the retry loop, for example "unauthorized: token expired".
  if (auto e = pellib::vantry::AuthError(resp->status, resp->body)) return base::Fail(*e);
  if (resp->status != 200) {
    // QuoteBody bounds the text. The test keeps an error built from a 1 MiB page under 8192
    // characters and sees the escape byte shown as '?'.
    return base::Fail(fmt::format("invalid status code. must be 200, got {}: {}", resp->status, base::QuoteBody(resp->body)));
  }
  return std::move(resp->body);
}

std::string PlatformInfoURL(std::string_view url, std::string_view ns, std::string_view pac_name) {
  // Each value is escaped once on its own and again when the query is encoded, so a "/" in a
  // namespace reaches the gateway as %252F. The gateway decodes twice; keep it that way.
  std::string q = "namespace=" + base::QueryEscape(base::QueryEscape(ns));
  // The pacname parameter appears only when non-empty. "corp pac" is sent as "corp%2Bpac": the
  // first escape turns the space into '+', the second turns that into %2B.
  if (!pac_name.empty()) q += "&pacname=" + base::QueryEscape(base::QueryEscape(pac_name));
  return pellib::vantry::TrimOneSlash(url) + std::string(kPlatformInfoPath) + "?" + q;
}

// Uses no agent headers and no auth check, so a 403 here is an ordinary failure and is retried.
Fetched<Info> GetInfo(const base::Context& ctx, std::string_view url, std::string_view ns, std::string_view pac_name,
                      const base::HttpClient& client, const RetryOptions& opts) {
  Fetched<Info> out;
  const std::string full = PlatformInfoURL(url, ns, pac_name);
  // The full URL always contains '?', so this keeps the scheme, host and path, and the query stays
  // out of error texts.
  const std::string without_query = full.substr(0, full.find('?'));
  out.errors = FetchWithRetries(
      ctx, url, Backend::kPlatform,
      [&](const base::Context& parent) -> base::Status {
        auto [c, cancel] = base::WithTimeout(parent, opts.request_limit);
        base::CancelOnExit guard(cancel);
        base::HttpRequest req;
        req.method = "GET";
        req.url = full;
        auto resp = client.Do(c, req);
        if (!resp) return base::Fail(base::Errorf("unable to send request: {}", resp.error()));
        if (resp->status != 200) {
          return base::Fail(fmt::format("invalid status code from {}. must be 200, got {}: {}", without_query,
                                        resp->status, base::QuoteBody(resp->body)));
        }
        auto info = DecodeInfo(resp->body);
        if (!info) return base::Fail(base::Errorf("unable to decode info: {}", info.error()));
        // Writes the captured result. A later failed try cannot occur after a success, because the
        // loop returns on the first success.
        out.value = std::move(*info);
        return base::Ok();
      },
      opts);
  // Clears a value if one was decoded, so value and errors are never both set.
  if (!out.errors.empty()) out.value.reset();
  return out;
}

base::Status SendPing(const base::Context& ctx, std::string_view discovery_user, std::string_view url,
                      std::string_view token, const base::HttpClient& client, std::string body,
                      const RetryOptions& opts) {
  // The token is copied into the lambda, so the view need not outlive the retries.
  return SendPing(ctx, discovery_user, url, [t = std::string(token)] { return t; }, client, std::move(body), opts);
}

// token() is called inside each try, so a renewed token serves the next try. The body is copied
// into every request, so each retry resends the same bytes.
base::Status SendPing(const base::Context& ctx, std::string_view discovery_user, std::string_view url,
                      const TokenFunc& token, const base::HttpClient& client, std::string body,
                      const RetryOptions& opts) {
  return SendWithRetries(
      ctx, "Unable to communicate with vantry for ping. Retrying",
      [&](const base::Context& parent) -> base::Status {
        auto [c, cancel] = base::WithTimeout(parent, opts.request_limit);
        base::CancelOnExit guard(cancel);
        base::HttpRequest req;
        req.method = "POST";
        // The path is appended to url without trimming. A base URL ending in '/' yields the target
        // "//_pellory/agentping".
        req.url = std::string(url) + std::string(kAgentPingPath);
        AddAgentHeaders(req, discovery_user, token());
        req.body = body;
        auto resp = client.Do(c, req);
        if (!resp) return base::Fail(base::Errorf("unable to send request: {}", resp.error()));
        if (auto e = pellib::vantry::AuthError(resp->status, resp->body)) return base::Fail(*e);
        // A ping succeeds only with 204 No Content; a 200 counts as a failure.
        if (resp->status != 204) {
          return base::Fail(fmt::format("invalid status code. must be 204, got {}: {}", resp->status, base::QuoteBody(resp->body)));
        }
        return base::Ok();
      },
      opts);
}

// The file is read and encoded once, before any request. A missing file or a failing encoder
// returns without contacting the gateway, and retries resend the same encoded body.
base::Status UploadLogBundle(const base::Context& ctx, std::string_view discovery_user, const std::string& path,
                             std::string_view hostname, const base::HttpClient& client, std::string_view url,
                             std::string_view token, const EncodeLogBundleFunc& encode, const RetryOptions& opts) {
  auto data = ReadWhole(path);
  if (!data) return base::Fail(data.error());
  // Only the base name of the path goes into the record, for example "corvane-logs.zip".
  LogBundleInput in{std::filesystem::path(path).filename().string(), std::string(hostname), std::move(*data)};
  auto body = encode(in);
  if (!body) return base::Fail(base::Errorf("unable to encode log bundle: {}", body.error()));
  return SendWithRetries(
      ctx, "Unable to communicate with vantry for log bundle upload. Retrying",
      [&](const base::Context& parent) -> base::Status {
        // The upload uses upload_limit (120 s by default), not the 15 s request limit.
        auto [c, cancel] = base::WithTimeout(parent, opts.upload_limit);
        base::CancelOnExit guard(cancel);
        base::HttpRequest req;
        req.method = "POST";
        req.url = std::string(url) + std::string(kLogBundlePath);
        AddAgentHeaders(req, discovery_user, token);
        req.body = *body;
        auto resp = client.Do(c, req);
        if (!resp) return base::Fail(base::Errorf("unable to send request: {}", resp.error()));
        // 403 and 401 map straight to the bare errors without the body, so the message is just
        // "forbidden"; SendWithRetries then stops at once.
        if (resp->status == 403) return base::Fail(ErrForbidden());
        if (resp->status == 401) return base::Fail(ErrUnauthorized());
        if (resp->status != 204) {
          return base::Fail(fmt::format("invalid status code. must be 204, got {}: {}", resp->status, base::QuoteBody(resp->body)));
        }
        return base::Ok();
      },
      opts);
}

}  // namespace corvane::vantry
