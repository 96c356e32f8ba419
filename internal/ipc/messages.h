// The vocabulary of the local IPC: message types, the daemon's status document with its codes
// and components, and the payload records. JSON payloads go through the model framework's
// encoder and decoder for "application/json".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tessary/codec.h"

namespace corvane::backend {
class AgentConfig;
}

namespace corvane::ipc {

using MessageType = int64_t;

inline constexpr MessageType MsgStatus = 1;
inline constexpr MessageType MsgStartSession = 2;
inline constexpr MessageType MsgSigningCertResult = 3;
inline constexpr MessageType MsgExtensionSetup = 4;
inline constexpr MessageType MsgLoginToken = 5;
inline constexpr MessageType MsgUpgradeConfirmation = 6;
inline constexpr MessageType MsgHelperConfiguration = 7;
inline constexpr MessageType MsgHealthCheck = 8;
inline constexpr MessageType MsgUpgradeAvailable = 9;
inline constexpr MessageType MsgSaveLogs = 10;
inline constexpr MessageType MsgCheckForUpdates = 11;
inline constexpr MessageType MsgPopup = 12;
inline constexpr MessageType MsgRunnerConfiguration = 13;
inline constexpr MessageType MsgRefreshEnvironment = 14;
inline constexpr MessageType MsgRunCommand = 15;
inline constexpr MessageType MsgTogglePause = 16;
inline constexpr MessageType MsgForcedPauseCheck = 17;
inline constexpr MessageType MsgRenewedToken = 18;
inline constexpr MessageType MsgExtensionDisconnects = 19;
inline constexpr MessageType MsgReinit = 20;
inline constexpr MessageType MsgReload = 21;
inline constexpr MessageType MsgShutdown = 22;
inline constexpr MessageType MsgTransportEvent = -1;
inline constexpr MessageType MsgClientClosed = -2;

// The poll payload that asks for the configuration view.
inline constexpr const char* kProvideFullStatus = "ProvideFullStatus";

// The daemon's state.
enum StatusCode : int64_t {
  StatusInitializing = 0,
  StatusIPCReady = 1,
  StatusStartRequired = 2,
  StatusEstablishingConnection = 3,
  StatusAuthenticating = 4,
  StatusLoginRequired = 5,
  StatusAuthenticated = 6,
  StatusRetrievingConfiguration = 7,
  StatusTokenRejected = 8,
  StatusReloadRequired = 9,
  StatusSigningCertRequired = 10,
  StatusConfiguring = 11,
  StatusConfigured = 12,
  StatusExtensionSetup = 13,
  StatusReporterReady = 14,
  StatusGatewayReady = 15,
  StatusConnectorReady = 16,
  StatusPingerReady = 17,
  StatusRunning = 18,
  StatusPaused = 19,
  StatusForcedPause = 20,
  StatusBypass = 21,
  StatusInvalidToken = 22,
  StatusError = 23,
  StatusShutdown = 24,
};

// The part of the agent a status concerns; 0 means none.
enum Component : int64_t {
  ComponentNone = 0,
  ComponentAPI = 1,
  ComponentGateway = 2,
  ComponentIPC = 3,
  ComponentPAC = 4,
  ComponentProxy = 5,
};

// One client-certificate filter.
struct CertFilterCriteria : tessary::Encodable {
  std::string auth_key_id;          // "authKeyID"
  std::string issuer_common_name;   // "issuerCommonName"
  std::string subject_common_name;  // "subjectCommonName"
  std::string template_id;          // "templateID"

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

// The daemon's running configuration as the menu-bar client sees it. Empty members are left out.
struct Configuration : tessary::Encodable {
  std::string api;
  bool attended_upgrades = false;
  std::string cas;
  std::vector<CertFilterCriteria> certs_filter_crieria;
  bool dns_monitor_enabled = false;
  bool dns_monitor_started = false;
  bool dev_mode = false;
  bool domain_discovery_enabled = false;
  bool driver_enabled = false;
  bool driver_started = false;
  bool qvt_authed = false;
  bool emergency_pause = false;
  bool hide_gui = false;
  std::string listen;
  std::string log_level;  // an AgentConfigLogLevelValue
  std::string mtls_source_name;
  std::string mtls_source_namespace;
  bool managed_ca = false;
  bool managed_proxy = false;
  bool metrics_enabled = false;
  std::string org;
  bool allow_pause = false;
  std::string principal;
  std::string proxy;
  std::string region;
  bool retry_auth = false;
  std::chrono::nanoseconds token_ttl_fetch_interval{0};  // integer nanoseconds on the wire
  std::chrono::nanoseconds token_validity{0};
  bool scan_enabled = false;
  bool service_mode = false;
  bool tunnel_enabled = false;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

struct HealthCheck : tessary::Encodable {
  std::string pac;
  bool pac_error = false;
  std::string pac_status;
  bool api_error = false;
  std::string api_status;
  bool vantry_error = false;
  std::string vantry_status;
  std::string last_run;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

struct HelperConfiguration : tessary::Encodable {
  bool attended_upgrades = false;         // "attendedUpgrades"
  std::string current_uid;                // "currentUID"
  std::string current_username;           // "currentUsername"
  std::string current_version;            // "currentVersion"
  std::string current_version_numeric;    // "currentVersionNumeric"
  std::string release_train;              // "releaseTrain", an AgentConfigReleaseTrainValue
  int64_t release_train_offset = 0;       // "releaseTrainOffset"
  std::string release_train_version;      // "releaseTrainVersion"
  std::string repo;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

// The status document. Every key but "code" is left out when zero, empty, false or absent.
struct Status : tessary::Encodable {
  int64_t code = StatusInitializing;
  int64_t component = ComponentNone;
  std::string message;
  std::optional<Configuration> configuration;
  std::optional<HealthCheck> health_check;
  std::optional<HelperConfiguration> helper_configuration;  // documents for the helper only
  bool service_mode = false;
  bool changed = false;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

// The session start and login payload; every key is always written.
struct UserInfo : tessary::Encodable {
  std::string uid;           // the user's numeric id as text
  std::string log_location;  // "logLocation"
  std::string mode;          // a RunningModeValue
  std::string token;
  std::string username;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

struct RunnerConfiguration : tessary::Encodable {
  std::string api;
  std::string organization;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

struct SaveLogsConfiguration : tessary::Encodable {
  std::string archive_file_path;  // "archiveFilePath"
  bool show_notification = false;  // "showNoitifcation", spelt so on the wire
  bool upload_logs = false;        // "uploadLogs"

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

struct PopupMessage : tessary::Encodable {
  std::string severity;  // "info", "warning" or "error"
  std::string message;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

// JSON text of a payload record, and back.
base::Result<std::string> EncodeJSON(const tessary::Encodable& v);
base::Status DecodeJSON(std::string_view data, tessary::Encodable& dest);

// The user a start or login message speaks for comes from the socket, not from the payload: a
// peer other than root may only name its own user id; an empty id is filled in from the peer.
base::Status CheckUserInfoPeer(UserInfo& info, uid_t peer_uid);

// The answer to a helper's configuration request: code 0 and the helper configuration filled
// from the agent configuration, the session's user and the daemon's version texts.
Status HelperStatus(const backend::AgentConfig& config, std::string uid, std::string username,
                    std::string version, std::string version_numeric);

}  // namespace corvane::ipc
