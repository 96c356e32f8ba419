// The bytes on the socket: the version-2 handshake and the length-prefixed frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"
#include "ipctransport/crypto.h"

namespace corvane::ipctransport {

inline constexpr uint8_t kProtocolVersion = 2;

// Handshake replies of the client.
inline constexpr uint8_t kReplyAccepted = 0x00;
inline constexpr uint8_t kReplyOtherVersion = 0x01;
inline constexpr uint8_t kReplyEncryptionRequired = 0x02;
inline constexpr uint8_t kReplyNoReply = 0x03;

// Server side: greeting, keys when encrypting, then the size announcement. Returns the AEAD of
// the connection, or null without encryption.
base::Result<std::unique_ptr<Aead>> ServerHandshake(base::Conn& conn, bool encryption, uint32_t max_msg_size);

struct ClientSession {
  std::unique_ptr<Aead> aead;  // null when the server offered no encryption
  uint32_t max_msg_size = 0;
};
base::Result<ClientSession> ClientHandshake(base::Conn& conn, bool encryption_required);

// A key travels as one length byte and the key bytes.
base::Status SendPublicKey(base::Conn& conn, std::string_view key);
base::Result<std::string> ReadPublicKey(base::Conn& conn);

// The largest body a reader accepts for the given payload limit.
uint64_t FrameBound(uint32_t max_msg_size, bool encryption);

// Appends one frame (length, then the sealed or plain record) to out.
base::Status BuildFrame(Aead* aead, int64_t type, std::string_view payload, std::string& out);

// Refused frame length: the reader treats the connection as lost.
const base::Error& ErrFrameTooLong();
// Reads one frame's body into body, whose storage is reused from frame to frame;
// ErrFrameTooLong when the announced length exceeds bound.
base::Status ReadFrame(base::Conn& conn, uint64_t bound, std::string& body);

struct Record {
  uint32_t type = 0;
  std::string payload;
};
// Opens a body. Fails when it does not authenticate; nullopt for a record that is dropped
// (shorter than the type, or type 0).
base::Result<std::optional<Record>> OpenRecord(Aead* aead, std::string_view body);

}  // namespace corvane::ipctransport
