/*
 * Converts the registration record to and from JSON and stores it in the keyring through the login
 * helpers, keyed by the client name, the record's issuer and an account. Saving takes the issuer
 * from the record while loading needs it passed in, so both sides must agree on it. Every failure
 * comes back with a prefix naming the step that failed.
 */
#include "internal/qvt/auth/auth.h"

#include <nlohmann/json.hpp>

#include "pellib/login/keyring.h"

namespace corvane::qvt::auth {

std::string ToJSON(const Info& info) {
  // ordered_json keeps insertion order, so keys come out in the order written here; headers, a
  // std::map, come out sorted by name.
  nlohmann::ordered_json j;
  j["alias"] = info.alias;
  j["headers"] = info.headers;
  j["heartbeatURL"] = info.heartbeatURL;
  j["instanceID"] = info.instanceID;
  j["issuer"] = info.issuer;
  // Written only when true, so false and a missing key decode alike.
  if (info.updaterManaged) j["updaterManaged"] = true;
  // Headers come from the service and may hold any bytes; never throw on bad UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<Info> FromJSON(std::string_view text) {
  // Parsing without exceptions gives a discarded value on bad input, which becomes an error here.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (!j.is_object()) return base::Fail("registration record is not a JSON object");
  Info info;
  auto text_of = [&](const char* key, std::string& out) -> base::Status {
    auto it = j.find(key);
    // A missing or null field keeps the default empty string; any other non-string type fails the
    // whole decode.
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Fail(std::string("field ") + key + " is not a string");
    out = it->get<std::string>();
    return base::Ok();
  };
  for (auto [key, out] : {std::pair{"alias", &info.alias}, std::pair{"heartbeatURL", &info.heartbeatURL},
                          std::pair{"instanceID", &info.instanceID}, std::pair{"issuer", &info.issuer}}) {
    if (auto s = text_of(key, *out); !s) return base::Fail(s.error());
  }
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("field headers is not an object");
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return base::Fail("header " + k + " is not a string");
      info.headers[k] = v.get<std::string>();
    }
  }
  if (auto it = j.find("updaterManaged"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("field updaterManaged is not a boolean");
    info.updaterManaged = it->get<bool>();
  }
  return info;
}

base::Status SaveRegistrationAuth(std::string_view account, const Info* info) {
  if (info == nullptr) return base::Fail("auth is nil");
  std::string data = ToJSON(*info);
  // The issuer comes from the record itself, so LoadRegistrationAuth must be called with that same
  // issuer to find it.
  if (auto s = login::TokenToKeyring(kKeychainClientName, info->issuer, account, data); !s) {
    return base::Fail(base::Errorf("unable to save QVT registration auth: {}", s.error()));
  }
  return base::Ok();
}

base::Result<Info> LoadRegistrationAuth(std::string_view issuer, std::string_view account) {
  auto data = login::DataFromKeyring(kKeychainClientName, issuer, account);
  if (!data) return base::Fail(base::Errorf("unable to load QVT registration auth: {}", data.error()));
  auto info = FromJSON(*data);
  if (!info) return base::Fail(base::Errorf("unable to decode QVT registration auth: {}", info.error()));
  return info;
}

}  // namespace corvane::qvt::auth
