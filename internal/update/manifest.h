// The update manifest that every release carries: its artifacts and the install steps that
// put them in place, the asset names under which a run finds them, and the numeric form of a
// release version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tessary/codec.h"

namespace corvane::update {

// What a run updates.
inline constexpr int kUpdateKindApp = 0;     // the application, by the helper
inline constexpr int kUpdateKindHelper = 1;  // the helper, by the daemon

// The operating-system word of manifest and asset names.
inline constexpr std::string_view kManifestOS = "linux";

// "manifest-app-linux.json" (kind 0) or "manifest-helper-linux.json" (kind 1).
std::string ManifestName(int kind);
// The manifest's name followed by ".sigstore".
std::string BundleName(std::string_view manifest_name);
// The last path element of an artifact's url up to its first "." ("app-2" for
// .../app-2.4.0.tar.gz).
std::string ArtifactStem(std::string_view url);

// The install step kinds.
namespace op {
inline constexpr std::string_view kStopAgent = "STOP_AGENT";
inline constexpr std::string_view kStartAgent = "START_AGENT";
inline constexpr std::string_view kStopDaemon = "STOP_DAEMON";
inline constexpr std::string_view kStartDaemon = "START_DAEMON";
inline constexpr std::string_view kStopWatchdog = "STOP_WATCHDOG";
inline constexpr std::string_view kRemoveFile = "REMOVE_FILE";
inline constexpr std::string_view kRemoveFolder = "REMOVE_FOLDER";
inline constexpr std::string_view kReplaceFile = "REPLACE_FILE";
inline constexpr std::string_view kReplaceFolder = "REPLACE_FOLDER";
inline constexpr std::string_view kAddFile = "ADD_FILE";
inline constexpr std::string_view kAddFolder = "ADD_FOLDER";
}  // namespace op

struct UpdaterArtifact : tessary::Encodable {
  std::string id;
  std::string platform;
  std::string arch;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  // The downloaded content; never written.
  std::string Bytes;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

struct UpdaterOperation : tessary::Encodable {
  std::string type;  // an UpdaterOperationTypeValue (see op::)
  std::string artifactID;
  std::string pathFrom;
  std::string pathTo;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

struct UpdaterManifest : tessary::Encodable {
  std::vector<UpdaterArtifact> artifacts;  // left out when empty
  std::vector<UpdaterOperation> operations;
  std::string version;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

// Decodes a manifest document (JSON).
base::Result<UpdaterManifest> DecodeManifest(std::string_view json);

// "2.3.1-rc.2" -> "2.3.1302": the core followed by N plus 100 (alpha), 200 (beta), 300 (rc)
// or 500 (anything else, or no pre-release). Fails with "invalid format: <text>".
base::Result<std::string> SemanticVersionToNumeric(std::string_view version);

}  // namespace corvane::update
