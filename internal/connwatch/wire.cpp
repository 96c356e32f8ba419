/*
 * Defines the line-oriented JSON exchanged between watch clients and the server. A request holds
 * one filter object. A message is an object with any of event, open, ready, dropped or error.
 * Decoders treat missing or null members as defaults and reject members of the wrong type. Events
 * are encoded by conntrack::ToJson and parsed back by conntrack::ParseEvent.
 */
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/conntrack/json.h"
#include "internal/connwatch/connwatch.h"
#include "pellib/vantry/jsonkeys.h"

namespace corvane::connwatch {
namespace {

using Json = nlohmann::ordered_json;
namespace jk = pellib::vantry::jsonkeys;

// Reads optional typed members from one object. Only the first bad member is recorded, later reads
// still run, and the caller checks bad once at the end.
struct Fields {
  const nlohmann::json& obj;
  std::optional<std::string> bad;

  void Str(const char* key, std::string& out) {
    const auto* v = jk::Find(obj, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return Bad(key);
    out = v->get<std::string>();
  }
  void Int(const char* key, int64_t& out) {
    const auto* v = jk::Find(obj, key);
    if (v == nullptr || v->is_null()) return;
    // An unsigned value above the int64 maximum (for example 2^63) is rejected before get<int64_t>
    // could turn it negative.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Bad(key);
    }
    // Floats, strings and other non-integers are rejected.
    if (!v->is_number_integer()) return Bad(key);
    out = v->get<int64_t>();
  }
  void Bool(const char* key, bool& out) {
    const auto* v = jk::Find(obj, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_boolean()) return Bad(key);
    out = v->get<bool>();
  }
  void Bad(const char* key) {
    if (!bad) bad = std::string("invalid member \"") + key + "\"";
  }
};

}  // namespace

// Writes every filter member, including defaults. Ordered JSON keeps the keys in this order.
std::string EncodeRequest(const Request& req) {
  const Filter& f = req.filter;
  Json filter = Json::object();
  filter["host"] = f.host;
  filter["port"] = f.port;
  filter["process"] = f.process;
  filter["pid"] = f.pid;
  filter["client"] = f.client;
  filter["closed"] = f.closed;
  filter["failed"] = f.failed;
  filter["remoteHost"] = f.remote_host;
  filter["open"] = f.open;
  Json j = Json::object();
  j["filter"] = std::move(filter);
  // Indent -1 gives one line with no newlines, which the newline-delimited framing needs. Invalid
  // UTF-8 is replaced instead of throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Parses without exceptions. A literal null, or a missing or null filter, gives the default
// request.
base::Result<Request> DecodeRequest(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("not JSON");
  Request req;
  if (j.is_null()) return req;
  if (!j.is_object()) return base::Fail("request is not an object");
  const auto* f = jk::Find(j, "filter");
  if (f == nullptr || f->is_null()) return req;
  if (!f->is_object()) return base::Fail("invalid member \"filter\"");
  Fields rd{*f, std::nullopt};
  Filter& out = req.filter;
  rd.Str("host", out.host);
  rd.Int("port", out.port);
  rd.Str("process", out.process);
  rd.Int("pid", out.pid);
  rd.Str("client", out.client);
  rd.Bool("closed", out.closed);
  rd.Bool("failed", out.failed);
  rd.Str("remoteHost", out.remote_host);
  rd.Bool("open", out.open);
  if (rd.bad) return base::Fail(*rd.bad);
  return req;
}

// When event is set, only event is encoded; when open is set, only open. Otherwise ready, dropped
// and error are combined, and a message with none of them encodes as "{}".
std::string EncodeMessage(const Message& msg) {
  if (msg.event) return "{\"event\":" + conntrack::ToJson(*msg.event) + "}";
  if (msg.open) return "{\"open\":" + conntrack::ToJson(*msg.open) + "}";
  Json j = Json::object();
  if (msg.ready) j["ready"] = true;
  if (msg.dropped != 0) j["dropped"] = msg.dropped;
  if (!msg.error.empty()) j["error"] = msg.error;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<Message> DecodeMessage(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("message is not a JSON object");
  Message msg;
  for (const char* key : {"event", "open"}) {
    const auto* v = jk::Find(j, key);
    if (v == nullptr || v->is_null()) continue;
    // The event member is dumped back to text so that ParseEvent applies its own rules to it.
    auto ev = conntrack::ParseEvent(v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!ev) return base::Fail(ev.error());
    (std::string_view(key) == "event" ? msg.event : msg.open) = std::move(*ev);
  }
  if (const auto* v = jk::Find(j, "ready"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail("invalid member \"ready\"");
    msg.ready = v->get<bool>();
  }
  if (const auto* v = jk::Find(j, "dropped"); v != nullptr && !v->is_null()) {
    // Accepts an unsigned integer or a non-negative signed one. Negative values and floats are
    // rejected.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0)) {
      return base::Fail("invalid member \"dropped\"");
    }
    msg.dropped = v->get<uint64_t>();
  }
  if (const auto* v = jk::Find(j, "error"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return base::Fail("invalid member \"error\"");
    msg.error = v->get<std::string>();
  }
  return msg;
}

}  // namespace corvane::connwatch
