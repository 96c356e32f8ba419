/*
 * Fetches the default allow-list of hosts, a JSON array of host strings, from the platform API.
 * GetDefaultAllowHostsReq makes one GET under a 15 s limit. GetDefaultAllowHosts repeats it,
 * pausing on the chosen clock, until a try succeeds or the context ends, and keeps the first
 * failure for the caller.
 */
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/logging/log.h"

namespace corvane::config {

base::Result<std::vector<std::string>> GetDefaultAllowHostsReq(const base::Context& ctx, std::string_view api_url,
                                                               const base::HttpClient& client) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  base::CancelOnExit guard(cancel);
  base::HttpRequest req;
  req.method = "GET";
  // TrimOneSlash lets an api_url ending in "/" still give exactly kDefaultAllowHostsPath as the
  // request target.
  req.url = pellib::vantry::TrimOneSlash(api_url) + std::string(kDefaultAllowHostsPath);
  auto resp = client.Do(c, req);
  if (!resp) return base::Fail(base::Errorf("unable to send request: {}", resp.error()));
  if (resp->status != 200) {
    return base::Fail(fmt::format("invalid status code. must be 200, got {}: {}", resp->status, resp->body));
  }
  std::vector<std::string> hosts;
  try {
    auto j = nlohmann::json::parse(resp->body);
    // A JSON null body counts as an empty list and a success. Any other non-array, an object for
    // example, throws a json exception and is reported as a decode error.
    if (!j.is_null()) hosts = j.get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("unable to decode default allow host payload: {}", base::MakeError(e.what())));
  }
  logging::Debug("Default allow hosts", {{"hosts", hosts}});
  return hosts;
}

AllowHosts GetDefaultAllowHosts(const base::Context& ctx, const base::HttpClientOptions& tls, std::string_view api_url,
                                const Options& opts) {
  const base::HttpClient client = NewClient(tls);
  // opts.clock wins over opts.retry.clock, and the system clock is used when both are null.
  base::Clock& clock = opts.clock ? *opts.clock : opts.retry.clock ? *opts.retry.clock : base::SystemClock();
  const auto start = clock.Now();
  AllowHosts out;
  for (bool first = true;; first = false) {
    // Checked before every try, so an ended context stops the loop without sending another
    // request.
    if (ctx.Done()) break;
    auto hosts = GetDefaultAllowHostsReq(ctx, api_url, client);
    if (hosts) {
      if (!first) {
        logging::Info("Communication with backend default allow hosts API established",
                      {{"outage", std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start)}});
      }
      out.hosts = std::move(*hosts);
      out.errors.clear();
      return out;
    }
    // Callers report the first failure; an outage of days must not grow the list without end.
    if (out.errors.empty()) out.errors.push_back(hosts.error());
    logging::Debug("Unable to contact backend default allow hosts API", {{"url", api_url}, hosts.error()});
    if (first) {
      logging::Warn("Unable to communicate with backend default allow hosts API. Retrying",
                    {{"url", api_url}, hosts.error()});
    }
    (void)base::Sleep(ctx, opts.retry.pause, clock);
  }
  // Appended after the kept first failure, so there are at most two errors.
  if (auto e = ctx.Err()) out.errors.push_back(*e);
  return out;
}

}  // namespace corvane::config
