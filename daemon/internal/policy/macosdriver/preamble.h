// The flow preamble: the one line the network extension writes in front of every flow it
// hands to the shim, describing the flow's original destination and source process.
//
//   CORVANE/1 {"dstIP":"93.184.216.34","dstPort":443,"proto":"tcp","pid":812,"path":"\/usr\/bin\/curl","fd":41}\n
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/net.h"
#include "base/netaddr.h"

namespace corvane::daemon::policy::macosdriver {

inline constexpr std::string_view kPreambleTag = "CORVANE/1 ";
// The whole line, newline included.
inline constexpr std::size_t kMaxPreambleSize = 4096;

struct FlowMetadata {
  std::string DstIP;
  uint16_t DstPort = 0;
  std::string Hostname;
  std::string Path;
  int32_t PID = 0;
  std::string Proto;
  std::string SigningID;
  int32_t UID = 0;
  // The extension's own descriptor of this connection, -1 when not given: lets the peer
  // check look at that one descriptor.
  int32_t FD = -1;

  base::IpAddr dst;  // DstIP parsed by validation

  std::pair<base::IpAddr, uint16_t> Destination() const { return {dst, DstPort}; }
};

// Parses a line without its newline: the tag, then one JSON object (keys matched without
// regard to case, unknown keys ignored, numbers out of range refused), then validation.
base::Result<FlowMetadata> ParsePreamble(std::string_view line);

// A reader over a connection with a fixed buffer: the preamble is taken from it byte by byte,
// and whatever arrived after the newline stays buffered for the flow.
class BufferedReader {
 public:
  explicit BufferedReader(base::Conn& conn, std::size_t size = kMaxPreambleSize) : conn_(conn), buf_(size, '\0') {}
  base::Result<char> ReadByte();
  // Buffered bytes first, then the connection.
  base::Result<std::size_t> Read(std::span<char> out);
  std::size_t Buffered() const { return end_ - pos_; }

 private:
  base::Conn& conn_;
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// Reads up to and including the newline (at most kMaxPreambleSize bytes) and parses the line.
base::Result<FlowMetadata> ReadPreamble(BufferedReader& r);

}  // namespace corvane::daemon::policy::macosdriver
