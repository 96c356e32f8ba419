// The description of one adopted TCP flow, and the flow preamble: the one line that opens
// every connection to the daemon's shim, before any byte of the flow:
//
//   CORVANE/1 {"dstIP":"93.184.216.34","dstPort":443,"proto":"tcp","pid":812,"path":"\/usr\/bin\/curl"}\n
//
// Keys in the order below, present fields only, every "/" escaped, at most 4096 bytes with
// the line feed (the shim reads no more).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::extension {

inline constexpr std::string_view kPreambleTag = "CORVANE/1 ";
inline constexpr int64_t kPreambleCap = 4096;

struct FlowMetadata {
  std::string dstIP;  // as the system gives it
  uint16_t dstPort = 0;
  std::string proto = "tcp";
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> path;
  std::optional<std::string> signingID;
  std::optional<int32_t> uid;

  // The preamble line, or the preambleTooLarge error with its size and the cap.
  base::Result<std::string> Preamble() const;
};

// The preamble with "fd" (our descriptor of the shim connection) as its last key: the daemon
// then checks that one descriptor of ours instead of all of them. Unchanged when the key would
// take the line over the cap.
std::string PreambleWithDescriptor(const std::string& preamble, int fd);

}  // namespace corvane::extension
