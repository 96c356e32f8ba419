#include "extension/flowmetadata.h"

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
  if (static_cast<int64_t>(line.size()) > kPreambleCap) {
    return base::Fail(messages::ExtensionError::PreambleTooLarge(static_cast<int64_t>(line.size()), kPreambleCap));
  }
  return line;
}

}  // namespace corvane::extension
