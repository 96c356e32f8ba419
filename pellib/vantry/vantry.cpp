/*
 * Fetches, decodes and encodes the gateway discovery document and defines the two errors for
 * rejected credentials. GetVantryInfo sends one GET for kDiscoveryPath under the trimmed API URL
 * with a bearer token. It runs under a context built from the caller's context and `limit`, turns
 * 401 and 403 into those errors through AuthError, rejects any other status but 200, and hands the
 * body to DecodeInfo. DecodeInfo reads each key through jsonkeys::Find, so an exact-case key wins
 * over a case-folded one, and it turns any thrown exception into a failed result.
 */
#include "pellib/vantry/vantry.h"

#include <nlohmann/json.hpp>

#include "pellib/vantry/jsonkeys.h"

namespace corvane::pellib::vantry {

// A function-local static, so every call returns the same object for base::Is to test against.
const base::Error& ErrForbidden() {
  static const base::Error e = base::Error::New("forbidden");
  return e;
}

const base::Error& ErrUnauthorized() {
  static const base::Error e = base::Error::New("unauthorized");
  return e;
}

// A region mapped to an empty string counts as absent: with {"empty": ""}, asking for "empty"
// yields the default URL and false.
std::pair<std::string, bool> Info::URLForRegion(std::string_view region) const {
  if (!region.empty()) {
    auto it = regions.find(std::string(region));
    if (it != regions.end() && !it->second.empty()) return {it->second, true};
  }
  return {url, false};
}

base::Result<Info> DecodeInfo(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Fail("document is not a JSON object");
    Info info;
    // jsonkeys::String throws on a value that is not a string; the catch below turns that into the
    // failure message, and null reads as empty.
    if (auto* v = jsonkeys::Find(j, "CAs")) info.cas = jsonkeys::String(*v, "CAs");
    if (auto* v = jsonkeys::Find(j, "port")) {
      if (!v->is_null()) {
        if (!v->is_number_integer()) return base::Fail("json: cannot unmarshal port: not an integer");
        // Reading such a number as int64_t would wrap it negative, so anything above INT64_MAX is
        // refused here.
        if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          return base::Fail("json: cannot unmarshal port: number overflows int");
        }
        info.port = v->get<int64_t>();
      }
    }
    if (auto* v = jsonkeys::Find(j, "url")) info.url = jsonkeys::String(*v, "url");
    if (auto* v = jsonkeys::Find(j, "regions")) {
      if (!v->is_null()) {
        if (!v->is_object()) return base::Fail("json: cannot unmarshal regions: not an object");
        // Each region value must be a string or null; null stores an empty URL, which URLForRegion
        // then ignores.
        for (auto it = v->begin(); it != v->end(); ++it) info.regions[it.key()] = jsonkeys::String(it.value(), "regions");
      }
    }
    return info;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

std::string EncodeInfo(const Info& info) {
  // ordered_json keeps insertion order, so the output is always CAs, port, url, regions, and
  // Info{} encodes as {"port":0,"url":""}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!info.cas.empty()) j["CAs"] = info.cas;
  j["port"] = info.port;
  j["url"] = info.url;
  if (!info.regions.empty()) j["regions"] = info.regions;
  return j.dump();
}

std::string TrimOneSlash(std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::optional<base::Error> AuthError(int status, std::string_view body) {
  // Quoted and cut: an error page can be megabytes, and the text ends up in log lines.
  if (status == 403) return base::Errorf("{}: {}", ErrForbidden(), base::QuoteBody(body));
  if (status == 401) return base::Errorf("{}: {}", ErrUnauthorized(), base::QuoteBody(body));
  return std::nullopt;
}

base::Result<Info> GetVantryInfo(const base::Context& ctx, std::string_view api_url, std::string_view token,
                                 const base::HttpClient& client, std::chrono::nanoseconds limit) {
  // The guard cancels the derived context on every return path below.
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  base::CancelOnExit guard(cancel);
  base::HttpRequest req;
  req.method = "GET";
  req.url = TrimOneSlash(api_url) + std::string(kDiscoveryPath);
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  auto resp = client.Do(c, req);
  if (!resp) return base::Fail(base::Errorf("unable to send request: {}", resp.error()));
  // Checked before the generic status test so that 401 and 403 carry the sentinel errors rather
  // than the plain status message.
  if (auto e = AuthError(resp->status, resp->body)) return base::Fail(*e);
  if (resp->status != 200) {
    return base::Fail(fmt::format("invalid status code. must be 200, got {}: {}", resp->status, base::QuoteBody(resp->body)));
  }
  auto info = DecodeInfo(resp->body);
  if (!info) return base::Fail(base::Errorf("unable to decode vantry info: {}", info.error()));
  return info;
}

}  // namespace corvane::pellib::vantry
