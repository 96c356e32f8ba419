/*
 * Fetches and decodes the platform endpoint description. GetRaw turns a base URL into
 * "<base>/_platform", issues a GET through the given HttpClient and returns the body only for
 * status 200. DecodeInfo parses that body as a JSON object into the four Info strings, and Get
 * chains the two, passing each error through unchanged.
 */
#include "pellib/platform/platform.h"

#include <nlohmann/json.hpp>

namespace corvane::platform {

base::Result<std::string> GetRaw(const base::Context& ctx, std::string_view base_url,
                                 const base::HttpClient& client) {
  std::string url(base_url);
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/_platform";
  // The scheme check only looks for "://" anywhere in the text, and the error text names the whole
  // built URL.
  if (url.find("://") == std::string::npos) {
    return base::Fail(base::Errorf("unable to build request: {}",
                                   base::Errorf("parse \"{}\": missing protocol scheme", url)));
  }
  auto resp = client.Get(ctx, url);
  if (!resp) return base::Fail(base::Errorf("unable to send request: {}", resp.error()));
  if (resp->status != 200) {
    return base::Fail(base::Errorf("invalid status code. must be 200, got {}: {}", resp->status,
                                   base::QuoteBody(resp->body)));
  }
  return std::move(resp->body);
}

base::Result<Info> DecodeInfo(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("unable to decode info: {}", base::Error::New(e.what())));
  }
  if (!doc.is_object()) {
    return base::Fail(base::Errorf("unable to decode info: {}",
                                   base::Error::New(fmt::format("cannot decode {} into an object", doc.type_name()))));
  }
  Info info;
  struct Field {
    const char* key;
    // A table of pointers to members lets one loop fill each Info field from its JSON key.
    std::string Info::*member;
  } fields[] = {{"discover", &Info::Discover}, {"discoverNoMTLS", &Info::DiscoverNoMTLS}, {"API", &Info::API}, {"UI", &Info::UI}};
  for (const auto& f : fields) {
    auto it = doc.find(f.key);
    // A missing or null key leaves its field empty. Any other non-string value fails and names
    // both the key and the JSON type.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Fail(base::Errorf("unable to decode info: {}",
                                     base::Error::New(fmt::format("field {} is {}, not a string", f.key, it->type_name()))));
    }
    info.*f.member = it->get<std::string>();
  }
  return info;
}

base::Result<Info> Get(const base::Context& ctx, std::string_view base_url, const base::HttpClient& client) {
  auto body = GetRaw(ctx, base_url, client);
  if (!body) return base::Fail(body.error());
  return DecodeInfo(*body);
}

}  // namespace corvane::platform
