/*
 * Converts the broker's configurations and tunnel state to and from JSON and moves JSON frames
 * over a connection. Each frame is a four-byte big-endian length followed by a JSON object; both
 * directions refuse bodies over kMaxFrame, and reading also refuses nesting beyond kMaxFrameDepth
 * before parsing. The configuration decoders leave absent or null members at their defaults and
 * fail on members of the wrong type, while TunnelStateFromJSON never fails and keeps defaults for
 * anything it cannot use.
 */
#include "platform/netext/protocol.h"

#include <cstdlib>

#include "base/jsondepth.h"

namespace corvane::netext {
namespace {

// Reads member `key` when present and not null; a value of another type fails.
template <class T>
base::Status Member(const nlohmann::json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  try {
    // get throws on a type mismatch, for example a string given for a bool, and the exception
    // becomes a status naming the key.
    out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("configuration member \"{}\": {}", key, e.what()));
  }
  return base::Ok();
}

}  // namespace

base::Error MakeBrokerError(std::string domain, int code, std::string message) {
  // The domain and code travel as a BrokerError payload beside the message.
  return base::Error::WithPayload(std::move(message), BrokerError{std::move(domain), code});
}

nlohmann::json ToJSON(const TunnelConfiguration& c) {
  nlohmann::json rules = nlohmann::json::array();
  // Only each rule's action is written.
  for (const auto& r : c.on_demand_rules) rules.push_back({{"action", r.action}});
  return {{"providerBundleIdentifier", c.provider_bundle_identifier},
          {"serverAddress", c.server_address},
          {"localizedDescription", c.localized_description},
          {"enabled", c.enabled},
          {"onDemandEnabled", c.on_demand_enabled},
          {"onDemandRules", rules}};
}

nlohmann::json ToJSON(const DNSProxyConfiguration& c) {
  return {{"providerBundleIdentifier", c.provider_bundle_identifier},
          {"serverAddress", c.server_address},
          {"localizedDescription", c.localized_description},
          {"enabled", c.enabled}};
}

base::Result<TunnelConfiguration> TunnelConfigurationFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("configuration is not an object");
  TunnelConfiguration c;
  // Starts as an empty list, so a missing or null onDemandRules yields no rules.
  nlohmann::json rules = nlohmann::json::array();
  // Every member is read before any status is checked; the first failure in listed order is
  // returned.
  for (auto st : {Member(j, "providerBundleIdentifier", c.provider_bundle_identifier),
                  Member(j, "serverAddress", c.server_address),
                  Member(j, "localizedDescription", c.localized_description), Member(j, "enabled", c.enabled),
                  Member(j, "onDemandEnabled", c.on_demand_enabled), Member(j, "onDemandRules", rules)}) {
    if (!st) return base::Fail(st.error());
  }
  // Member accepts any JSON type into rules, so the list shape is checked here.
  if (!rules.is_array()) return base::Fail("configuration member \"onDemandRules\" is not a list");
  for (const auto& r : rules) {
    OnDemandRule rule;
    // An element that is not an object still adds a rule with the default action.
    if (r.is_object()) {
      auto st = Member(r, "action", rule.action);
      if (!st) return base::Fail(st.error());
    }
    c.on_demand_rules.push_back(rule);
  }
  return c;
}

base::Result<DNSProxyConfiguration> DNSProxyConfigurationFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("configuration is not an object");
  DNSProxyConfiguration c;
  for (auto st : {Member(j, "providerBundleIdentifier", c.provider_bundle_identifier),
                  Member(j, "serverAddress", c.server_address),
                  Member(j, "localizedDescription", c.localized_description), Member(j, "enabled", c.enabled)}) {
    if (!st) return base::Fail(st.error());
  }
  return c;
}

nlohmann::json ToJSON(const TunnelState& s) {
  // Status goes as its integer value; connectedDate stays null when unknown.
  nlohmann::json j = {{"status", static_cast<int>(s.status)}, {"connectedDate", nullptr}};
  if (s.connected_date) j["connectedDate"] = *s.connected_date;
  return j;
}

TunnelState TunnelStateFromJSON(const nlohmann::json& j) {
  TunnelState s;
  if (!j.is_object()) return s;
  auto st = j.find("status");
  if (st != j.end() && st->is_number_integer()) {
    const auto v = st->get<int64_t>();
    // Values outside 0 to 5, such as 7 or -1, leave the default status.
    if (v >= 0 && v <= 5) s.status = static_cast<TunnelStatus>(v);
  }
  auto d = j.find("connectedDate");
  // Integer and floating values are both taken as a double.
  if (d != j.end() && d->is_number()) s.connected_date = d->get<double>();
  return s;
}

base::Status WriteFrame(base::Conn& conn, const nlohmann::json& j) {
  std::string body;
  try {
    // Invalid UTF-8 in strings is replaced, not thrown on.
    body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("unable to encode frame: {}", e.what()));
  }
  // Checked before the header is built, so the same limit ReadFrame enforces holds on the sending
  // side.
  if (body.size() > kMaxFrame) return base::Fail("frame too large");
  const auto n = static_cast<uint32_t>(body.size());
  // Big-endian length: a 300-byte body gives header bytes 0, 0, 1, 44.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  frame += body;
  return conn.Write(frame);
}

base::Result<nlohmann::json> ReadFrame(base::Conn& conn) {
  char head[4];
  auto st = conn.ReadFull(head);
  if (!st) return base::Fail(st.error());
  // Each byte is cast to uint8_t first so a high byte like 0x80 is not sign-extended.
  const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(head[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(head[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(head[2])) << 8) | static_cast<uint8_t>(head[3]);
  // Checked before the body is allocated, so a header of 4294967295 is refused without reserving
  // memory.
  if (n > kMaxFrame) return base::Fail(fmt::format("frame of {} bytes is larger than {}", n, kMaxFrame));
  std::string body(n, '\0');
  st = conn.ReadFull(body);
  if (!st) return base::Fail(st.error());
  // Depth is measured on the raw text, so a deeply nested body is refused without being parsed.
  if (base::JsonNestingDepth(body) > kMaxFrameDepth) {
    return base::Fail(fmt::format("frame nests deeper than {} levels", kMaxFrameDepth));
  }
  // Without exceptions, bad JSON parses to a discarded value, which the object check then rejects.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return base::Fail("frame is not a JSON object");
  return j;
}

std::string BrokerSocketPath() {
  // The folder of the agent's local channels, which CORVANE_SOCKET_DIR moves for tests.
  const char* dir = std::getenv("CORVANE_SOCKET_DIR");
  // Only an absolute path is taken from the variable; an empty or relative value falls back to
  // /run/corvane.
  std::string folder = dir != nullptr && dir[0] == '/' ? dir : "/run/corvane";
  return folder + "/" + std::string(kBrokerSocketName) + ".sock";
}

}  // namespace corvane::netext
