/*
 * Turns flow metadata into the tagged one-line JSON preamble, with keys in insertion order and
 * absent ones dropped, and appends the shim descriptor as a last key when it fits.
 */
#include "extension/flowmetadata.h"

#include <fmt/format.h>

#include "extension/messages/messages.h"

namespace corvane::extension {

base::Result<std::string> FlowMetadata::Preamble() const {
  nlohmann::ordered_json j;
  j["dstIP"] = dstIP;
  j["dstPort"] = dstPort;
  j["proto"] = proto;
  if (hostname) j["hostname"] = *hostname;
  if (pid) j["pid"] = *pid;
  if (path) j["path"] = *path;
  if (signingID) j["signingID"] = *signingID;
  if (uid) j["uid"] = *uid;
  std::string line = std::string(kPreambleTag) + messages::DumpEscapingSlashes(j) + "\n";
  // The size includes the tag and line feed, so a 4097-byte line fails.
  if (static_cast<int64_t>(line.size()) > kPreambleCap) {
    return base::Fail(messages::ExtensionError::PreambleTooLarge(static_cast<int64_t>(line.size()), kPreambleCap));
  }
  return line;
}

std::string PreambleWithDescriptor(const std::string& preamble, int fd) {
  constexpr std::string_view kEnd = "}\n";
  // Negative descriptors and lines not ending in "}\n" pass through unchanged.
  if (fd < 0 || !preamble.ends_with(kEnd)) return preamble;
  std::string line = preamble.substr(0, preamble.size() - kEnd.size()) + fmt::format(",\"fd\":{}", fd) + std::string(kEnd);
  if (static_cast<int64_t>(line.size()) > kPreambleCap) return preamble;
  return line;
}

}  // namespace corvane::extension
