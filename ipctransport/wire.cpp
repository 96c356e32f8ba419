/*
 * Sets up a connection over a base::Conn from both ends, then frames the records sent over it. The
 * server sends a two-byte greeting (protocol version and encryption flag), and the client answers
 * with one reply byte. If encryption is agreed, the two sides exchange length-prefixed public keys
 * and each derives a matching Aead. Last, the server sends its maximum message size as a framed
 * record and waits for a one-byte acknowledgement. After that, BuildFrame writes frames, and
 * ReadFrame plus OpenRecord read them, sealing or opening each record with the handshake's Aead,
 * or passing it in plain form when that is null. The key exchange order is fixed: the server sends
 * first and the client reads first, so changing either side alone leaves both blocked in a read.
 */
#include "ipctransport/wire.h"

#include <algorithm>
#include <array>

#include "ipctransport/message.h"

namespace corvane::ipctransport {
namespace {

// Reads exactly one byte through ReadFull and passes any read error up unchanged.
base::Result<uint8_t> ReadByte(base::Conn& conn) {
  char b = 0;
  if (auto r = conn.ReadFull({&b, 1}); !r) return base::Fail(r.error());
  return static_cast<uint8_t>(b);
}

base::Status WriteByte(base::Conn& conn, uint8_t b) {
  char c = static_cast<char>(b);
  return conn.Write({&c, 1});
}

// Derives the shared secret from the own key pair and the peer's public key, then builds the Aead
// on it; each side calls this after the exchange, so both end up with matching ciphers.
base::Result<std::unique_ptr<Aead>> AgreeKey(const KeyPair& own, std::string_view peer) {
  auto key = own.DeriveKey(peer);
  if (!key) return base::Fail(base::Wrap(key.error(), "unable to get secret from key"));
  auto aead = Aead::New(*key);
  if (!aead) return base::Fail(base::Wrap(aead.error(), "unable to create cipher"));
  return std::move(*aead);
}

}  // namespace

// The length must fit the single prefix byte, so only 1 to 255 bytes are accepted; a 32-byte key
// goes out as 33 bytes, 0x20 then the key, in one Write.
base::Status SendPublicKey(base::Conn& conn, std::string_view key) {
  if (key.empty() || key.size() >= 256) return base::Fail(base::Errorf("invalid public key length ({})", key.size()));
  std::string buf;
  buf.reserve(key.size() + 1);
  buf.push_back(static_cast<char>(key.size()));
  buf.append(key);
  if (auto r = conn.Write(buf); !r) {
    return base::Fail(base::Errorf("unable to send public key ({} vs {}): {}", 0, buf.size(), r.error()));
  }
  return base::Ok();
}

// A zero length byte is refused, otherwise exactly that many bytes are read. The key's contents
// are not checked here; both handshakes pass the result to ValidatePublicKey.
base::Result<std::string> ReadPublicKey(base::Conn& conn) {
  auto len = ReadByte(conn);
  if (!len) return base::Fail(base::Wrap(len.error(), "unable to read public key length"));
  if (*len == 0) return base::Fail(base::Errorf("invalid public key length received ({})", *len));
  std::string key(*len, '\0');
  if (auto r = conn.ReadFull(key); !r) return base::Fail(base::Wrap(r.error(), "unable to read public key bytes"));
  return key;
}

// Runs in lock step with ClientHandshake, each write here matching a read there. Any reply other
// than kReplyAccepted ends the handshake before key material is sent, with an error naming the
// client's reason.
base::Result<std::unique_ptr<Aead>> ServerHandshake(base::Conn& conn, bool encryption, uint32_t max_msg_size) {
  const char greeting[2] = {static_cast<char>(kProtocolVersion), static_cast<char>(encryption ? 1 : 0)};
  if (auto r = conn.Write({greeting, 2}); !r) return base::Fail(base::Wrap(r.error(), "unable to send handshake"));
  auto reply = ReadByte(conn);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "failed to receive handshake reply"));
  switch (*reply) {
    case kReplyAccepted:
      break;
    case kReplyOtherVersion:
      return base::Fail("client has a different version number");
    case kReplyEncryptionRequired:
      return base::Fail("client is enforcing encryption");
    case kReplyNoReply:
      return base::Fail("server failed to get handshake reply");
    default:
      return base::Fail("other error - handshake failed");
  }

  std::unique_ptr<Aead> aead;
  // The server sends its key before reading the client's; ClientHandshake reads first, then sends.
  if (encryption) {
    auto kp = KeyPair::Generate();
    if (!kp) return base::Fail(base::Wrap(kp.error(), "unable to generate key"));
    if (auto r = SendPublicKey(conn, kp->PublicKey()); !r) {
      return base::Fail(base::Wrap(r.error(), "unable to send public server key"));
    }
    auto peer = ReadPublicKey(conn);
    if (!peer) return base::Fail(base::Wrap(peer.error(), "unable to receive client key"));
    if (auto r = ValidatePublicKey(*peer); !r) return base::Fail(base::Wrap(r.error(), "unable to validate client key"));
    auto a = AgreeKey(*kp, *peer);
    if (!a) return base::Fail(a.error());
    aead = std::move(*a);
  }

  // The announcement is a bare 4-byte value, not a typed record.
  std::string value = IntToBytes(max_msg_size);
  // When sealed, the 4-byte value carries an empty payload, so the body is 4 + kSealOverhead
  // bytes, the exact size ClientHandshake requires.
  std::string body;
  if (aead) {
    if (auto r = aead->Seal(value, {}, body); !r) {
      return base::Fail(base::Wrap(r.error(), "unable to send max message length"));
    }
  } else {
    body = value;
  }
  // The announcement gets the same length prefix as any frame: the client reads the 4 length
  // bytes, then the body.
  std::string frame = IntToBytes(static_cast<int64_t>(body.size())) + body;
  if (auto r = conn.Write(frame); !r) return base::Fail(base::Wrap(r.error(), "unable to send max message length"));
  // Waits for the client's single acknowledgement byte; only its arrival matters, not its value.
  if (auto r = ReadByte(conn); !r) return base::Fail(base::Wrap(r.error(), "did not received message length reply"));
  return aead;
}

// On a version mismatch or a refused plain connection, the reason byte is still sent before
// failing, so the server can report why.
base::Result<ClientSession> ClientHandshake(base::Conn& conn, bool encryption_required) {
  std::array<char, 2> greeting{};
  if (auto r = conn.ReadFull(greeting); !r) return base::Fail(base::Wrap(r.error(), "failed to receive handshake message"));
  auto reply = [&](uint8_t b) -> base::Status {
    if (auto r = WriteByte(conn, b); !r) return base::Fail(base::Wrap(r.error(), "unable to send handshake reply"));
    return base::Ok();
  };
  if (static_cast<uint8_t>(greeting[0]) != kProtocolVersion) {
    if (auto r = reply(kReplyOtherVersion); !r) return base::Fail(r.error());
    return base::Fail("server has sent a different version number");
  }
  bool encryption = false;
  auto offered = static_cast<uint8_t>(greeting[1]);
  if (offered == 1) {
    encryption = true;
  } else if (encryption_required) {
    if (auto r = reply(kReplyEncryptionRequired); !r) return base::Fail(r.error());
    return base::Fail("server tried to connect without encryption");
  } else {
    encryption = offered != 0;
  }
  // Accepted goes out only after both checks pass; the server waits for this byte before the key
  // exchange starts.
  if (auto r = reply(kReplyAccepted); !r) return base::Fail(r.error());

  ClientSession session;
  if (encryption) {
    auto kp = KeyPair::Generate();
    if (!kp) return base::Fail(base::Wrap(kp.error(), "unable to generate key"));
    // Reads the server's key before sending its own, matching the server's send-then-read order.
    auto peer = ReadPublicKey(conn);
    if (!peer) return base::Fail(base::Wrap(peer.error(), "unable to receive public server key"));
    if (auto r = ValidatePublicKey(*peer); !r) return base::Fail(base::Wrap(r.error(), "unable to validate server key"));
    if (auto r = SendPublicKey(conn, kp->PublicKey()); !r) {
      return base::Fail(base::Wrap(r.error(), "unable to send public client key"));
    }
    auto a = AgreeKey(*kp, *peer);
    if (!a) return base::Fail(a.error());
    session.aead = std::move(*a);
  }

  std::array<char, 4> len_bytes{};
  if (auto r = conn.ReadFull(len_bytes); !r) {
    return base::Fail(base::Wrap(r.error(), "failed to receive max message length 1"));
  }
  uint32_t len = BytesToInt({len_bytes.data(), 4});
  // The announcement has a fixed size: 4 bytes plain, or 4 + kSealOverhead sealed. Any other
  // length is refused before the record buffer is allocated.
  uint32_t want = encryption ? 4 + kSealOverhead : 4;
  if (len != want) {
    return base::Fail(base::Wrap(base::Errorf("size record of {} bytes, want {}", len, want),
                                 "unable to read message length"));
  }
  std::string record(len, '\0');
  if (auto r = conn.ReadFull(record); !r) return base::Fail(base::Wrap(r.error(), "failed to receive max message length 2"));
  std::array<char, 4> value{};
  if (session.aead) {
    std::string rest;
    // Open fills the 4-byte value first and puts any further plaintext in rest; n must be 4, or
    // the value is refused.
    auto n = session.aead->Open(record, value, rest);
    if (!n) return base::Fail(base::Wrap(n.error(), "failed to receive max message length 3"));
    if (*n != 4) {
      return base::Fail(base::Wrap(base::Errorf("size value of {} bytes", *n), "unable to read message length"));
    }
  } else {
    std::copy(record.begin(), record.end(), value.begin());
  }
  // No server may send more than 3 MiB in a frame; a larger announcement would let it make us
  // allocate up to 4 GiB per frame.
  session.max_msg_size = std::min(BytesToInt({value.data(), 4}), kDefaultMaxMsgSize);
  // The acknowledgement that ServerHandshake's final ReadByte waits for.
  if (auto r = WriteByte(conn, 0x00); !r) return base::Fail(base::Wrap(r.error(), "unable to send message length reply"));
  return session;
}

// Adds the 4 type bytes, plus kSealOverhead when sealed, to the payload limit, computed in 64 bits
// so a limit near UINT32_MAX cannot wrap. A limit of 1000 without encryption gives 1004.
uint64_t FrameBound(uint32_t max_msg_size, bool encryption) {
  return static_cast<uint64_t>(max_msg_size) + (encryption ? 4 + kSealOverhead : 4);
}

// Reserves 4 bytes, writes the record after them, then backfills the length, so out may already
// hold earlier frames. Plain example: type 7 with a 10-byte payload gives a 14-byte body, prefixed
// by 14.
base::Status BuildFrame(Aead* aead, int64_t type, std::string_view payload, std::string& out) {
  std::size_t start = out.size();
  out.append(4, '\0');
  std::string type_bytes = IntToBytes(type);
  if (aead) {
    if (auto r = aead->Seal(type_bytes, payload, out); !r) {
      // Truncating back to start leaves the earlier frames in out intact, with no half-built frame
      // after them.
      out.resize(start);
      return base::Fail(r.error());
    }
  } else {
    out.append(type_bytes);
    out.append(payload);
  }
  // Counts only the bytes after the placeholder, so earlier contents of out stay out of the
  // length.
  std::string len = IntToBytes(static_cast<int64_t>(out.size() - start - 4));
  std::copy(len.begin(), len.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return base::Ok();
}

// A function-local static, built on the first call and returned by reference, so every call yields
// the same error object.
const base::Error& ErrFrameTooLong() {
  static const base::Error e = base::Error::New("frame exceeds the maximum message length");
  return e;
}

// The announced length is checked against bound before resize, so a peer cannot make the reader
// allocate more than bound bytes; resize keeps body's capacity between frames.
base::Status ReadFrame(base::Conn& conn, uint64_t bound, std::string& body) {
  std::array<char, 4> len_bytes{};
  if (auto r = conn.ReadFull(len_bytes); !r) return base::Fail(r.error());
  uint32_t len = BytesToInt({len_bytes.data(), 4});
  if (len > bound) return base::Fail(base::Errorf("{}: {} bytes, limit {}", ErrFrameTooLong(), len, bound));
  body.resize(len);
  return conn.ReadFull(body);
}

// Sealed bodies are authenticated and split by Open into the 4 type bytes and the payload,
// reversing BuildFrame's Seal. Plain bodies carry the type in the first 4 bytes and the payload
// after them.
base::Result<std::optional<Record>> OpenRecord(Aead* aead, std::string_view body) {
  Record rec;
  if (aead) {
    std::array<char, 4> type{};
    auto n = aead->Open(body, type, rec.payload);
    if (!n) return base::Fail(n.error());
    // A record too short for a type is dropped, not failed; only a failed Open is an error.
    if (*n < 4) return std::optional<Record>();
    rec.type = BytesToInt({type.data(), 4});
  } else {
    if (body.size() < 4) return std::optional<Record>();
    rec.type = BytesToInt(body);
    rec.payload.assign(body.substr(4));
  }
  // Type 0 counts as no record in both modes, so callers never receive it.
  if (rec.type == 0) return std::optional<Record>();
  return std::optional<Record>(std::move(rec));
}

}  // namespace corvane::ipctransport
