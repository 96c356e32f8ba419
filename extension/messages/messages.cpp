/*
 * Decodes and encodes the extension's JSON messages with nlohmann::json. Each Decode parses the
 * text with exceptions off, then walks the members with small readers. These readers return the
 * first failure as an error naming the member, so no partly filled value is ever returned.
 * Encoding builds an ordered_json in a fixed member order and passes it through
 * DumpEscapingSlashes. The ExtensionError factories store the record as the payload of a
 * base::Error whose message is the record's description.
 */
#include "extension/messages/messages.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::extension::messages {

namespace {

using Json = nlohmann::json;

// The JSON type's name as the decoding errors use it.
std::string_view TypeName(const Json& v) {
  if (v.is_boolean()) return "a Boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

base::Result<Json> ParseJSON(std::string_view text) {
  // With exceptions off, bad text yields a discarded value instead of throwing, so decoding
  // malformed input ends in an error result.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail("the data is not valid JSON");
  return j;
}

// A JSON number as an integer from lo to hi: integers exactly, and numbers written with a
// fraction only when it is zero. Anything that does not fit fails.
base::Result<int64_t> ReadInteger(const Json& v, std::string_view key, int64_t lo, int64_t hi,
                                  std::string_view what) {
  auto bad = [&] {
    return base::Fail(fmt::format("member \"{}\" holds {}, which does not fit {}", key, v.dump(), what));
  };
  int64_t n = 0;
  // The unsigned case must come first: the library also reports unsigned values as integers, and
  // reading 18446744073709551615 as int64_t would wrap instead of failing here.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad();
    n = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // -2^63 <= d < 2^63, then exactly integral.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return bad();
    n = static_cast<int64_t>(d);
    // Rejects fractions after truncation: 2.5 becomes 2, and 2.0 != 2.5 fails, while 2.0 passes as
    // 2.
    if (static_cast<double>(n) != d) return bad();
  } else {
    return base::Fail(fmt::format("member \"{}\" is {}, not {}", key, TypeName(v), what));
  }
  // Applied to every numeric form alike, so 70000 fails a port read whether it is written as 70000
  // or 70000.0.
  if (n < lo || n > hi) return bad();
  return n;
}

// A member that must be there and not null.
base::Result<const Json*> Required(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Fail(fmt::format("missing member \"{}\"", key));
  if (it->is_null()) return base::Fail(fmt::format("member \"{}\" is null", key));
  // The pointer refers into obj and stays valid only while obj is alive and unchanged.
  return &*it;
}

// A member that may be missing or null: nullptr then.
const Json* Optional(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Null counts as missing, so "ports":null and an absent "ports" both leave the optional empty.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status ReadBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  const Json* v = Optional(obj, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Fail(fmt::format("member \"{}\" is {}, not a Boolean", key, TypeName(*v)));
  out = v->get<bool>();
  return base::Ok();
}

base::Status ReadTexts(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* v = Optional(obj, key);
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Fail(fmt::format("member \"{}\" is {}, not a list", key, TypeName(*v)));
  std::vector<std::string> list;
  list.reserve(v->size());
  // The first element that is not a text fails the whole member; out is assigned only after every
  // element passes, so a failure leaves it untouched.
  for (const auto& e : *v) {
    if (!e.is_string()) {
      return base::Fail(fmt::format("member \"{}\" holds {}, not a text", key, TypeName(e)));
    }
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return base::Ok();
}

base::Result<uint16_t> ReadPort(const Json& v, std::string_view key) {
  // Port 0 is accepted here; -1 and 70000 fail with the generic "does not fit" text.
  auto n = ReadInteger(v, key, 0, 65535, "an unsigned 16-bit integer");
  if (!n) return base::Fail(n.error());
  return static_cast<uint16_t>(*n);
}

base::Status ReadPorts(const Json& obj, std::optional<std::vector<uint16_t>>& out) {
  const Json* v = Optional(obj, "ports");
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Fail(fmt::format("member \"ports\" is {}, not a list", TypeName(*v)));
  std::vector<uint16_t> ports;
  ports.reserve(v->size());
  for (const auto& e : *v) {
    // Element errors name the member "ports" without giving the element's position.
    auto p = ReadPort(e, "ports");
    if (!p) return base::Fail(p.error());
    ports.push_back(*p);
  }
  out = std::move(ports);
  return base::Ok();
}

template <class T>
void PutIfPresent(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
  // Only engaged optionals are written, so an absent member stays absent after a round trip while
  // an empty list is written as [].
  if (v) j[key] = *v;
}

}  // namespace

std::string DumpEscapingSlashes(const nlohmann::ordered_json& value) {
  // Compact output without ASCII escaping. The replace handler turns invalid UTF-8 into U+FFFD
  // instead of throwing, so "bad\xff" is written as "bad" followed by U+FFFD.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // Outside texts, the dump contains no "/". An existing backslash is already doubled, so "\\/"
    // becomes "\\\/", which reads back as a backslash followed by a slash.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

base::Result<ExtensionConfig> ExtensionConfig::Decode(std::string_view json) {
  auto j = ParseJSON(json);
  if (!j) return base::Fail(j.error());
  return FromJSON(*j);
}

base::Result<ExtensionConfig> ExtensionConfig::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(fmt::format("the configuration is {}, not an object", TypeName(j)));
  ExtensionConfig c;
  auto version = Required(j, "version");
  if (!version) return base::Fail(version.error());
  // Reading with the full int64 range lets every integral version reach the version check below,
  // so 3 or -1 gets the extension's own error; 2.5 or "2" fails here instead.
  auto v = ReadInteger(**version, "version", std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max(), "a signed 64-bit integer");
  if (!v) return base::Fail(v.error());
  // The version is checked before any other member, so {"version":3} reports the version rather
  // than the missing "shimPort".
  if (*v != 1 && *v != 2) return base::Fail(ExtensionError::UnsupportedConfigVersion(*v));
  c.version = *v;

  // Each pair holds a member name and a pointer to the field it fills; the loop stops at the first
  // failing member.
  for (auto [key, out] : {std::pair{"blockQUIC", &c.blockQUIC}, std::pair{"dnsProxy", &c.dnsProxy}}) {
    if (auto s = ReadBool(j, key, *out); !s) return base::Fail(s.error());
  }
  for (auto [key, out] : {std::pair{"excludedCIDRs", &c.excludedCIDRs}, std::pair{"excludedHosts", &c.excludedHosts},
                          std::pair{"excludedProcessNames", &c.excludedProcessNames},
                          std::pair{"managedHosts", &c.managedHosts}}) {
    if (auto s = ReadTexts(j, key, *out); !s) return base::Fail(s.error());
  }
  if (auto s = ReadPorts(j, c.ports); !s) return base::Fail(s.error());
  for (auto [key, out] : {std::pair{"selfExecutablePaths", &c.selfExecutablePaths},
                          std::pair{"selfSigningIDs", &c.selfSigningIDs}}) {
    if (auto s = ReadTexts(j, key, *out); !s) return base::Fail(s.error());
  }
  // "shimPort" is read last, so errors in optional members are reported before a missing shim
  // port.
  auto shim = Required(j, "shimPort");
  if (!shim) return base::Fail(shim.error());
  auto port = ReadPort(**shim, "shimPort");
  if (!port) return base::Fail(port.error());
  c.shimPort = *port;
  return c;
}

nlohmann::ordered_json ExtensionConfig::ToJSON() const {
  nlohmann::ordered_json j;
  // The ordered_json keeps insertion order, so the output always begins with version and shimPort,
  // whatever order the input had.
  j["version"] = version;
  j["shimPort"] = shimPort;
  PutIfPresent(j, "ports", ports);
  PutIfPresent(j, "blockQUIC", blockQUIC);
  PutIfPresent(j, "dnsProxy", dnsProxy);
  PutIfPresent(j, "selfSigningIDs", selfSigningIDs);
  PutIfPresent(j, "selfExecutablePaths", selfExecutablePaths);
  PutIfPresent(j, "excludedCIDRs", excludedCIDRs);
  PutIfPresent(j, "excludedProcessNames", excludedProcessNames);
  PutIfPresent(j, "excludedHosts", excludedHosts);
  PutIfPresent(j, "managedHosts", managedHosts);
  return j;
}

std::string ExtensionConfig::Encode() const { return DumpEscapingSlashes(ToJSON()); }

std::optional<Operation> OperationFromText(std::string_view text) {
  if (text == "configure") return Operation::kConfigure;
  if (text == "stop") return Operation::kStop;
  if (text == "status") return Operation::kStatus;
  return std::nullopt;
}

std::string_view OperationText(Operation op) {
  switch (op) {
    case Operation::kConfigure:
      return "configure";
    case Operation::kStop:
      return "stop";
    case Operation::kStatus:
      return "status";
  }
  // A value outside the enumerators falls through the switch and is written as "status".
  return "status";
}

base::Result<ProviderRequest> ProviderRequest::Decode(std::string_view json) {
  auto j = ParseJSON(json);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(fmt::format("the request is {}, not an object", TypeName(*j)));
  auto op = Required(*j, "op");
  if (!op) return base::Fail(op.error());
  if (!(*op)->is_string()) return base::Fail(fmt::format("member \"op\" is {}, not a text", TypeName(**op)));
  // The comparison is exact, so "Stop" or "restart" names no operation.
  auto which = OperationFromText((*op)->get_ref<const std::string&>());
  if (!which) {
    return base::Fail(fmt::format("member \"op\" holds {}, which names no operation", (*op)->dump()));
  }
  ProviderRequest r{*which, std::nullopt};
  // A null "config" counts as absent. A non-object such as 7 fails inside FromJSON, and any config
  // error fails the whole request.
  if (const Json* cfg = Optional(*j, "config")) {
    auto c = ExtensionConfig::FromJSON(*cfg);
    if (!c) return base::Fail(c.error());
    r.config = std::move(*c);
  }
  return r;
}

std::string ProviderRequest::Encode() const {
  nlohmann::ordered_json j;
  j["op"] = OperationText(op);
  if (config) j["config"] = config->ToJSON();
  return DumpEscapingSlashes(j);
}

base::Result<ProviderResponse> ProviderResponse::Decode(std::string_view json) {
  auto j = ParseJSON(json);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(fmt::format("the response is {}, not an object", TypeName(*j)));
  auto ok = Required(*j, "ok");
  if (!ok) return base::Fail(ok.error());
  if (!(*ok)->is_boolean()) return base::Fail(fmt::format("member \"ok\" is {}, not a Boolean", TypeName(**ok)));
  ProviderResponse r;
  r.ok = (*ok)->get<bool>();
  // A present "detail" must be a text; null counts as absent.
  if (const Json* d = Optional(*j, "detail")) {
    if (!d->is_string()) return base::Fail(fmt::format("member \"detail\" is {}, not a text", TypeName(*d)));
    r.detail = d->get<std::string>();
  }
  // Read like a configuration flag, so "steering":null decodes to absent.
  if (auto s = ReadBool(*j, "steering", r.steering); !s) return base::Fail(s.error());
  return r;
}

std::string ProviderResponse::Encode() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  if (detail) j["detail"] = *detail;
  if (steering) j["steering"] = *steering;
  return DumpEscapingSlashes(j);
}

namespace {
base::Error AsError(ExtensionError e) {
  std::string text = e.ErrorDescription();
  // The record travels as the payload so that callers can recover the case and numbers with
  // base::As.
  return base::Error::WithPayload(std::move(text), e);
}
}  // namespace

base::Error ExtensionError::UnsupportedConfigVersion(int64_t version) {
  return AsError({Case::kUnsupportedConfigVersion, version, 0});
}
base::Error ExtensionError::PreambleTooLarge(int64_t count, int64_t cap) {
  return AsError({Case::kPreambleTooLarge, count, cap});
}
base::Error ExtensionError::TooManyPorts(int64_t count) { return AsError({Case::kTooManyPorts, count, 0}); }
base::Error ExtensionError::NoConfiguration() { return AsError({Case::kNoConfiguration, 0, 0}); }

std::string ExtensionError::ErrorDescription() const {
  switch (which) {
    case Case::kUnsupportedConfigVersion:
      // The text names only the current version: version 3 gives "unsupported extension config
      // version 3, expected 2".
      return fmt::format("unsupported extension config version {}, expected {}", value, kExtensionConfigVersion);
    case Case::kPreambleTooLarge:
      return fmt::format("preamble of {} bytes exceeds the {} byte cap", value, cap);
    case Case::kTooManyPorts:
      return fmt::format("{} ports exceeds the network rule budget", value);
    case Case::kNoConfiguration:
      return "no configuration has been supplied by the agent";
  }
  // Reached only for a value outside the enumerators, which then reads as the no-configuration
  // text.
  return "no configuration has been supplied by the agent";
}

}  // namespace corvane::extension::messages
