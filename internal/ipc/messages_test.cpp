/*
 * Checks the IPC payload encoding. The status document keeps "code" and drops zero members, keys
 * come in member order under their wire spellings, and every record comes back unchanged from
 * encode, decode and encode again. Malformed JSON and wrongly typed values fail to decode, and
 * CheckUserInfoPeer ties a payload's uid to the socket peer. HelperStatus is exercised with an
 * agent configuration built by NewAgentConfig.
 */
#include "internal/ipc/messages.h"

#include <gtest/gtest.h>

#include "api/backend/agent_config.h"

namespace corvane::ipc {
namespace {

// Decoding what was encoded and encoding again gives the same document.
template <class T>
void ExpectRoundTrip(const T& v) {
  // Comparing the two JSON texts, not the members, shows that decoding neither lost nor added a
  // key. The omit-empty rules make a dropped member show up as a missing key.
  auto json = EncodeJSON(v);
  ASSERT_TRUE(json);
  T back;
  auto d = DecodeJSON(*json, back);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*EncodeJSON(back), *json);
}

// Every member is set to a non-empty or true value, so none is dropped by the omit-empty rule and
// each one passes through encoding.
Configuration FullConfiguration() {
  Configuration c;
  c.api = "https://api.example";
  c.attended_upgrades = true;
  c.cas = "-----BEGIN CERTIFICATE-----";
  CertFilterCriteria f;
  f.auth_key_id = "ak";
  f.issuer_common_name = "Issuer";
  c.certs_filter_crieria = {f};
  c.dns_monitor_enabled = c.dns_monitor_started = c.dev_mode = c.domain_discovery_enabled = true;
  c.driver_enabled = c.driver_started = c.qvt_authed = c.emergency_pause = c.hide_gui = true;
  c.listen = "127.0.0.1:8081";
  c.log_level = "Debug";
  c.mtls_source_name = "src";
  c.mtls_source_namespace = "/orgs/acme";
  c.managed_ca = c.managed_proxy = c.metrics_enabled = c.allow_pause = c.retry_auth = true;
  c.org = "acme";
  c.principal = "alice";
  c.proxy = "https://gw.example:443";
  c.region = "eu";
  // On the wire this is 4 × 3600 s × 10⁹ = 14400000000000 ns, and 48 hours gives 172800000000000
  // ns, as the search on the Status test expects.
  c.token_ttl_fetch_interval = std::chrono::hours(4);
  c.token_validity = std::chrono::hours(48);
  c.scan_enabled = c.service_mode = c.tunnel_enabled = true;
  return c;
}

// Code 0 (StatusInitializing) still appears, so "code" is written even at zero, unlike the other
// keys.
TEST(StatusDocumentTest, CodeAloneWhenNothingElseIsSet) {
  Status s;
  s.code = StatusRunning;
  EXPECT_EQ(*EncodeJSON(s), R"({"code":18})");
  s.code = StatusInitializing;
  EXPECT_EQ(*EncodeJSON(s), R"({"code":0})");
}

TEST(StatusDocumentTest, KeysInOrderAndEveryMemberRoundTrips) {
  Status s;
  s.code = StatusRunning;
  s.component = ComponentProxy;
  s.message = "Enforced";
  s.configuration = FullConfiguration();
  HealthCheck h;
  h.pac = "http://127.0.0.1:8081/_pellory/proxy.pac";
  h.pac_error = true;
  h.pac_status = "ok";
  h.api_error = true;
  h.api_status = "down";
  h.vantry_error = true;
  h.vantry_status = "x";
  h.last_run = "2026-12-16T08:00:00Z";
  s.health_check = h;
  s.service_mode = true;
  s.changed = true;
  auto json = *EncodeJSON(s);
  // rfind(prefix, 0) == 0 tests that the text starts with the prefix. The expected order is code,
  // component, message, then configuration.
  EXPECT_EQ(json.rfind(R"({"code":18,"component":5,"message":"Enforced","configuration":{"api":)", 0), 0u) << json;
  // The filter entry shows only the two set keys, so CertFilterCriteria also leaves its empty
  // members out.
  EXPECT_NE(json.find(R"("certs_filter_crieria":[{"authKeyID":"ak","issuerCommonName":"Issuer"}])"), std::string::npos);
  EXPECT_NE(json.find(R"("token_ttl_fetch_interval":14400000000000,"token_validity":172800000000000)"), std::string::npos);
  EXPECT_NE(json.find(R"(},"health_check":{"pac":)"), std::string::npos);
  EXPECT_TRUE(json.ends_with(R"("service_mode":true,"changed":true})")) << json;
  ExpectRoundTrip(s);
}

// HelperStatus gives code 0 and only helper_configuration. The release train enum is written as
// its text, "StableMinusN", and the offset as a number.
TEST(StatusDocumentTest, HelperDocumentFromTheAgentConfiguration) {
  auto cfg = backend::NewAgentConfig();
  cfg.Name = "default";
  cfg.AttendedUpgrades = true;
  cfg.ReleaseTrain = backend::AgentConfigReleaseTrainStableMinusN;
  cfg.ReleaseTrainOffset = 2;
  cfg.ReleaseTrainVersion = "1.2.3";
  Status s = HelperStatus(cfg, "501", "alice", "v1.4.0", "1.4.0");
  EXPECT_EQ(*EncodeJSON(s),
            R"({"code":0,"helper_configuration":{"attendedUpgrades":true,"currentUID":"501","currentUsername":"alice",)"
            R"("currentVersion":"v1.4.0","currentVersionNumeric":"1.4.0","releaseTrain":"StableMinusN",)"
            R"("releaseTrainOffset":2,"releaseTrainVersion":"1.2.3"}})");
  ExpectRoundTrip(s);
}

TEST(PayloadTest, RecordsKeepTheirWireKeys) {
  UserInfo empty;
  // UserInfo writes all five keys even when empty. RunnerConfiguration below gives "{}" when
  // empty.
  EXPECT_EQ(*EncodeJSON(empty), R"({"uid":"","logLocation":"","mode":"","token":"","username":""})");
  UserInfo u{};
  u.uid = "501";
  u.log_location = "/home/alice/.local/state/corvane";
  u.mode = "Proxy";
  u.token = "eyJ";
  u.username = "alice";
  ExpectRoundTrip(u);

  SaveLogsConfiguration logs;
  logs.archive_file_path = "/tmp/a.tar.gz";
  logs.show_notification = true;
  logs.upload_logs = true;
  // The key keeps its misspelt wire form, so a client expecting the correct spelling would not see
  // the flag.
  EXPECT_EQ(*EncodeJSON(logs), R"({"archiveFilePath":"/tmp/a.tar.gz","showNoitifcation":true,"uploadLogs":true})");
  ExpectRoundTrip(logs);

  RunnerConfiguration rc;
  EXPECT_EQ(*EncodeJSON(rc), "{}");
  rc.organization = "acme";
  EXPECT_EQ(*EncodeJSON(rc), R"({"organization":"acme"})");
  ExpectRoundTrip(rc);

  PopupMessage p;
  p.severity = "warning";
  p.message = "Unable to check for updates: unable to contact the Corvane Helper.";
  ExpectRoundTrip(p);
  ExpectRoundTrip(FullConfiguration());
}

// A string where the code number belongs and an array where an object belongs both fail. An
// unknown key is ignored and the known ones are still read.
TEST(PayloadTest, BadDocumentsFailToDecode) {
  Status s;
  EXPECT_FALSE(DecodeJSON("not json", s));
  EXPECT_FALSE(DecodeJSON(R"({"code":"eighteen"})", s));
  UserInfo u;
  EXPECT_FALSE(DecodeJSON("[1,2]", u));
  EXPECT_TRUE(DecodeJSON(R"({"uid":"1","unknown":7})", u));
  EXPECT_EQ(u.uid, "1");
}

TEST(PeerUidTest, PayloadUidIsCheckedAgainstTheSocketPeer) {
  struct Case {
    std::string uid;
    uid_t peer;
    bool ok;
    std::string after;
  };
  // A matching uid passes. An empty uid takes the peer's. A non-root peer naming another uid,
  // root's included, is refused and the uid is left as given. A root peer may name any uid.
  for (const auto& c : {Case{"501", 501, true, "501"}, Case{"", 501, true, "501"}, Case{"0", 501, false, "0"},
                        Case{"502", 501, false, "502"}, Case{"501", 0, true, "501"}}) {
    UserInfo u;
    u.uid = c.uid;
    EXPECT_EQ(CheckUserInfoPeer(u, c.peer).has_value(), c.ok) << c.uid << " from " << c.peer;
    EXPECT_EQ(u.uid, c.after);
  }
  UserInfo u;
  u.uid = "0";
  EXPECT_EQ(CheckUserInfoPeer(u, 501).error().Message(), "user info names uid 0 but the peer runs as uid 501");
}

}  // namespace
}  // namespace corvane::ipc
