/*
 * Checks an extension configuration document and converts the provider's JSON messages in both
 * directions. DecodeExtensionConfig walks the members in a fixed order and returns the first
 * failure it meets. It copies only the members it recognises into a fresh object, so unknown
 * members such as "future" are dropped, and derives the teardown and DNS proxy flags from what it
 * kept. EncodeProviderRequest builds the request text the provider receives, and
 * DecodeProviderResponse reads the provider's reply.
 */
#include "extension-control/extconfig.h"

#include <fmt/format.h>

namespace corvane::extensioncontrol {
namespace {

base::Status CheckBool(const nlohmann::json& v, std::string_view key) {
  if (!v.is_boolean()) return base::Fail(fmt::format("the value of \"{}\" is not a boolean", key));
  return base::Ok();
}

// An empty list passes, and the first element that is not a text fails the whole document.
base::Status CheckTexts(const nlohmann::json& v, std::string_view key) {
  if (!v.is_array()) return base::Fail(fmt::format("the value of \"{}\" is not a list", key));
  for (const auto& e : v) {
    if (!e.is_string()) return base::Fail(fmt::format("the list \"{}\" holds a value that is not a text", key));
  }
  return base::Ok();
}

// Accepts integers from 0 to 65535 whether the parser stored them signed or unsigned; a float such
// as 443.0 or the text "443" is not a port.
bool IsPort(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= 65535;
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535;
  return false;
}

}  // namespace

base::Result<ExtensionConfig> DecodeExtensionConfig(std::string_view json) {
  // Parsing without exceptions turns malformed input into a discarded value, so bad JSON becomes a
  // Fail instead of a throw.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return base::Fail("the configuration is not valid JSON");
  if (!j.is_object()) return base::Fail("the configuration is not a JSON object");

  auto version = j.find("version");
  if (version == j.end()) return base::Fail("the configuration has no member \"version\"");
  if (version->is_null()) return base::Fail("the value of \"version\" is null");
  if (!version->is_number_integer()) return base::Fail("the value of \"version\" is not an integer");
  int64_t v = 0;
  // The unsigned branch rejects values above INT64_MAX so the cast cannot wrap; a version of 5
  // then fails the 1-or-2 check as "unsupported extension config version 5, expected 2".
  if (version->is_number_unsigned()) {
    if (version->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return base::Fail("the value of \"version\" does not fit a signed integer");
    }
    v = static_cast<int64_t>(version->get<uint64_t>());
  } else {
    v = version->get<int64_t>();
  }
  if (v != 1 && v != 2) {
    return base::Fail(fmt::format("unsupported extension config version {}, expected {}", v, kExtensionConfigVersion));
  }

  ExtensionConfig c;
  c.members = nlohmann::json::object();
  c.members["version"] = v;
  for (const char* key : {"blockQUIC", "dnsProxy"}) {
    auto it = j.find(key);
    // A null member is treated as absent, so it is not copied and later reads as false.
    if (it == j.end() || it->is_null()) continue;
    if (auto st = CheckBool(*it, key); !st) return base::Fail(st.error());
    c.members[key] = *it;
  }
  for (const char* key : {"excludedCIDRs", "excludedHosts", "excludedProcessNames", "managedHosts"}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (auto st = CheckTexts(*it, key); !st) return base::Fail(st.error());
    c.members[key] = *it;
  }
  bool has_ports = false;
  if (auto it = j.find("ports"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("the value of \"ports\" is not a list");
    for (const auto& p : *it) {
      if (!IsPort(p)) return base::Fail(fmt::format("the list \"ports\" holds {}, not a port", p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    c.members["ports"] = *it;
    // "ports": [] is kept in members but counts as no ports, which makes the document a teardown.
    has_ports = !it->empty();
  }
  for (const char* key : {"selfExecutablePaths", "selfSigningIDs"}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (auto st = CheckTexts(*it, key); !st) return base::Fail(st.error());
    c.members[key] = *it;
  }
  auto shim = j.find("shimPort");
  if (shim == j.end()) return base::Fail("the configuration has no member \"shimPort\"");
  if (shim->is_null()) return base::Fail("the value of \"shimPort\" is null");
  // The replace handler stops invalid UTF-8 in the value from throwing while the message is built.
  if (!IsPort(*shim)) return base::Fail(fmt::format("the value of \"shimPort\" is {}, not a port", shim->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  c.members["shimPort"] = *shim;

  // IsPort already bounded shimPort to 0..65535, so reading it as uint64_t is exact; shimPort 0
  // with ports [443], or shimPort 15001 with ports null, both give a teardown.
  c.teardown = shim->get<uint64_t>() == 0 || !has_ports;
  // contains is checked first, so operator[] does not insert a member, and CheckBool has already
  // made the value a Boolean.
  c.dns_proxy = c.members.contains("dnsProxy") && c.members["dnsProxy"].get<bool>();
  return c;
}

std::string EncodeProviderRequest(std::string_view op, const nlohmann::json* config) {
  nlohmann::json j = {{"op", op}};
  // A null config leaves "config" out, giving just {"op":"stop"} for a stop request.
  if (config != nullptr) j["config"] = *config;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<ProviderResponse> DecodeProviderResponse(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  // Invalid JSON parses to a discarded value, which also fails this object check.
  if (!j.is_object()) return base::Fail("the reply is not a JSON object");
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean()) return base::Fail("the reply has no boolean \"ok\"");
  ProviderResponse r;
  r.ok = ok->get<bool>();
  // A null detail counts as missing and leaves detail empty.
  if (auto d = j.find("detail"); d != j.end() && !d->is_null()) {
    if (!d->is_string()) return base::Fail("the reply's \"detail\" is not a text");
    r.detail = d->get<std::string>();
  }
  return r;
}

}  // namespace corvane::extensioncontrol
