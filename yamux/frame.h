// The yamux frame header: version, type, flags, stream id and length, 12 bytes big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::yamux {

// DecodeHeader copies any version byte; rejecting a mismatch is left to the caller.
inline constexpr uint8_t kProtoVersion = 0;
// 1 version + 1 type + 2 flags + 4 stream id + 4 length = 12 bytes.
inline constexpr std::size_t kHeaderSize = 12;

enum class FrameType : uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

// Single bits, so they combine: ACK with FIN is 0x6.
inline constexpr uint16_t kFlagSyn = 0x1;
inline constexpr uint16_t kFlagAck = 0x2;
inline constexpr uint16_t kFlagFin = 0x4;
inline constexpr uint16_t kFlagRst = 0x8;

// A go-away carries its code in the header's length field.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

// Every stream starts with this receive window on both sides.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Header {
  uint8_t version = kProtoVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

// out must have room for kHeaderSize bytes; a stream_id of 0x01020304 puts bytes 01 02 03 04 at
// offsets 4 to 7.
inline void EncodeHeader(const Header& h, char* out) {
  auto* p = reinterpret_cast<unsigned char*>(out);
  p[0] = h.version;
  p[1] = static_cast<uint8_t>(h.type);
  p[2] = static_cast<unsigned char>(h.flags >> 8);
  p[3] = static_cast<unsigned char>(h.flags);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<unsigned char>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<unsigned char>(h.length >> (24 - 8 * i));
}

inline Header DecodeHeader(const char* in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  Header h;
  h.version = p[0];
  // The cast does not check the range, so a type byte above 3 comes through as an unnamed
  // FrameType for the caller to reject.
  h.type = static_cast<FrameType>(p[1]);
  h.flags = static_cast<uint16_t>((p[2] << 8) | p[3]);
  h.stream_id = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
  h.length = (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
  return h;
}

}  // namespace corvane::yamux
