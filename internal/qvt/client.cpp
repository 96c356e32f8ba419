/*
 * Builds, sends and decodes the two calls to the registration service. Register and Heartbeat
 * first check their inputs without touching the network, then build the URL with BuildURL and the
 * JSON body with DetailsJSON. They send through Post, which adds the JSON headers, applies the
 * per-call time limit and turns a transport failure or any non-201 answer into a request error
 * that the back-off rules can classify. DecodeResponse walks the answer with nested json::Reader
 * objects that are each given the top reader, whose single error is checked at the end.
 * AuthFromResponse turns a checked answer into the credentials for the next heartbeat.
 */
#include "internal/qvt/client.h"

#include <atomic>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/textproto.h"
#include "base/url.h"
#include "internal/logging/log.h"
#include "internal/qvt/errors/errors.h"
#include "internal/qvt/jsonread.h"
#include "pkgs/version/version.h"

namespace corvane::qvt {

namespace {

using OJson = nlohmann::ordered_json;

// Registration also asks for config-system. The commas are percent-escaped when the query is
// encoded, as the client test shows.
constexpr const char* kRegisterIncludes = "config-system,config-settings,config-registryMetrics";
constexpr const char* kHeartbeatIncludes = "config-settings,config-registryMetrics";

// Milliseconds in an atomic, so a test can change the limit while calls run on other threads. Zero
// or less means kCallTimeout.
std::atomic<int64_t> g_call_timeout_ms{0};

std::chrono::milliseconds CallTimeout() {
  int64_t ms = g_call_timeout_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kCallTimeout);
}

// Compact output on one line. The replace handler substitutes invalid UTF-8 in strings instead of
// throwing.
std::string Dump(const OJson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// ordered_json keeps insertion order on the wire. Alias and version are left out when empty, and
// the os block is fixed.
OJson DetailsJSON(const Details& d) {
  OJson endpoint;
  if (!d.alias.empty()) endpoint["alias"] = d.alias;
  endpoint["hostname"] = d.hostname;
  endpoint["os"] = OJson{{"kernel", "linux"}, {"kind", "linux"}, {"name", "Linux"}};
  endpoint["system"] = OJson{{"architecture", OJson{{"kind", d.architecture}}}};
  OJson j;
  j["endpoint"] = std::move(endpoint);
  j["observedAt"] = base::FormatRFC3339(d.observed_at);
  j["timezone"] = OJson{{"offset", d.timezone_offset_minutes}};
  if (!d.version.empty()) j["version"] = d.version;
  return j;
}

int64_t LocalOffsetMinutes(base::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  // tm_gmtoff is seconds east of UTC, so +05:45 gives 345. A failed conversion reports offset 0.
  return static_cast<int64_t>(tm.tm_gmtoff) / 60;  // truncates toward zero: -03:30 gives -210
}

// The request URL: the base's path without trailing slashes plus `suffix` (already escaped),
// its own query with `includes` set, parameters sorted by name.
base::Result<std::string> BuildURL(const base::Url& base_url, std::string_view suffix, const char* includes) {
  base::Url u = base_url;
  std::string path = u.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.path = path + std::string(suffix);
  // An existing query that cannot be parsed is dropped rather than failing the call.
  auto query = base::ParseQuery(u.raw_query);
  base::QueryValues q = query ? std::move(*query) : base::QueryValues{};
  base::SetQueryValue(q, "includes", includes);
  u.raw_query = base::EncodeQuery(std::move(q));
  // A fragment in the configured URL never reaches the request.
  u.fragment.clear();
  return u.String();
}

// One exchange: POST the body as JSON, 201 is the only success.
base::Result<Response> Post(const base::Context& ctx, const std::string& url,
                            const std::map<std::string, std::string>& headers, const std::string& body,
                            const base::HttpClient& client) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  // Names are canonicalised first, so "authorization" and "Authorization" replace each other, with
  // the later map entry winning. The caller's Content-Type and Accept are always dropped in favour
  // of JSON.
  for (const auto& [name, value] : headers) {
    std::string key = base::CanonicalHeaderKey(name);
    if (key == "Content-Type" || key == "Accept") continue;  // set below, overriding these
    std::erase_if(req.headers, [&](const auto& h) { return h.first == key; });
    req.headers.emplace_back(key, value);
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");

  // The call's own limit is combined with ctx, so whichever ends first cuts the request off.
  // Calling cancel right after Do releases the timer.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, CallTimeout());
  auto resp = client.Do(call_ctx, req);
  cancel();
  // A transport failure carries no HTTP error, so the back-off rules give it the default settings.
  if (!resp) {
    return base::Fail(errors::MakeRequestError(base::Errorf("unable to execute QVT request: {}", resp.error())));
  }
  // Any other status, including 200, becomes an HTTP error inside a request error, with the body
  // kept for matching and messages.
  if (resp->status != 201) {
    auto http = errors::NewHTTPError(url, resp->status, resp->body);
    return base::Fail(errors::MakeRequestError(errors::MakeHTTPError(std::move(http))));
  }
  auto decoded = DecodeResponse(resp->body);
  // A 201 that does not decode is returned without the request-error wrapper.
  if (!decoded) return base::Fail(base::Errorf("unable to decode QVT response: {}", decoded.error()));
  return decoded;
}

base::Result<base::Url> ParseHTTPSURL(const std::string& text, const char* what, const char* absolute_error) {
  auto u = base::ParseUrl(text);
  if (!u) return base::Fail(base::Errorf("unable to parse QVT {} URL: {}", what, u.error()));
  // Plain http and host-less URLs, such as relative paths, fail with the caller's own message
  // rather than a parse error.
  if (u->scheme != "https" || u->host.empty()) return base::Fail(absolute_error);
  return u;
}

}  // namespace

void SetCallTimeoutForTesting(std::chrono::milliseconds limit) { g_call_timeout_ms.store(limit.count()); }

std::string Details::ToJSON() const { return Dump(DetailsJSON(*this)); }

Details NewDetailsAt(std::string hostname, std::string alias, base::TimePoint now) {
  Details d;
  d.alias = std::move(alias);
  d.hostname = std::move(hostname);
  d.architecture = std::string(version::Arch());
  d.observed_at = now;
  d.timezone_offset_minutes = LocalOffsetMinutes(now);
  d.version = version::Values().numeric_version;
  return d;
}

Details NewDetails(std::string hostname, std::string alias) {
  return NewDetailsAt(std::move(hostname), std::move(alias), std::chrono::system_clock::now());
}

base::Result<Response> DecodeResponse(std::string_view text) {
  // The client test shows this parser refuses extremely deep nesting before any later step
  // recurses into the tree.
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return base::Fail("answer is not a JSON object");
  Response r;
  json::Reader top(doc);
  top.String("id", r.id);
  top.String("alias", r.alias);
  // Each level is optional: when an object is absent, that branch is skipped and the Response
  // fields keep their defaults.
  if (const auto* cfg = top.Object("configuration")) {
    json::Reader c(*cfg, top);
    if (const auto* comp = c.Object("component")) {
      json::Reader cr(*comp, top);
      cr.String("kind", r.component.kind);
      cr.String("realm", r.component.realm);
      cr.String("region", r.component.region);
      cr.Int("tenant", r.component.tenant);
    }
    if (const auto* res = c.Object("resources")) {
      json::Reader rr(*res, top);
      if (const auto* apis = rr.Object("apis")) {
        json::Reader ar(*apis, top);
        if (const auto* reg = ar.Object("registry")) {
          json::Reader gr(*reg, top);
          gr.String("url", r.registry_url);
          gr.StringMap("headers", r.registry_headers);
          // The key must be spelled exactly "Authorization". Heartbeat checks the same spelling in
          // the record.
          r.has_authorization = r.registry_headers.contains("Authorization");
        }
      }
    }
    if (const auto* metrics = c.Object("registryMetrics")) {
      json::Reader mr(*metrics, top);
      mr.Int("configurationUpdateInterval", r.configuration_update_interval_ms);
    }
    if (const auto* settings = c.Object("settings")) {
      json::Reader sr(*settings, top);
      if (const auto* def = sr.Object("default")) {
        json::Reader dr(*def, top);
        // aisecurity can be any JSON value. It is kept as compact text for a later consumer to
        // decode.
        if (const auto* ai = dr.Raw("aisecurity")) r.aisecurity = ai->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
  }
  if (const auto* sys = top.Object("system")) {
    json::Reader s(*sys, top);
    if (const auto* comm = s.Object("communication")) {
      json::Reader cm(*comm, top);
      if (const auto* errs = cm.Object("errors")) {
        json::Reader er(*errs, top);
        if (const auto* handling = er.Object("handling")) {
          // A malformed handling block fails the whole answer. When the block is absent,
          // error_handling keeps its default: no rules and a zero default interval, which
          // UpdateErrorHandling would replace with the built-in schedule.
          auto h = DecodeErrorHandling(*handling);
          if (!h) {
            top.SetError(h.error().Message());
          } else {
            r.error_handling = std::move(*h);
          }
        }
      }
    }
  }
  if (auto err = top.Error()) return base::Fail(*err);
  return r;
}

// The checks run in order and return before any request is sent. None of these failures is a
// request error, so they never reach the back-off rules as HTTP failures.
base::Result<Response> Register(const base::Context& ctx, const JWTConfig* cfg, std::string_view hostname,
                                const base::HttpClient& client, const alias::Sources& alias_sources) {
  if (cfg == nullptr) return base::Fail("qvt registration configuration is nil");
  if (hostname.empty()) return base::Fail("qvt registration hostname or alias is missing");
  if (cfg->registry_url.empty() || cfg->authorization.empty()) {
    return base::Fail("qvt installation registry URL or authorization is missing");
  }
  auto alias = alias::Get(ctx, alias_sources);
  if (!alias) return base::Fail(base::Errorf("unable to determine QVT alias: {}", alias.error()));
  auto claims = cfg->GetRegistrationClaims();
  if (!claims) return base::Fail(base::Errorf("unable to retrieve QVT registration claims: {}", claims.error()));
  // A tenant of 0 counts as missing, like the empty profile strings.
  if (claims->ten == 0 || claims->kind.empty() || claims->region.empty() || claims->realm.empty()) {
    return base::Fail("qvt registration claims are incomplete");
  }
  logging::Info("Registering with QVT", {{"alias", *alias},
                                         {"hostname", hostname},
                                         {"tenant", claims->ten},
                                         {"kind", claims->kind},
                                         {"region", claims->region},
                                         {"realm", claims->realm}});
  auto base_url = ParseHTTPSURL(cfg->registry_url, "registry", "qvt registry URL must be an absolute HTTPS URL");
  if (!base_url) return base::Fail(base_url.error());
  auto url = BuildURL(*base_url, "/instances", kRegisterIncludes);
  if (!url) return base::Fail(url.error());

  // Keys are inserted in alphabetical order, and ordered_json keeps that order, which the client
  // test pins.
  OJson body;
  body["alias"] = *alias;
  body["details"] = DetailsJSON(NewDetails(std::string(hostname), *alias));
  body["hostname"] = hostname;
  body["kind"] = claims->kind;
  body["realm"] = claims->realm;
  body["region"] = claims->region;
  body["status"] = "HEALTHY";
  body["tenant"] = claims->ten;
  body["version"] = 1;

  // Only the installation's Authorization header is passed. Post adds Content-Type and Accept.
  auto resp = Post(ctx, *url, {{"Authorization", cfg->authorization}}, Dump(body), client);
  if (!resp) return base::Fail(base::Errorf("unable to post qvt register request: {}", resp.error()));
  // These checks cover every field AuthFromResponse needs, so a successful result always converts
  // to credentials.
  if (resp->id.empty() || resp->alias.empty()) {
    return base::Fail("qvt registration response is missing instance ID or alias");
  }
  if (resp->registry_url.empty() || !resp->has_authorization) {
    return base::Fail("qvt registration response is missing heartbeat credentials");
  }
  return resp;
}

base::Result<Response> Heartbeat(const base::Context& ctx, std::string_view hostname, const auth::Info* record,
                                 const base::HttpClient& client, std::string_view status) {
  if (record == nullptr) return base::Fail("qvt authentication auth is nil");
  if (hostname.empty()) return base::Fail("qvt heartbeat hostname is missing");
  if (record->instanceID.empty() || record->heartbeatURL.empty()) {
    return base::Fail("qvt instance ID or heartbeat URL is missing");
  }
  // The key check is case-sensitive: a record holding only "authorization" is refused here,
  // although Post would canonicalise it.
  if (!record->headers.contains("Authorization")) return base::Fail("qvt heartbeat authorization is missing");
  auto base_url = ParseHTTPSURL(record->heartbeatURL, "heartbeat", "qvt heartbeat URL must be an absolute HTTPS URL");
  if (!base_url) return base::Fail(base_url.error());
  // The instance ID is escaped as one segment, so "a/B" becomes "a%2FB" and cannot add path
  // segments.
  auto url = BuildURL(*base_url, "/instances/" + base::PathSegmentEscape(record->instanceID) + "/heartbeats",
                      kHeartbeatIncludes);
  if (!url) return base::Fail(url.error());

  OJson body;
  body["details"] = DetailsJSON(NewDetails(std::string(hostname), record->alias));
  body["hostname"] = hostname;
  // An empty status leaves the key out of the body entirely.
  if (!status.empty()) body["status"] = status;

  auto resp = Post(ctx, *url, record->headers, Dump(body), client);
  if (!resp) return base::Fail(base::Errorf("unable to send QVT heartbeat: {}", resp.error()));
  // The comparison is exact and case-sensitive: an answer naming "a/b" for record "a/B" is
  // refused.
  if (resp->id != record->instanceID) {
    return base::Fail(fmt::format("qvt heartbeat returned unexpected instance ID '{}'", resp->id));
  }
  if (resp->registry_url.empty() || !resp->has_authorization) {
    return base::Fail("qvt heartbeat response is missing updated credentials");
  }
  return resp;
}

// The answer's registry URL becomes the heartbeat base, which BuildURL later extends with
// /instances/{id}/heartbeats.
base::Result<auth::Info> AuthFromResponse(const Response* resp) {
  if (resp == nullptr) return base::Fail("qvt response is nil");
  if (resp->id.empty() || resp->alias.empty() || resp->registry_url.empty() || !resp->has_authorization) {
    return base::Fail("qvt response contains incomplete authentication information");
  }
  auth::Info info;
  info.alias = resp->alias;
  info.headers = resp->registry_headers;
  info.heartbeatURL = resp->registry_url;
  info.instanceID = resp->id;
  return info;
}

}  // namespace corvane::qvt
