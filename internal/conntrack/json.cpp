/*
 * Converts Events and Records to and from JSON with nlohmann's ordered_json, so members come out
 * in the order the writer sets them. PutStr and PutInt leave out empty strings and zero integers,
 * while times are always written. TimeText and ParseTime map the default TimePoint to and from a
 * fixed text, so open records round-trip. Reading uses Reader, which keeps the first wrongly typed
 * member's error while the remaining members are still read; the caller then returns that error.
 */
#include "internal/conntrack/json.h"

#include <nlohmann/json.hpp>

#include "base/timetext.h"

namespace corvane::conntrack {

namespace {

using Json = nlohmann::ordered_json;

// The zero time cannot be held in nanoseconds since 1970, so the epoch stands for it.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The default TimePoint is written as kZeroTime instead of being formatted; every other time uses
// the local-offset form.
std::string TimeText(TimePoint t) {
  if (t == TimePoint{}) return std::string(kZeroTime);
  return base::FormatRFC3339Local(t);
}

base::Result<TimePoint> ParseTime(const std::string& s) {
  // Only this exact text reads back as the default TimePoint; any other text must parse as RFC
  // 3339.
  if (s == kZeroTime) return TimePoint{};
  auto t = base::ParseRFC3339(s);
  if (!t) return base::Fail(t.error());
  return t->ToTimePoint();
}

void PutStr(Json& j, const char* key, const std::string& v) {
  // An empty string is left out, so empty and missing members read back the same.
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, int64_t v) {
  // Zero is left out, so a port or pid of 0 reads back as the default.
  if (v != 0) j[key] = v;
}

Json TlsJson(const TLSInfo& t) {
  Json j = Json::object();
  PutStr(j, "version", t.version);
  PutStr(j, "cipherSuite", t.cipher_suite);
  PutStr(j, "protocol", t.protocol);
  PutStr(j, "serverName", t.server_name);
  PutStr(j, "implementation", t.implementation);
  PutStr(j, "subject", t.subject);
  PutStr(j, "issuer", t.issuer);
  // Unlike record times, notAfter is written only when set.
  if (t.not_after != TimePoint{}) j["notAfter"] = TimeText(t.not_after);
  return j;
}

Json RecordJson(const Record& r) {
  Json j = Json::object();
  PutStr(j, "host", r.host);
  PutInt(j, "port", r.port);
  if (r.original_ip) PutStr(j, "originalIP", IpText(*r.original_ip));
  PutInt(j, "originalPort", r.original_port);
  PutStr(j, "process", r.process);
  PutInt(j, "pid", r.pid);
  PutStr(j, "decision", r.decision);
  // Written directly rather than through PutInt, so the id is not converted to int64_t on the way.
  if (r.id != 0) j["id"] = r.id;
  PutStr(j, "entry", r.entry);
  PutStr(j, "client", r.client);
  // Attempts that are absent or empty both write nothing, and reading nothing leaves attempts
  // unset; an empty list does not round-trip as empty.
  if (r.attempts && !r.attempts->empty()) {
    Json list = Json::array();
    for (const auto& a : *r.attempts) {
      Json aj = Json::object();
      PutStr(aj, "route", a.route);
      PutStr(aj, "address", a.address);
      // The attempt start is written even when it is the default time.
      aj["start"] = TimeText(a.start);
      PutInt(aj, "duration", a.duration);
      PutStr(aj, "error", a.error);
      PutStr(aj, "class", a.cls);
      list.push_back(std::move(aj));
    }
    j["attempts"] = std::move(list);
  }
  if (r.tls) j["tls"] = TlsJson(*r.tls);
  PutInt(j, "bytesSent", r.bytes_sent);
  PutInt(j, "bytesReceived", r.bytes_received);
  PutStr(j, "closedBy", r.closed_by);
  // Start and end are always written; an open record shows the zero-time text as its end.
  j["start"] = TimeText(r.start);
  j["end"] = TimeText(r.end);
  PutStr(j, "outcome", r.outcome);
  PutStr(j, "error", r.error);
  PutStr(j, "class", r.cls);
  return j;
}

// Readers of the members; a member of the wrong type is an error, a missing one stays empty.
struct Reader {
  const Json& j;
  std::optional<base::Error> err;

  // A missing or null member leaves out unchanged. A non-string member is flagged, and reading
  // goes on.
  void Str(const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) return Bad(key);
    out = it->get<std::string>();
  }
  template <class Int>
  void Num(const char* key, Int& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_number_integer()) return Bad(key);
    out = it->get<Int>();
  }
  void Time(const char* key, TimePoint& out) {
    // Reads through Str, so a non-string time is flagged there; an empty string leaves out
    // unchanged.
    std::string s;
    Str(key, s);
    if (s.empty()) return;
    auto t = ParseTime(s);
    if (!t) return Bad(key);
    out = *t;
  }
  void Bad(const char* key) {
    // Keeps only the first bad key, so the error names the earliest failing member.
    if (!err) err = base::Errorf("invalid member \"{}\"", key);
  }
};

base::Result<Record> ReadRecord(const Json& j) {
  if (!j.is_object()) return base::Fail("record is not an object");
  Record r;
  Reader rd{j, std::nullopt};
  rd.Str("host", r.host);
  rd.Num("port", r.port);
  std::string ip;
  rd.Str("originalIP", ip);
  if (!ip.empty()) {
    // An unparsable address fails at once instead of being collected by the Reader.
    auto a = base::ParseIp(ip);
    if (!a) return base::Fail(a.error());
    r.original_ip = *a;
  }
  rd.Num("originalPort", r.original_port);
  rd.Str("process", r.process);
  rd.Num("pid", r.pid);
  rd.Str("decision", r.decision);
  rd.Num("id", r.id);
  rd.Str("entry", r.entry);
  rd.Str("client", r.client);
  // A non-array attempts member is silently ignored. Each element must be an object, and an
  // attempt's own bad member fails the record immediately.
  if (auto it = j.find("attempts"); it != j.end() && it->is_array()) {
    r.attempts.emplace();
    for (const auto& aj : *it) {
      if (!aj.is_object()) return base::Fail("attempt is not an object");
      Attempt a;
      Reader ar{aj, std::nullopt};
      ar.Str("route", a.route);
      ar.Str("address", a.address);
      ar.Time("start", a.start);
      ar.Num("duration", a.duration);
      ar.Str("error", a.error);
      ar.Str("class", a.cls);
      if (ar.err) return base::Fail(*ar.err);
      r.attempts->push_back(std::move(a));
    }
  }
  // A tls member that is not an object is ignored, like a non-array attempts member.
  if (auto it = j.find("tls"); it != j.end() && it->is_object()) {
    TLSInfo t;
    Reader tr{*it, std::nullopt};
    tr.Str("version", t.version);
    tr.Str("cipherSuite", t.cipher_suite);
    tr.Str("protocol", t.protocol);
    tr.Str("serverName", t.server_name);
    tr.Str("implementation", t.implementation);
    tr.Str("subject", t.subject);
    tr.Str("issuer", t.issuer);
    tr.Time("notAfter", t.not_after);
    if (tr.err) return base::Fail(*tr.err);
    r.tls = std::make_shared<const TLSInfo>(std::move(t));
  }
  rd.Num("bytesSent", r.bytes_sent);
  rd.Num("bytesReceived", r.bytes_received);
  rd.Str("closedBy", r.closed_by);
  rd.Time("start", r.start);
  rd.Time("end", r.end);
  rd.Str("outcome", r.outcome);
  rd.Str("error", r.error);
  rd.Str("class", r.cls);
  // Errors of the record's own members are checked only here, after the nested parts were read.
  if (rd.err) return base::Fail(*rd.err);
  return r;
}

}  // namespace

// Compact output with non-ASCII left as is; invalid UTF-8 is replaced instead of making dump
// throw.
std::string ToJson(const Record& rec) { return RecordJson(rec).dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string ToJson(const Event& ev) {
  Json j = Json::object();
  PutStr(j, "stage", ev.stage);
  j["time"] = TimeText(ev.time);
  j["record"] = RecordJson(ev.record);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<Event> ParseEvent(std::string_view text) {
  // Parsing without exceptions gives a discarded value for malformed text, which is checked next.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("unable to decode event: not a JSON object");
  Event ev;
  Reader rd{j, std::nullopt};
  rd.Str("stage", ev.stage);
  rd.Time("time", ev.time);
  // A bad stage or time fails before the record is read.
  if (rd.err) return base::Fail(base::Errorf("unable to decode event: {}", *rd.err));
  // A missing record member leaves the default Record.
  if (auto it = j.find("record"); it != j.end()) {
    auto r = ReadRecord(*it);
    if (!r) return base::Fail(base::Errorf("unable to decode event: {}", r.error()));
    ev.record = std::move(*r);
  }
  return ev;
}

}  // namespace corvane::conntrack
