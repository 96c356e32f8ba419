/*
 * Maps each IPC payload type to and from the codec's tree of values, and offers JSON helpers on
 * top. Each EncodeValue writes an object whose keys come from a key table for its type, leaving
 * out empty, false, zero or unset fields unless told to always write them. Each DecodeValue hands
 * DecodeMembers the same key table and a callback that, given the index of a matched key, stores
 * the value in the field at that index. A new field therefore needs its key, its encoder call and
 * its decoder slot, all at the same index.
 */
#include "internal/ipc/messages.h"

#include "api/backend/agent_config.h"
#include "tessary/codec_support.h"

namespace corvane::ipc {

using tessary::Format;
using tessary::codec::Value;
namespace codec = tessary::codec;

namespace {

// Empty strings are left out unless always is set, so an empty value produces no key at all.
void Text(Value& out, std::string_view key, const std::string& v, Format f, bool always = false) {
  if (always || !v.empty()) codec::Put(codec::Slot(out, key), v, f);
}
// Only true is written; false is the absence of the key.
void Flag(Value& out, std::string_view key, bool v, Format f) {
  if (v) codec::Put(codec::Slot(out, key), v, f);
}
// Zero is left out unless always is set; Status sets always for code so that a zero code still
// appears.
void Int(Value& out, std::string_view key, int64_t v, Format f, bool always = false) {
  if (always || v != 0) codec::Put(codec::Slot(out, key), v, f);
}
// An unset optional writes no key; a set one is encoded as a nested record in the same format.
template <class T>
void Record(Value& out, std::string_view key, const std::optional<T>& v, Format f) {
  if (v) codec::Put(codec::Slot(out, key), *v, f);
}

// Reads an integer and takes it as a count of nanoseconds.
base::Status Nanos(const Value& in, std::chrono::nanoseconds& out, std::string_view where) {
  int64_t n = 0;
  if (auto s = codec::Get(in, n, where); !s) return s;
  out = std::chrono::nanoseconds(n);
  return base::Ok();
}

}  // namespace

// Four text members, each left out when empty.
void CertFilterCriteria::EncodeValue(Value& out, Format f) const {
  codec::SetObject(out);
  Text(out, "authKeyID", auth_key_id, f);
  Text(out, "issuerCommonName", issuer_common_name, f);
  Text(out, "subjectCommonName", subject_common_name, f);
  Text(out, "templateID", template_id, f);
}

// The callback's index selects both the field pointer and the key name passed to Get, so kKeys and
// fields must list the members in the same order.
base::Status CertFilterCriteria::DecodeValue(const Value& in, Format) {
  static constexpr std::string_view kKeys[] = {"authKeyID", "issuerCommonName", "subjectCommonName", "templateID"};
  std::string* fields[] = {&auth_key_id, &issuer_common_name, &subject_common_name, &template_id};
  return codec::DecodeMembers(in, "CertFilterCriteria", kKeys,
                              [&](int i, const Value& v) { return codec::Get(v, *fields[i], kKeys[i]); });
}

namespace {
// The order here is shared by the encoder's k[i] calls and the decoder's pointer slots, so
// changing the order or the count of 31 means changing both.
constexpr std::string_view kConfigurationKeys[] = {
    "api",          "attended_upgrades",   "cas",         "certs_filter_crieria",    "dns_monitor_enabled",
    "dns_monitor_started", "dev_mode",     "domain_discovery_enabled", "driver_enabled", "driver_started",
    "qvt_authed",   "emergency_pause",     "hide_gui",    "listen",                  "log_level",
    "mtls_source_name", "mtls_source_namespace", "managed_ca", "managed_proxy",     "metrics_enabled",
    "org",          "allow_pause",         "principal",   "proxy",                   "region",
    "retry_auth",   "token_ttl_fetch_interval", "token_validity", "scan_enabled",    "service_mode",
    "tunnel_enabled"};
}  // namespace

// Writes the members in key table order, skipping each one at its empty, false or zero value.
void Configuration::EncodeValue(Value& out, Format f) const {
  const auto& k = kConfigurationKeys;
  codec::SetObject(out);
  Text(out, k[0], api, f);
  Flag(out, k[1], attended_upgrades, f);
  Text(out, k[2], cas, f);
  // The filter list is written only when it is not empty.
  if (!certs_filter_crieria.empty()) codec::Put(codec::Slot(out, k[3]), certs_filter_crieria, f);
  Flag(out, k[4], dns_monitor_enabled, f);
  Flag(out, k[5], dns_monitor_started, f);
  Flag(out, k[6], dev_mode, f);
  Flag(out, k[7], domain_discovery_enabled, f);
  Flag(out, k[8], driver_enabled, f);
  Flag(out, k[9], driver_started, f);
  Flag(out, k[10], qvt_authed, f);
  Flag(out, k[11], emergency_pause, f);
  Flag(out, k[12], hide_gui, f);
  Text(out, k[13], listen, f);
  Text(out, k[14], log_level, f);
  Text(out, k[15], mtls_source_name, f);
  Text(out, k[16], mtls_source_namespace, f);
  Flag(out, k[17], managed_ca, f);
  Flag(out, k[18], managed_proxy, f);
  Flag(out, k[19], metrics_enabled, f);
  Text(out, k[20], org, f);
  Flag(out, k[21], allow_pause, f);
  Text(out, k[22], principal, f);
  Text(out, k[23], proxy, f);
  Text(out, k[24], region, f);
  Flag(out, k[25], retry_auth, f);
  // The durations are written as their raw count and left out when zero.
  Int(out, k[26], token_ttl_fetch_interval.count(), f);
  Int(out, k[27], token_validity.count(), f);
  Flag(out, k[28], scan_enabled, f);
  Flag(out, k[29], service_mode, f);
  Flag(out, k[30], tunnel_enabled, f);
}

base::Status Configuration::DecodeValue(const Value& in, Format f) {
  const auto& k = kConfigurationKeys;
  // Two tables of 31 slots run parallel to kConfigurationKeys: a slot is set for each text or flag
  // member, and left null for the nested filter list and the two durations, which the callback
  // handles by index.
  std::string* texts[31] = {};
  bool* flags[31] = {};
  texts[0] = &api;
  flags[1] = &attended_upgrades;
  texts[2] = &cas;
  flags[4] = &dns_monitor_enabled;
  flags[5] = &dns_monitor_started;
  flags[6] = &dev_mode;
  flags[7] = &domain_discovery_enabled;
  flags[8] = &driver_enabled;
  flags[9] = &driver_started;
  flags[10] = &qvt_authed;
  flags[11] = &emergency_pause;
  flags[12] = &hide_gui;
  texts[13] = &listen;
  texts[14] = &log_level;
  texts[15] = &mtls_source_name;
  texts[16] = &mtls_source_namespace;
  flags[17] = &managed_ca;
  flags[18] = &managed_proxy;
  flags[19] = &metrics_enabled;
  texts[20] = &org;
  flags[21] = &allow_pause;
  texts[22] = &principal;
  texts[23] = &proxy;
  texts[24] = &region;
  flags[25] = &retry_auth;
  flags[28] = &scan_enabled;
  flags[29] = &service_mode;
  flags[30] = &tunnel_enabled;
  return codec::DecodeMembers(in, "Configuration", kConfigurationKeys, [&](int i, const Value& v) -> base::Status {
    if (texts[i]) return codec::Get(v, *texts[i], k[i]);
    if (flags[i]) return codec::Get(v, *flags[i], k[i]);
    // Index 3 is the only slot that needs the format, since it decodes nested records.
    if (i == 3) return codec::Get(v, certs_filter_crieria, k[i], f);
    if (i == 26) return Nanos(v, token_ttl_fetch_interval, k[i]);
    // Only index 27 reaches here, because every other index has a pointer or an explicit branch
    // above.
    return Nanos(v, token_validity, k[i]);
  });
}

namespace {
constexpr std::string_view kHealthKeys[] = {"pac",        "pac_error",    "pac_status",    "api_error",
                                            "api_status", "vantry_error", "vantry_status", "last_run"};
}  // namespace

void HealthCheck::EncodeValue(Value& out, Format f) const {
  const auto& k = kHealthKeys;
  codec::SetObject(out);
  Text(out, k[0], pac, f);
  Flag(out, k[1], pac_error, f);
  Text(out, k[2], pac_status, f);
  Flag(out, k[3], api_error, f);
  Text(out, k[4], api_status, f);
  Flag(out, k[5], vantry_error, f);
  Text(out, k[6], vantry_status, f);
  Text(out, k[7], last_run, f);
}

base::Status HealthCheck::DecodeValue(const Value& in, Format) {
  // Even slots and index 7 hold texts, while slots 1, 3 and 5 hold flags; each index has exactly
  // one non-null entry, which the fallback to flags relies on.
  std::string* texts[8] = {&pac, nullptr, &pac_status, nullptr, &api_status, nullptr, &vantry_status, &last_run};
  bool* flags[8] = {nullptr, &pac_error, nullptr, &api_error, nullptr, &vantry_error, nullptr, nullptr};
  return codec::DecodeMembers(in, "HealthCheck", kHealthKeys, [&](int i, const Value& v) -> base::Status {
    if (texts[i]) return codec::Get(v, *texts[i], kHealthKeys[i]);
    return codec::Get(v, *flags[i], kHealthKeys[i]);
  });
}

namespace {
constexpr std::string_view kHelperKeys[] = {"attendedUpgrades", "currentUID",         "currentUsername",
                                            "currentVersion",   "currentVersionNumeric", "releaseTrain",
                                            "releaseTrainOffset", "releaseTrainVersion", "repo"};
}  // namespace

void HelperConfiguration::EncodeValue(Value& out, Format f) const {
  const auto& k = kHelperKeys;
  codec::SetObject(out);
  Flag(out, k[0], attended_upgrades, f);
  Text(out, k[1], current_uid, f);
  Text(out, k[2], current_username, f);
  Text(out, k[3], current_version, f);
  Text(out, k[4], current_version_numeric, f);
  Text(out, k[5], release_train, f);
  Int(out, k[6], release_train_offset, f);
  Text(out, k[7], release_train_version, f);
  Text(out, k[8], repo, f);
}

// Index 0 is the flag and index 6 the integer offset; every other slot points at a text field.
base::Status HelperConfiguration::DecodeValue(const Value& in, Format) {
  std::string* texts[9] = {nullptr,        &current_uid, &current_username, &current_version, &current_version_numeric,
                           &release_train, nullptr,      &release_train_version, &repo};
  return codec::DecodeMembers(in, "HelperConfiguration", kHelperKeys, [&](int i, const Value& v) -> base::Status {
    if (texts[i]) return codec::Get(v, *texts[i], kHelperKeys[i]);
    if (i == 0) return codec::Get(v, attended_upgrades, kHelperKeys[i]);
    // Only index 6 reaches here.
    return codec::Get(v, release_train_offset, kHelperKeys[i]);
  });
}

namespace {
constexpr std::string_view kStatusKeys[] = {"code",        "component",          "message",      "configuration",
                                            "health_check", "helper_configuration", "service_mode", "changed"};
}  // namespace

void Status::EncodeValue(Value& out, Format f) const {
  const auto& k = kStatusKeys;
  codec::SetObject(out);
  // code is always written, even when zero, while the other scalars are left out at their zero
  // value.
  Int(out, k[0], code, f, true);
  Int(out, k[1], component, f);
  Text(out, k[2], message, f);
  // The three nested records appear only when set; HelperStatus, for example, sets only
  // helper_configuration.
  Record(out, k[3], configuration, f);
  Record(out, k[4], health_check, f);
  Record(out, k[5], helper_configuration, f);
  Flag(out, k[6], service_mode, f);
  Flag(out, k[7], changed, f);
}

base::Status Status::DecodeValue(const Value& in, Format f) {
  const auto& k = kStatusKeys;
  // The cases follow kStatusKeys order, and the default covers index 7, changed.
  return codec::DecodeMembers(in, "Status", kStatusKeys, [&](int i, const Value& v) -> base::Status {
    switch (i) {
      case 0:
        return codec::Get(v, code, k[i]);
      case 1:
        return codec::Get(v, component, k[i]);
      case 2:
        return codec::Get(v, message, k[i]);
      case 3:
        return codec::Get(v, configuration, k[i], f);
      case 4:
        return codec::Get(v, health_check, k[i], f);
      case 5:
        return codec::Get(v, helper_configuration, k[i], f);
      case 6:
        return codec::Get(v, service_mode, k[i]);
      default:
        return codec::Get(v, changed, k[i]);
    }
  });
}

namespace {
constexpr std::string_view kUserInfoKeys[] = {"uid", "logLocation", "mode", "token", "username"};
}  // namespace

void UserInfo::EncodeValue(Value& out, Format f) const {
  codec::SetObject(out);
  const std::string* fields[] = {&uid, &log_location, &mode, &token, &username};
  // All five fields are written even when empty, unlike the fields of the other records.
  for (int i = 0; i < 5; ++i) Text(out, kUserInfoKeys[i], *fields[i], f, true);
}

base::Status UserInfo::DecodeValue(const Value& in, Format) {
  std::string* fields[] = {&uid, &log_location, &mode, &token, &username};
  return codec::DecodeMembers(in, "UserInfo", kUserInfoKeys,
                              [&](int i, const Value& v) { return codec::Get(v, *fields[i], kUserInfoKeys[i]); });
}

void RunnerConfiguration::EncodeValue(Value& out, Format f) const {
  codec::SetObject(out);
  Text(out, "api", api, f);
  Text(out, "organization", organization, f);
}

base::Status RunnerConfiguration::DecodeValue(const Value& in, Format) {
  static constexpr std::string_view kKeys[] = {"api", "organization"};
  std::string* fields[] = {&api, &organization};
  return codec::DecodeMembers(in, "RunnerConfiguration", kKeys,
                              [&](int i, const Value& v) { return codec::Get(v, *fields[i], kKeys[i]); });
}

void SaveLogsConfiguration::EncodeValue(Value& out, Format f) const {
  codec::SetObject(out);
  Text(out, "archiveFilePath", archive_file_path, f);
  // The key is written exactly as spelled, and the decoder's table uses the same text, so both
  // sides must keep matching.
  Flag(out, "showNoitifcation", show_notification, f);
  Flag(out, "uploadLogs", upload_logs, f);
}

base::Status SaveLogsConfiguration::DecodeValue(const Value& in, Format) {
  static constexpr std::string_view kKeys[] = {"archiveFilePath", "showNoitifcation", "uploadLogs"};
  return codec::DecodeMembers(in, "SaveLogsConfiguration", kKeys, [&](int i, const Value& v) -> base::Status {
    if (i == 0) return codec::Get(v, archive_file_path, kKeys[i]);
    // Index 1 binds the reference to show_notification and index 2 to upload_logs.
    return codec::Get(v, i == 1 ? show_notification : upload_logs, kKeys[i]);
  });
}

void PopupMessage::EncodeValue(Value& out, Format f) const {
  codec::SetObject(out);
  Text(out, "severity", severity, f);
  Text(out, "message", message, f);
}

base::Status PopupMessage::DecodeValue(const Value& in, Format) {
  static constexpr std::string_view kKeys[] = {"severity", "message"};
  std::string* fields[] = {&severity, &message};
  return codec::DecodeMembers(in, "PopupMessage", kKeys,
                              [&](int i, const Value& v) { return codec::Get(v, *fields[i], kKeys[i]); });
}

// Encoding errors are passed up; on success the encoded bytes are returned as a string.
base::Result<std::string> EncodeJSON(const tessary::Encodable& v) {
  auto b = tessary::Encode(tessary::kEncodingJSON, v);
  if (!b) return base::Fail(b.error());
  return tessary::ToString(*b);
}

base::Status DecodeJSON(std::string_view data, tessary::Encodable& dest) {
  return tessary::Decode(tessary::kEncodingJSON, data, dest);
}

// Ties a UserInfo to the socket's peer: an empty uid is filled in with the peer's uid, root may
// name any uid, and anyone else must name its own. For example, peer 1000 with uid "0" fails,
// while with uid "" the info is changed to "1000" and passes.
base::Status CheckUserInfoPeer(UserInfo& info, uid_t peer_uid) {
  std::string peer = std::to_string(peer_uid);
  if (info.uid.empty()) {
    info.uid = peer;
    return base::Ok();
  }
  if (peer_uid == 0 || info.uid == peer) return base::Ok();
  return base::Fail(base::Errorf("user info names uid {} but the peer runs as uid {}", info.uid, peer));
}

// Builds the status a helper reports: code Initializing with only helper_configuration set, filled
// from the agent config and the caller's identity and version strings; repo stays empty and is
// therefore left out when encoded.
Status HelperStatus(const backend::AgentConfig& config, std::string uid, std::string username, std::string version,
                    std::string version_numeric) {
  HelperConfiguration h;
  h.attended_upgrades = config.AttendedUpgrades;
  h.current_uid = std::move(uid);
  h.current_username = std::move(username);
  h.current_version = std::move(version);
  h.current_version_numeric = std::move(version_numeric);
  h.release_train = config.ReleaseTrain;
  h.release_train_offset = config.ReleaseTrainOffset;
  h.release_train_version = config.ReleaseTrainVersion;
  Status s;
  s.code = StatusInitializing;
  s.helper_configuration = std::move(h);
  return s;
}

}  // namespace corvane::ipc
