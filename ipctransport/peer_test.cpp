// Interoperation with an independent peer written in Python from the wire description, so that
// a mistake made symmetrically on both of our sides cannot pass unseen.
#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ipctransport/client.h"
#include "ipctransport/server.h"
#include "ipctransport/testutil.h"

namespace corvane::ipctransport {
namespace {

using namespace std::chrono_literals;
using testing::IsData;
using testing::IsError;
using testing::IsState;
using testing::Process;
using testing::ReadUntil;
using testing::UniqueName;

// The peer script is always run by the interpreter at this fixed path.
constexpr const char* kPython = "/usr/bin/python3";

std::string PeerScript() { return testing::SourceDir() + "/tests/fixtures/ipcpeer/ipcpeer.py"; }

// Byte i of a payload of type t is (i * 31 + t) & 0xff, as the peer makes them.
std::string Payload(int64_t t, std::size_t n) {
  std::string s(n, '\0');
  // For example, type 7 gives byte 1 as (31 + 7) & 0xff = 38, and type 4294967295 adds 0xFFFFFFFF,
  // making byte 0 equal 0xff.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<uint64_t>(t)) & 0xff);
  return s;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  // OpenSSL's one-shot SHA256 fills d with SHA256_DIGEST_LENGTH (32) bytes.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two lowercase hex digits, high nibble first, giving 64 characters.
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// The JSON line the peer prints for each message it receives; the tests search for it with find,
// so its spacing and key order must match the peer's output exactly.
std::string MessageLine(int64_t t, std::string_view data) {
  return "{\"event\": \"message\", \"type\": " + std::to_string(t) + ", \"len\": " + std::to_string(data.size()) +
         ", \"sha256\": \"" + Sha256Hex(data) + "\"}";
}

// Pairs of type and payload length: an empty payload, 5000 bytes, and 70000 bytes under the
// largest 32-bit type, all below the 200000 maximum the server test sets.
const std::vector<std::pair<int64_t, std::size_t>> kMessages = {{1, 0}, {7, 5000}, {4294967295, 70000}};

class PeerTest : public ::testing::TestWithParam<bool> {};

TEST_P(PeerTest, IndependentClientTalksToOurServer) {
  bool encrypted = GetParam();
  auto name = UniqueName("pyclient");
  ServerOptions so;
  so.encryption = encrypted;
  so.max_msg_size = 200000;
  auto s = StartServer(base::Context::Background(), name, so);
  ASSERT_TRUE(s);
  auto& server = **s;
  // --expect 3 matches the three entries of kMessages; --allow-plain is added only when the server
  // runs without encryption.
  std::vector<std::string> argv = {kPython, PeerScript(), "client", SocketPath(name), "--expect", "3"};
  if (!encrypted) argv.push_back("--allow-plain");
  for (auto [t, n] : kMessages) {
    argv.push_back("--send");
    argv.push_back(std::to_string(t) + ":" + std::to_string(n));
  }
  Process peer(argv);
  ASSERT_TRUE(ReadUntil(server, IsState("Connected")));
  for (auto [t, n] : kMessages) {
    auto m = ReadUntil(server, IsData());
    ASSERT_TRUE(m) << peer.Output();
    EXPECT_EQ(m->msg_type, t);
    EXPECT_EQ(m->data, Payload(t, n));
    // Each message is echoed under type t + 100, except where that would leave the 32-bit range:
    // 4294967295 is echoed as 99. The expected peer lines below apply the same rule.
    ASSERT_TRUE(server.Write(t + 100 > 4294967295 ? 99 : t + 100, m->data));
  }
  EXPECT_EQ(peer.Wait(), 0) << peer.Output();
  std::string out = peer.Output();
  // The handshake line must show the encryption mode and the 200000 maximum this server announced.
  EXPECT_NE(out.find(std::string("{\"event\": \"handshake\", \"encrypted\": ") + (encrypted ? "true" : "false") +
                     ", \"max\": 200000}"),
            std::string::npos)
      << out;
  for (auto [t, n] : kMessages) {
    EXPECT_NE(out.find(MessageLine(t + 100 > 4294967295 ? 99 : t + 100, Payload(t, n))), std::string::npos) << out;
  }
  // Once the peer has exited, the server reports the client gone.
  EXPECT_TRUE(ReadUntil(server, IsState("Disconnected")));
}

TEST_P(PeerTest, OurClientTalksToIndependentServer) {
  bool encrypted = GetParam();
  auto name = UniqueName("pyserver");
  // The peer server announces a maximum of 100000 bytes; --plain turns its encryption off.
  std::vector<std::string> argv = {kPython, PeerScript(), "server", SocketPath(name), "--expect", "3", "--max", "100000"};
  if (!encrypted) argv.push_back("--plain");
  Process peer(argv);
  ASSERT_TRUE(peer.AwaitOutput("listening")) << peer.Output();
  ClientOptions co;
  co.retry_timer = 1s;
  co.encryption_req = encrypted;
  auto c = StartClient(base::Context::Background(), name, co);
  ASSERT_TRUE(c);
  auto& client = **c;
  ASSERT_TRUE(ReadUntil(client, IsState("Connected"))) << peer.Output();
  EXPECT_EQ(client.MaxMsgSize(), 100000u);
  EXPECT_EQ(client.Encryption(), encrypted);
  // The last payload is exactly the announced maximum of 100000 bytes.
  const std::vector<std::pair<int64_t, std::size_t>> msgs = {{1, 0}, {7, 5000}, {12, 100000}};
  for (auto [t, n] : msgs) ASSERT_TRUE(client.Write(t, Payload(t, n)));
  for (auto [t, n] : msgs) {
    auto m = ReadUntil(client, IsData());
    ASSERT_TRUE(m) << peer.Output();
    // The peer server echoes each message under type t + 100.
    EXPECT_EQ(m->msg_type, t + 100);
    EXPECT_EQ(m->data, Payload(t, n));
  }
  client.Close();
  EXPECT_EQ(peer.Wait(), 0) << peer.Output();
  // The peer has to have logged each message with the same type, length and hash the client sent.
  for (auto [t, n] : msgs) EXPECT_NE(peer.Output().find(MessageLine(t, Payload(t, n))), std::string::npos) << peer.Output();
  ::unlink(SocketPath(name).c_str());
}

INSTANTIATE_TEST_SUITE_P(EncryptedAndPlain, PeerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(PeerMismatchTest, OurClientAnswersOtherVersionAndMissingEncryption) {
  struct Case {
    std::vector<std::string> flags;
    std::string client_error;
    std::string peer_line;
  };
  // Each case holds the flags that make the peer server deviate, the error the client must report,
  // and the refusal line, with its reply code, that the peer must print.
  for (const auto& c : {Case{{"--version", "1"}, "server has sent a different version number",
                             "{\"event\": \"handshake-refused\", \"reply\": 1}"},
                        Case{{"--plain"}, "server tried to connect without encryption",
                             "{\"event\": \"handshake-refused\", \"reply\": 2}"}}) {
    auto name = UniqueName("pymismatch");
    std::vector<std::string> argv = {kPython, PeerScript(), "server", SocketPath(name)};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Process peer(argv);
    ASSERT_TRUE(peer.AwaitOutput("listening")) << peer.Output();
    ClientOptions co;
    co.retry_timer = 1s;
    auto client = StartClient(base::Context::Background(), name, co);
    ASSERT_TRUE(client);
    EXPECT_TRUE(ReadUntil(**client, IsError(c.client_error)));
    // The peer is expected to exit cleanly after printing its refusal.
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_NE(peer.Output().find(c.peer_line), std::string::npos) << peer.Output();
    ::unlink(SocketPath(name).c_str());
  }
}

}  // namespace
}  // namespace corvane::ipctransport
