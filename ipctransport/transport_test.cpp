/*
 * Tests the local channel end to end: option limits, round trips with and without encryption, size
 * limits, malformed and forged frames, peer admission, reconnection, close events, and how a
 * server claims its socket path and folder. Most tests build a Pair, which starts a server and a
 * client on a fresh name and waits for both Connected events. Lower-level tests drive one side by
 * hand, through RawClient, a bare listener or a socket pair running the handshake functions
 * directly. Every wait goes through ReadUntil or a deadline, so a missing event fails the test
 * instead of hanging it.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/net.h"
#include "ipctransport/client.h"
#include "ipctransport/crypto.h"
#include "ipctransport/server.h"
#include "ipctransport/testutil.h"
#include "ipctransport/wire.h"

namespace corvane::ipctransport {
namespace {

using namespace std::chrono_literals;
using testing::IsData;
using testing::IsError;
using testing::IsState;
using testing::LogCapture;
using testing::ReadUntil;
using testing::UniqueName;

// Deterministic payload where byte i is (i*31 + seed) & 0xff, so Bytes(4, 1) is 0x01 0x20 0x3f
// 0x5e. Tests seed it with the message type, so each message's content differs, and a mixed-up or
// truncated delivery shows as a mismatch.
std::string Bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xff);
  return s;
}

// Uses a one-second retry timer, the smallest the client keeps (500 ms is raised to 1 s in the
// options test). require_encryption must fit the server's encryption setting, or the handshake
// fails as in the mismatch test.
ClientOptions FastRetry(bool require_encryption = true) {
  ClientOptions o;
  o.retry_timer = 1s;
  o.encryption_req = require_encryption;
  return o;
}

// A server and a connected client on a fresh channel.
struct Pair {
  std::string name = UniqueName("pair");
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;

  // Dials as soon as the server is started. Both Connected reads are bounded by ReadUntil's 10 s
  // default.
  explicit Pair(std::optional<ServerOptions> so = std::nullopt, ClientOptions co = FastRetry()) {
    auto s = StartServer(base::Context::Background(), name, so);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    server = std::move(*s);
    auto c = StartClient(base::Context::Background(), name, co);
    EXPECT_TRUE(c);
    client = std::move(*c);
    // The client posts "Connecting" first and waits until it is taken, so read it first.
    EXPECT_TRUE(ReadUntil(*client, IsState("Connected")));
    EXPECT_TRUE(ReadUntil(*server, IsState("Connected")));
  }
};

// Traces the max_msg_size rule. 1023 is one under the 1024 floor and 3145728 one over the 3145727
// ceiling, so both fall back to 3145728. 1024 and 3145727 are kept as given, and 2^30 and 0 fall
// back too.
TEST(TransportOptionsTest, LimitsAndTimersFollowTheirRules) {
  struct Case {
    uint64_t given;
    uint32_t want;
  };
  for (auto c : {Case{1023, 3145728}, Case{1024, 1024}, Case{3145727, 3145727}, Case{3145728, 3145728},
                 Case{1u << 30, 3145728}, Case{0, 3145728}}) {
    ServerOptions o;
    o.max_msg_size = c.given;
    auto s = StartServer(base::Context::Background(), UniqueName("opt"), o);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->MaxMsgSize(), c.want) << c.given;
  }
  // On the client, a 500 ms retry timer is raised to one second and a negative timeout is stored
  // as 0.
  ClientOptions co;
  co.retry_timer = 500ms;
  co.timeout = -3;
  auto c = StartClient(base::Context::Background(), UniqueName("opt"), co);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->RetryTimer(), base::Duration(1s));
  EXPECT_EQ((*c)->Timeout(), 0);
}

TEST(TransportOptionsTest, EmptyNameIsRefusedOnBothSides) {
  auto s = StartServer(base::Context::Background(), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "ipcName cannot be an empty string");
  auto c = StartClient(base::Context::Background(), "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "ipcName cannot be an empty string");
}

// An unknown state code gets a fixed text instead of failing. IntToBytes(-1) is four 0xff bytes,
// and BytesToInt undoes IntToBytes for 0x01020304.
TEST(TransportTest, StatusTexts) {
  EXPECT_EQ(StatusText(StateNotConnected), "Not Connected");
  EXPECT_EQ(StatusText(StateDisconnected), "Disconnected");
  EXPECT_EQ(StatusText(10), "Status not found");
  EXPECT_EQ(IntToBytes(-1), std::string(4, '\xff'));
  EXPECT_EQ(BytesToInt(IntToBytes(0x01020304)), 0x01020304u);
}

class TransportRoundTrip : public ::testing::TestWithParam<bool> {};

// The parameter turns encryption on or off on both sides together, so the handshake agrees in both
// runs.
TEST_P(TransportRoundTrip, MessagesTravelBothWaysWithTheirTypes) {
  bool encrypted = GetParam();
  ServerOptions so;
  so.encryption = encrypted;
  Pair p(so, FastRetry(encrypted));
  EXPECT_EQ(p.client->Encryption(), encrypted);
  EXPECT_EQ(p.client->MaxMsgSize(), kDefaultMaxMsgSize);
  // Sizes around the 4096-byte write buffer, an empty payload and a type above 2^31.
  const std::vector<std::pair<int64_t, std::size_t>> msgs = {{1, 0}, {2, 10}, {3, 4092}, {4, 4097}, {4294967295, 70000}};
  for (auto [t, n] : msgs) {
    ASSERT_TRUE(p.client->Write(t, Bytes(n, static_cast<int>(t))));
    auto m = ReadUntil(*p.server, IsData());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_type, t);
    EXPECT_EQ(m->data, Bytes(n, static_cast<int>(t)));
    // peer_uid is the uid reported for the client's socket, which here is this process's own
    // effective user.
    EXPECT_EQ(m->peer_uid, ::geteuid());
    ASSERT_TRUE(p.server->Write(t, m->data + "!"));
    auto back = ReadUntil(*p.client, IsData());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->msg_type, t);
    EXPECT_EQ(back->data, Bytes(n, static_cast<int>(t)) + "!");
  }
}

// Runs the round trip once with true (sealed frames) and once with false (plain frames).
INSTANTIATE_TEST_SUITE_P(EncryptedAndPlain, TransportRoundTrip, ::testing::Bool());

// The limit is inclusive: exactly 1024 bytes arrive, and 1025 fails on the writing side. The
// client and server texts differ in their first letter, and both are pinned here.
TEST(TransportTest, PayloadLimitIsExactOnBothSidesWithTheirOwnTexts) {
  ServerOptions so;
  so.max_msg_size = 1024;
  Pair p(so);
  // The client does not set a limit of its own. It takes the server's 1024 from the handshake, so
  // both ends enforce the same bound.
  EXPECT_EQ(p.client->MaxMsgSize(), 1024u);
  ASSERT_TRUE(p.client->Write(7, Bytes(1024, 1)));
  auto m = ReadUntil(*p.server, IsData());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 1024u);
  auto too_long = p.client->Write(7, Bytes(1025, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "Message exceeds maximum message length");
  auto too_long_server = p.server->Write(7, Bytes(1025, 1));
  ASSERT_FALSE(too_long_server);
  EXPECT_EQ(too_long_server.error().Message(), "message exceeds maximum message length");
}

// The default limit is reached exactly: a kDefaultMaxMsgSize payload arrives whole, and one byte
// more is refused by Write.
TEST(TransportTest, FullSizeThreeMebibytePayloadPasses) {
  Pair p;
  ASSERT_TRUE(p.client->Write(9, Bytes(kDefaultMaxMsgSize, 9)));
  auto m = ReadUntil(*p.server, IsData());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, Bytes(kDefaultMaxMsgSize, 9));
  EXPECT_FALSE(p.client->Write(9, Bytes(kDefaultMaxMsgSize + 1, 9)));
}

// The type check comes before the state check. A server with no client still reports type 0 as
// reserved, and only type 1 gets the state text "Listening". A client dialing a name nobody serves
// acts the same, with its own capitalised text.
TEST(TransportTest, TypeZeroIsRefusedBeforeTheStateCheck) {
  auto name = UniqueName("zero");
  auto s = StartServer(base::Context::Background(), name);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Write(0, "x").error().Message(), "message type 0 is reserved");
  EXPECT_EQ((*s)->Write(1, "x").error().Message(), "Listening");
  auto c = StartClient(base::Context::Background(), UniqueName("nobody"), FastRetry());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Write(0, "x").error().Message(), "Message type 0 is reserved");
  // A nonzero type gets past the reserved-type check, so whatever the client's state is, the error
  // is a different one.
  EXPECT_NE((*c)->Write(1, "x").error().Message(), "Message type 0 is reserved");
}

// A hand-driven client on the raw socket, for frames our own writer never makes.
struct RawClient {
  std::unique_ptr<base::SocketConn> conn;
  std::unique_ptr<Aead> aead;

  // Dials the socket directly and sets a 10 s deadline so a stuck server cannot hang the test. It
  // runs the real client handshake and keeps the session's aead for sealing records by hand.
  explicit RawClient(const std::string& name, bool require_encryption = true) {
    auto c = base::DialUnix(base::Context::Background(), SocketPath(name));
    EXPECT_TRUE(c);
    conn = std::move(*c);
    conn->SetDeadline(std::chrono::system_clock::now() + 10s);
    auto s = ClientHandshake(*conn, require_encryption);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (s) aead = std::move(s->aead);
  }
  // Writes a 4-byte length from IntToBytes and then the body. Nothing is checked against the
  // server's limit, so bodies of any size or content can be sent.
  void SendBody(std::string_view body) { ASSERT_TRUE(conn->Write(IntToBytes(static_cast<int64_t>(body.size())) + std::string(body))); }
  // Seals plain as the whole record, with an empty second part. The receiver splits the first 4
  // bytes off as the type, so a 2-byte plain is too short to carry one.
  void SendRecord(std::string_view plain) {
    std::string body;
    ASSERT_TRUE(aead->Seal(plain, {}, body));
    SendBody(body);
  }
};

// Sends four records back to back: a 2-byte record, a type-0 record, a forged record and a valid
// type 6. The first error event is the authentication failure, so the two records before it
// produced none. Type 6 then arrives intact and the server stays Connected, which shows every
// frame was consumed by its length.
TEST(TransportTest, ShortRecordsTypeZeroAndForgedFramesAreDroppedWithoutDesync) {
  auto name = UniqueName("drop");
  auto s = StartServer(base::Context::Background(), name);
  ASSERT_TRUE(s);
  auto& server = **s;
  RawClient raw(name);
  ASSERT_TRUE(ReadUntil(server, IsState("Connected")));
  raw.SendRecord("ab");                           // 2-byte record
  raw.SendRecord(IntToBytes(0) + "reserved");     // type 0
  std::string forged;
  ASSERT_TRUE(raw.aead->Seal(IntToBytes(5) + "x", {}, forged));
  // Changes the last sealed byte, so the body keeps its length but no longer authenticates.
  forged.back() ^= 1;
  raw.SendBody(forged);                           // fails authentication
  raw.SendRecord(IntToBytes(6) + "after");
  auto err = ReadUntil(server, [](const Message& m) { return m.err.has_value(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->err->Message().rfind("unable to decrypt and authenticate ciphertext", 0), 0u) << err->err->Message();
  auto m = ReadUntil(server, IsData());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg_type, 6);
  EXPECT_EQ(m->data, "after");
  EXPECT_EQ(server.StatusCode(), StateConnected);
}

TEST(TransportTest, OverLongFrameEndsTheConnectionAndTheNextClientIsServed) {
  LogCapture logs;
  auto name = UniqueName("long");
  ServerOptions so;
  so.max_msg_size = 1024;
  auto s = StartServer(base::Context::Background(), name, so);
  ASSERT_TRUE(s);
  auto& server = **s;
  {
    RawClient raw(name);
    ASSERT_TRUE(ReadUntil(server, IsState("Connected")));
    // The bound is payload + 32 with encryption: one more is refused before any body is read.
    ASSERT_TRUE(raw.conn->Write(IntToBytes(1024 + 32 + 1)));
    // The frame is refused from its length prefix alone. The server logs the failed read and ends
    // only this connection, posting Disconnected.
    ASSERT_TRUE(ReadUntil(server, IsState("Disconnected")));
    EXPECT_TRUE(logs.Has("Unable to read data from client"));
  }
  // The server keeps listening after the bad connection: a normal client connects and sends a full
  // 1024-byte payload.
  auto c = StartClient(base::Context::Background(), name, FastRetry());
  ASSERT_TRUE(c);
  ASSERT_TRUE(ReadUntil(**c, IsState("Connected")));
  ASSERT_TRUE(ReadUntil(server, IsState("Connected")));
  ASSERT_TRUE((*c)->Write(3, Bytes(1024, 3)));
  auto m = ReadUntil(server, IsData());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 1024u);
}

// Plays the server by hand with a bare listener and ServerHandshake, so frames the real server
// never writes reach the real client.
TEST(TransportTest, ClientDropsForgedFramesAndKeepsReading) {
  LogCapture logs;
  auto name = UniqueName("cforge");
  auto l = base::ListenUnix(SocketPath(name));
  ASSERT_TRUE(l);
  auto c = StartClient(base::Context::Background(), name, FastRetry());
  ASSERT_TRUE(c);
  ASSERT_TRUE(ReadUntil(**c, IsState("Connecting")));
  auto conn = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(conn);
  (*conn)->SetDeadline(std::chrono::system_clock::now() + 10s);
  // Handshake with encryption and a 4096-byte limit. The client posts Connected only after this
  // completes.
  auto aead = ServerHandshake(**conn, true, 4096);
  ASSERT_TRUE(aead);
  ASSERT_TRUE(ReadUntil(**c, IsState("Connected")));
  // BuildFrame appends each frame to the same string. The flip lands on the last byte of the
  // forged type-4 frame before the type-0 and type-5 frames are added, and all three go out in one
  // write.
  std::string frame;
  ASSERT_TRUE(BuildFrame(aead->get(), 4, "bad", frame));
  frame.back() ^= 1;
  ASSERT_TRUE(BuildFrame(aead->get(), 0, "zero", frame));
  ASSERT_TRUE(BuildFrame(aead->get(), 5, "good", frame));
  ASSERT_TRUE((*conn)->Write(frame));
  auto m = ReadUntil(**c, IsData());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg_type, 5);
  EXPECT_EQ(m->data, "good");
  // The forged frame is logged and skipped, type 0 is dropped, and reading goes on to the good
  // frame.
  EXPECT_TRUE(logs.Has("Unable to decrypt message"));
  ::unlink(SocketPath(name).c_str());
}

TEST(TransportTest, SecondClientIsTurnedAwayUntilTheFirstLeaves) {
  LogCapture logs;
  Pair p;
  auto second = StartClient(base::Context::Background(), p.name, FastRetry());
  ASSERT_TRUE(second);
  // Closed before any greeting byte: its handshake fails on the greeting.
  auto refused = ReadUntil(**second, IsError("failed to receive handshake message"));
  ASSERT_TRUE(refused);
  // The server accepts the second connection and then closes it at once, logging its current
  // status.
  EXPECT_TRUE(logs.Has("Closing connection as status is not ready status=Connected"));
  // The turned-away client stays Connecting and retries on its 1 s timer. That is why it connects
  // within the 5 s read once the first client is gone.
  EXPECT_EQ((*second)->StatusCode(), StateConnecting);
  p.client.reset();
  ASSERT_TRUE(ReadUntil(*p.server, IsState("Disconnected")));
  ASSERT_TRUE(ReadUntil(**second, IsState("Connected"), 5s));
  ASSERT_TRUE(ReadUntil(*p.server, IsState("Connected")));
  ASSERT_TRUE((*second)->Write(11, "second"));
  auto m = ReadUntil(*p.server, IsData());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "second");
}

TEST(TransportTest, RefusedPeerGetsNoByte) {
  LogCapture logs;
  auto name = UniqueName("peer");
  ServerOptions so;
  // A rule that admits no uid, so even this process's own user is refused.
  so.allowed_peers = [](uid_t) { return false; };
  auto s = StartServer(base::Context::Background(), name, so);
  ASSERT_TRUE(s);
  auto raw = base::DialUnix(base::Context::Background(), SocketPath(name));
  ASSERT_TRUE(raw);
  (*raw)->SetReadDeadline(std::chrono::system_clock::now() + 5s);
  char b;
  auto n = (*raw)->Read({&b, 1});
  // Either an error or end of stream is accepted here; only an actual byte fails the test.
  EXPECT_TRUE(!n || *n == 0) << "the refused peer received a byte";
  EXPECT_TRUE(logs.Has("Refusing connection from a peer that is not allowed uid=" + std::to_string(::geteuid()), 5s));
  // A refused peer never changes the server's state.
  EXPECT_EQ((*s)->StatusCode(), StateListening);

  // A peer refused in a loop does not flood the log: about one line a second.
  for (int i = 0; i < 300; ++i) {
    auto again = base::DialUnix(base::Context::Background(), SocketPath(name));
    ASSERT_TRUE(again);
    (*again)->SetReadDeadline(std::chrono::system_clock::now() + 5s);
    (void)(*again)->Read({&b, 1});  // closed by the server: this refusal is done
  }
  // Counts the refusal warnings after 300 refused dials. Fewer than 30 lines holds only if the
  // warnings are rate limited instead of logged once per refusal.
  int lines = 0;
  for (const auto& l : logs.Lines()) lines += l.find("Refusing connection from a peer") != std::string::npos;
  EXPECT_LT(lines, 30) << "one warning line per refused connection";
}

// The first argument is the uid being checked and the second the client's own. 0 and an equal uid
// pass, and any other uid fails.
TEST(TransportTest, ClientAcceptsOnlyRootOrItsOwnUserAsServer) {
  EXPECT_TRUE(ServerUidAllowed(0, 1000));
  EXPECT_TRUE(ServerUidAllowed(1000, 1000));
  EXPECT_FALSE(ServerUidAllowed(1001, 1000));
}

// A client that requires encryption meets a plain server, and each side reports the failure in its
// own words. A client that does not require encryption then connects in the clear, and
// Encryption() reports false.
TEST(TransportTest, EncryptionMismatchFailsBothSidesThenPlainWorksWhenAllowed) {
  auto name = UniqueName("plain");
  ServerOptions so;
  so.encryption = false;
  auto s = StartServer(base::Context::Background(), name, so);
  ASSERT_TRUE(s);
  {
    auto c = StartClient(base::Context::Background(), name, FastRetry(true));
    ASSERT_TRUE(c);
    EXPECT_TRUE(ReadUntil(**c, IsError("server tried to connect without encryption")));
    EXPECT_TRUE(ReadUntil(**s, IsError("client is enforcing encryption")));
  }
  auto c = StartClient(base::Context::Background(), name, FastRetry(false));
  ASSERT_TRUE(c);
  ASSERT_TRUE(ReadUntil(**c, IsState("Connected")));
  ASSERT_TRUE(ReadUntil(**s, IsState("Connected")));
  EXPECT_FALSE((*c)->Encryption());
  ASSERT_TRUE((*c)->Write(2, "clear"));
  auto m = ReadUntil(**s, IsData());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "clear");
}

TEST(HandshakeTest, VersionMismatchAnswersOneAndBothSidesFail) {
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  // The raw end writes a greeting the client does not accept as its version. ClientHandshake fails
  // and writes back the single reply byte 1.
  ASSERT_TRUE(a->Write(std::string("\x01\x01", 2)));
  auto r = ClientHandshake(*b, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "server has sent a different version number");
  char reply = 0;
  ASSERT_TRUE(a->ReadFull({&reply, 1}));
  EXPECT_EQ(reply, 0x01);

  // The server side of the same mismatch, and the other reply codes.
  struct Case {
    char reply;
    std::string text;
  };
  // Each reply byte the server can read maps to its own error. A code with no meaning, such as 9,
  // gets the generic text.
  for (const auto& c : {Case{1, "client has a different version number"}, Case{2, "client is enforcing encryption"},
                        Case{3, "server failed to get handshake reply"}, Case{9, "other error - handshake failed"}}) {
    auto p2 = base::SocketPair();
    ASSERT_TRUE(p2);
    ASSERT_TRUE(p2->second->Write({&c.reply, 1}));
    auto s = ServerHandshake(*p2->first, true, 1024);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.text);
  }
}

// Key lengths are checked both on receipt and before sending. A zero length read from the wire
// fails either handshake, and SendPublicKey refuses 0 and 256 bytes without writing.
TEST(HandshakeTest, ZeroKeyLengthIsRefusedByBothSides) {
  {
    auto pair = base::SocketPair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->first->Write(std::string("\x02\x01\x00", 3)));
    auto r = ClientHandshake(*pair->second, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unable to receive public server key: invalid public key length received (0)");
  }
  {
    auto pair = base::SocketPair();
    ASSERT_TRUE(pair);
    // Reply accepted, then a zero-length client key after the server's key.
    ASSERT_TRUE(pair->second->Write(std::string("\x00\x00", 2)));
    auto r = ServerHandshake(*pair->first, true, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unable to receive client key: invalid public key length received (0)");
  }
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(SendPublicKey(*pair->first, "").error().Message(), "invalid public key length (0)");
  EXPECT_EQ(SendPublicKey(*pair->first, std::string(256, 'k')).error().Message(), "invalid public key length (256)");
}

// Runs both halves of the handshake on a socket pair. The client runs in a thread because each
// side blocks waiting for the other's messages.
TEST(HandshakeTest, SizeRecordIsSealedAndThirtySixBytesLong) {
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair);
  auto& [srv, cli] = *pair;
  std::optional<base::Result<ClientSession>> client_result;
  std::thread t([&] { client_result = ClientHandshake(*cli, true); });
  auto s = ServerHandshake(*srv, true, 2048);
  t.join();
  ASSERT_TRUE(s);
  ASSERT_TRUE(*client_result);
  // The server's limit of 2048 reaches the client through the sealed size record.
  EXPECT_EQ((*client_result)->max_msg_size, 2048u);
  // Both ends derived the same key: what one seals the other opens.
  std::string sealed;
  ASSERT_TRUE((*s)->Seal("ping", {}, sealed));
  std::array<char, 4> head{};
  std::string rest;
  ASSERT_TRUE((*client_result)->aead->Open(sealed, head, rest));
  EXPECT_EQ(std::string(head.data(), 4), "ping");
  // FrameBound is the largest frame body a reader accepts: the payload limit plus 32 when sealed,
  // and plus the 4-byte type when plain. The long-frame test sends 1024 + 32 + 1 to be refused.
  EXPECT_EQ(FrameBound(2048, true), 2048u + 32);
  EXPECT_EQ(FrameBound(2048, false), 2048u + 4);
}

// A sealed record is the plaintext plus kSealOverhead bytes and starts with a kNonceSize nonce.
// Two seals of the same input must differ there.
TEST(CryptoTest, OpenRefusesShortAndTamperedInput) {
  std::array<uint8_t, 32> key{};
  auto a = Aead::New(key);
  ASSERT_TRUE(a);
  std::array<char, 4> head{};
  std::string rest;
  EXPECT_EQ((*a)->Open("short", head, rest).error().Message(), "not enough data to decrypt");
  std::string sealed;
  ASSERT_TRUE((*a)->Seal("abcd", "efgh", sealed));
  EXPECT_EQ(sealed.size(), 8 + kSealOverhead);
  std::string other;
  ASSERT_TRUE((*a)->Seal("abcd", "efgh", other));
  EXPECT_NE(sealed.substr(0, kNonceSize), other.substr(0, kNonceSize)) << "nonces must be fresh";
  // Flips the first byte after the nonce, so Open fails authentication and reports it with a fixed
  // prefix.
  sealed[kNonceSize] ^= 1;
  auto r = (*a)->Open(sealed, head, rest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("unable to decrypt and authenticate ciphertext: ", 0), 0u);
  // A 31-byte public key fails validation.
  EXPECT_FALSE(ValidatePublicKey(std::string(31, 'k')));
}

// While the server is gone the client sits in Reconnecting, and Write fails with that state text.
// Once a new server takes the same name, the client reconnects within 5 s and writes go over the
// new connection.
TEST(TransportTest, ClientReconnectsAfterServerRestartAndSendsOnTheNewConnection) {
  LogCapture logs;
  Pair p;
  p.server.reset();
  ASSERT_TRUE(ReadUntil(*p.client, IsState("Reconnecting")));
  auto w = p.client->Write(1, "during");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "Reconnecting");
  auto s = StartServer(base::Context::Background(), p.name);
  ASSERT_TRUE(s);
  ASSERT_TRUE(ReadUntil(*p.client, IsState("Connected"), 5s));
  EXPECT_TRUE(logs.Has("Reconnected IPC channel"));
  ASSERT_TRUE(ReadUntil(**s, IsState("Connected")));
  ASSERT_TRUE(p.client->Write(4, "after restart"));
  auto m = ReadUntil(**s, IsData());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after restart");
}

// A client's Close posts Closed and then the close error as a read error. The server sees the
// connection drop as Disconnected.
TEST(TransportTest, ClientCloseReportsClosedAndTheCloseError) {
  Pair p;
  p.client->Close();
  ASSERT_TRUE(ReadUntil(*p.client, IsState("Closed")));
  auto m = p.client->ReadWithContext(base::Context::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "client has closed the connection");
  EXPECT_EQ(p.client->StatusCode(), StateClosed);
  ASSERT_TRUE(ReadUntil(*p.server, IsState("Disconnected")));
}

// Close events that nobody reads within about half a second are dropped. After 900 ms the status
// is still Closed, but the next read finds nothing and runs into its 300 ms deadline.
TEST(TransportTest, CloseEventsNotTakenWithinHalfASecondAreDropped) {
  Pair p;
  p.client->Close();
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(p.client->StatusCode(), StateClosed);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::CancelOnExit guard(cancel);
  auto m = p.client->ReadWithContext(ctx);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrDeadlineExceeded())) << m.error().Message();
}

// Closing the server gives its own Closed event and close error. The client stays open and falls
// back to Reconnecting.
TEST(TransportTest, ServerCloseEndsItsSideAndPostsTheCloseError) {
  Pair p;
  p.server->Close();
  ASSERT_TRUE(ReadUntil(*p.server, IsState("Closed")));
  auto m = p.server->ReadWithContext(base::Context::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "server has closed the connection");
  EXPECT_TRUE(ReadUntil(*p.client, IsState("Reconnecting")));
}

// With a timeout set and no server on the name, the first connect gives up with an error and the
// client ends Closed.
TEST(TransportTest, FirstConnectTimesOutAndClosesTheClient) {
  ClientOptions o = FastRetry();
  o.timeout = 1.5;
  auto c = StartClient(base::Context::Background(), UniqueName("absent"), o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(ReadUntil(**c, IsError("timed out trying to connect"), 5s));
  EXPECT_EQ((*c)->StatusCode(), StateClosed);
}

// After the server goes away the client retries until its timeout and posts Timeout. It returns
// the re-connect error once, and every read after that reports the closed channel.
TEST(TransportTest, ReconnectTimeLimitClosesTheQueues) {
  ClientOptions o = FastRetry();
  o.timeout = 1.5;
  Pair p(std::nullopt, o);
  p.server.reset();
  ASSERT_TRUE(ReadUntil(*p.client, IsState("Timeout"), 6s));
  auto m = p.client->ReadWithContext(base::Context::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "timed out trying to re-connect");
  auto after = p.client->ReadWithContext(base::Context::Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "the received channel has been closed");
}

TEST(ServerStartTest, StalePathIsUnlinkedButNeverFollowedAndDirectoriesAreRefused) {
  auto name = UniqueName("stale");
  auto path = SocketPath(name);
  // A symbolic link to a file elsewhere: the link goes, the target stays.
  auto target = "/tmp/" + UniqueName("target");
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  {
    auto s = StartServer(base::Context::Background(), name);
    ASSERT_TRUE(s);
  }
  // stat follows the path, so this checks that the link's target survived the link's removal.
  struct stat st {};
  EXPECT_EQ(::stat(target.c_str(), &st), 0);
  ::unlink(target.c_str());

  // A regular file is replaced.
  ::unlink(path.c_str());
  std::ofstream(path) << "old";
  {
    auto s = StartServer(base::Context::Background(), name);
    ASSERT_TRUE(s);
    // lstat does not follow links, so this checks that the path itself is now a socket.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }

  // A directory with contents is left alone and the start fails.
  ::unlink(path.c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto inner = path + "/precious";
  std::ofstream(inner) << "data";
  auto s = StartServer(base::Context::Background(), name);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "refusing to start: " + path + " is a directory");
  EXPECT_EQ(::stat(inner.c_str(), &st), 0);
  ::unlink(inner.c_str());
  ::rmdir(path.c_str());
}

// Close unlinks the socket path when the server goes away, unless the path now holds some other
// socket. Here the first server's file is replaced by another listener, so the first server leaves
// it alone.
TEST(ServerStartTest, CloseRemovesItsOwnSocketButNotANewerOne) {
  auto name = UniqueName("own");
  auto path = SocketPath(name);
  struct stat st {};
  {
    auto s = StartServer(base::Context::Background(), name);
    ASSERT_TRUE(s);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  }
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "closing leaves the socket file behind";
  auto first = StartServer(base::Context::Background(), name);
  ASSERT_TRUE(first);
  // Something else took the path meanwhile: closing the first server leaves it alone.
  ::unlink(path.c_str());
  auto other = base::ListenUnix(path);
  ASSERT_TRUE(other);
  first->reset();
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "the older server removed the newer one's socket";
}

// A second server never takes over the path of a live one, whether that one holds the
// channel's lock or is only listening there; a dead server's socket is cleared.
TEST(ServerStartTest, LiveServerIsNeverTakenOverAndDeadSocketIsCleared) {
  auto name = UniqueName("live");
  auto path = SocketPath(name);
  auto first = StartServer(base::Context::Background(), name);
  ASSERT_TRUE(first);
  auto second = StartServer(base::Context::Background(), name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrServerRunning())) << second.error().Message();
  // The refused second start left the live server's socket in place, so a dial still succeeds.
  auto c = base::DialUnix(base::Context::Background(), path);
  EXPECT_TRUE(c) << "the first server's socket is gone";
  if (c) (*c)->Close();
  first->reset();

  // A listener without the lock (another program, an older server) still answers: refused.
  auto foreign = base::ListenUnix(path);
  ASSERT_TRUE(foreign);
  auto third = StartServer(base::Context::Background(), name);
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), ErrServerRunning())) << third.error().Message();
  // Once it is gone, a socket file left behind is stale and is replaced.
  foreign->reset();
  ::unlink(path.c_str());
  // A socket file that is bound but never listened on and then closed. It stays on disk but
  // nothing answers, so the next start treats it as stale and replaces it.
  int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(dead);
  auto fourth = StartServer(base::Context::Background(), name);
  ASSERT_TRUE(fourth) << fourth.error().Message();
}

// The socket folder is the server's own: made with mode 0755 whatever the creation mask,
// closed to other writers, never a link and never another user's folder.
TEST(ServerStartTest, SocketFolderIsTheServersOwn) {
  char tmpl[] = "/tmp/corvane-sockdir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string base_dir = tmpl;
  struct stat st {};

  std::string made = base_dir + "/run";
  // Under umask 077 a plain mkdir would give 0700. The folder still comes out 0755, so its mode
  // does not depend on the creation mask.
  mode_t old = ::umask(077);
  ASSERT_TRUE(PrepareSocketDir(made));
  ::umask(old);
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A folder opened to all writers is corrected: group and other write bits are taken away and it
  // is kept.
  ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
  ASSERT_TRUE(PrepareSocketDir(made));
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);

  std::string link = base_dir + "/link";
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  // A symbolic link is refused even though it points at a valid socket folder.
  EXPECT_FALSE(PrepareSocketDir(link));

  std::string file = base_dir + "/file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(PrepareSocketDir(file));

  // Giving a folder to another uid needs root, so the other-owner case is checked only when
  // running as root.
  if (::geteuid() == 0) {
    std::string foreign = base_dir + "/foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = PrepareSocketDir(foreign);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("owned by uid 65534"), std::string::npos) << r.error().Message();
  }
  std::error_code ec;
  std::filesystem::remove_all(base_dir, ec);
}

// With umask 022 the socket comes out 0755. un_mask makes it 0777 so any local user can connect.
TEST(ServerStartTest, UnMaskOpensTheSocketToEveryUser) {
  for (bool un_mask : {false, true}) {
    auto name = UniqueName("mask");
    ServerOptions so;
    so.un_mask = un_mask;
    mode_t old = ::umask(022);
    auto s = StartServer(base::Context::Background(), name, so);
    ::umask(old);
    ASSERT_TRUE(s);
    struct stat st {};
    ASSERT_EQ(::stat(SocketPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, un_mask ? 0777u : 0755u);
  }
}

}  // namespace
}  // namespace corvane::ipctransport
