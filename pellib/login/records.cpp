/*
 * Builds and reads the JSON bodies of the issue and user-token requests with nlohmann::json.
 * Encoders use ordered_json so members come out in the order they are set; decoders find members
 * by exact name first and then regardless of case, treat a missing or null member as absent, and
 * fail on a member of the wrong JSON type.
 */
#include "pellib/login/records.h"

#include <nlohmann/json.hpp>

namespace corvane::login {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A member by name, exact first, then regardless of case.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    // Lengths must match first; tolower gets each char as unsigned char, since a negative char
    // value is not a valid argument.
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*i;
    }
  }
  return nullptr;
}

base::Status ReadText(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  // Missing or null leaves `out` untouched, so the caller's default or request value stays.
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(base::Errorf("member {} is not a string", key));
  out = v->get<std::string>();
  return base::Ok();
}

}  // namespace

std::string EncodeIssueRequest(const IssueRequest& r) {
  // Members in the record's declared order; the expiry is always written, unset as null.
  ordered_json j;
  // Set first so it leads the ordered output; it is written as null in every body.
  j["expirationTime"] = nullptr;
  // Only "HTTP" requests carry inputHTTP and opaque; "MTLS" gets neither.
  if (r.source_type == "HTTP") {
    ordered_json in;
    in["password"] = r.password;
    in["username"] = r.username;
    j["inputHTTP"] = in;
    j["opaque"] = ordered_json{{"machine-id", r.machine_id}};
  }
  if (!r.source_name.empty()) j["sourceName"] = r.source_name;
  if (!r.source_namespace.empty()) j["sourceNamespace"] = r.source_namespace;
  j["sourceType"] = r.source_type;
  j["tokenType"] = "Identity";
  if (!r.validity.empty()) j["validity"] = r.validity;
  return j.dump();
}

base::Result<std::string> DecodeIssueToken(std::string_view body) {
  // Parsing with exceptions off yields a discarded value on bad input, checked on the next line.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("unable to decode application/json: not a JSON object");
  std::string token;
  // A token member of any non-string type fails with ReadText's message.
  if (auto st = ReadText(j, "token", token); !st) return base::Fail(st.error());
  // A success answer that carries no token is no login.
  if (token.empty()) return base::Fail("the answer holds no token");
  return token;
}

std::string EncodeUserToken(const UserTokenRecord& r) {
  ordered_json j;
  if (!r.claims.empty()) j["claims"] = r.claims;
  j["clientType"] = r.client_type;
  // These members are written on every call, as null or empty, whatever the record holds.
  j["createTime"] = nullptr;
  j["email"] = "";
  j["expirationDate"] = nullptr;
  if (!r.machine_id.empty()) j["machineID"] = r.machine_id;
  j["name"] = r.name;
  if (!r.region.empty()) j["region"] = r.region;
  j["sourceIP"] = "";
  if (!r.token.empty()) j["token"] = r.token;
  j["tokenID"] = "";
  if (r.transient) j["transient"] = true;
  j["type"] = r.type;
  j["updateTime"] = nullptr;
  j["validity"] = r.validity;
  return j.dump();
}

base::Status DecodeUserTokenOver(std::string_view body, UserTokenRecord& r) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("unable to decode application/json: not a JSON object");
  // Works on a copy and assigns it only after every member has passed, so a failing answer leaves
  // `r` as it was.
  UserTokenRecord out = r;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"clientType", &out.client_type},
                            {"machineID", &out.machine_id},
                            {"name", &out.name},
                            {"region", &out.region},
                            {"token", &out.token},
                            {"type", &out.type},
                            {"validity", &out.validity}}) {
    if (auto st = ReadText(j, key, *field); !st) return st;
  }
  if (const json* v = Member(j, "transient"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail("member transient is not a boolean");
    out.transient = v->get<bool>();
  }
  if (const json* v = Member(j, "claims"); v && !v->is_null()) {
    if (!v->is_array()) return base::Fail("member claims is not a list");
    // A claims list in the answer replaces the request's list rather than adding to it.
    out.claims.clear();
    for (const auto& c : *v) {
      if (!c.is_string()) return base::Fail("member claims is not a list of strings");
      out.claims.push_back(c.get<std::string>());
    }
  }
  r = std::move(out);
  return base::Ok();
}

}  // namespace corvane::login
