// Faults of the transport that hostile or unlucky local peers provoke: messages around a
// reconnect, silent and looping peers, a failing accept, a lying server, a close during a
// connect.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/accept.h"
#include "base/net.h"
#include "base/syserror.h"
#include "base/testing/descriptors.h"
#include "ipctransport/client.h"
#include "ipctransport/server.h"
#include "ipctransport/testutil.h"
#include "ipctransport/wire.h"

namespace corvane::ipctransport {
namespace {

using namespace std::chrono_literals;
using testing::IsData;
using testing::IsState;
using testing::LogCapture;
using testing::ReadUntil;
using testing::UniqueName;

ClientOptions FastRetry() {
  ClientOptions o;
  o.retry_timer = 1s;
  return o;
}

std::unique_ptr<Client> ConnectedClient(const std::string& name) {
  auto c = StartClient(base::Context::Background(), name, FastRetry());
  EXPECT_TRUE(c);
  EXPECT_TRUE(ReadUntil(**c, IsState("Connected")));
  return std::move(*c);
}

// Our client against a listener the test drives by hand: the accepted connection, before any
// handshake byte.
struct HandDriven {
  std::string name = UniqueName("hand");
  std::unique_ptr<base::Listener> listener;
  std::unique_ptr<Client> client;
  std::unique_ptr<base::SocketConn> conn;

  HandDriven() {
    auto l = base::ListenUnix(SocketPath(name));
    EXPECT_TRUE(l);
    listener = std::move(*l);
    auto c = StartClient(base::Context::Background(), name, FastRetry());
    EXPECT_TRUE(c);
    client = std::move(*c);
    EXPECT_TRUE(ReadUntil(*client, IsState("Connecting")));
    auto a = listener->Accept(base::Context::Background());
    EXPECT_TRUE(a);
    conn = std::move(*a);
    conn->SetDeadline(std::chrono::system_clock::now() + 10s);
  }
  ~HandDriven() { ::unlink(SocketPath(name).c_str()); }
};

// The owner does not read its events while a client leaves and the next arrives, and keeps
// writing. Every write that reports success reaches the new client; none is taken by the old
// connection and written to its dead socket.
TEST(ReconnectTest, ServerWritesReachTheNewClientOnly) {
  auto name = UniqueName("handover");
  auto s = StartServer(base::Context::Background(), name);
  ASSERT_TRUE(s);
  Server& server = **s;
  auto first = ConnectedClient(name);
  ASSERT_TRUE(ReadUntil(server, IsState("Connected")));
  first.reset();  // gone; the server's "Disconnected" event waits for the owner

  auto second = ConnectedClient(name);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (server.StatusCode() != StateConnected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(server.StatusCode(), StateConnected);

  constexpr int kCount = 40;
  int sent = 0;
  for (int i = 0; i < kCount; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    base::CancelOnExit guard(cancel);
    if (server.WriteWithContext(ctx, 7, std::to_string(i))) ++sent;
  }
  EXPECT_EQ(sent, kCount);
  int received = 0;
  while (ReadUntil(*second, IsData(), received < sent ? 5s : 200ms)) ++received;
  EXPECT_EQ(received, sent) << "writes reported sent but lost";
}

// The client's owner holds its read loop busy, so a restart of the server goes unnoticed until
// the client writes. That write fails on the dead connection and leaves on the new one.
TEST(ReconnectTest, ClientWriteOnADeadConnectionLeavesOnTheNextOne) {
  auto name = UniqueName("clientretry");
  auto s1 = StartServer(base::Context::Background(), name);
  ASSERT_TRUE(s1);
  auto client = ConnectedClient(name);
  ASSERT_TRUE(ReadUntil(**s1, IsState("Connected")));
  ASSERT_TRUE((*s1)->Write(3, "unread"));  // the client's read loop now waits for its owner
  s1->reset();
  auto s2 = StartServer(base::Context::Background(), name);
  ASSERT_TRUE(s2);

  LogCapture logs;
  std::atomic<bool> ok{false};
  std::thread writer([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    ok = client->WriteWithContext(ctx, 9, "after restart").has_value();
  });
  // The write met the dead connection; now let the client notice the restart by taking what
  // its read loop holds.
  EXPECT_TRUE(logs.Has("Unable to flush data", 10s));
  auto [drain_ctx, stop_draining] = base::WithCancel(base::Context::Background());
  std::thread drain([&, ctx = drain_ctx] {
    while (!ctx.Done()) (void)client->ReadWithContext(ctx);
  });
  auto got = ReadUntil(**s2, IsData(), 15s);
  writer.join();
  stop_draining();
  drain.join();
  ASSERT_TRUE(got) << "the write was lost on the dead connection";
  EXPECT_EQ(got->data, "after restart");
  EXPECT_TRUE(ok);
}

// A peer that connects and says nothing holds only its own handshake.
TEST(HardeningTest, SilentPeerDoesNotHoldOthersBack) {
  auto name = UniqueName("silent");
  ServerOptions so;
  so.handshake_timeout = 30s;
  auto s = StartServer(base::Context::Background(), name, so);
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<base::SocketConn>> silent;
  for (int i = 0; i < 3; ++i) {
    auto c = base::DialUnix(base::Context::Background(), SocketPath(name));
    ASSERT_TRUE(c);
    silent.push_back(std::move(*c));
  }
  auto client = StartClient(base::Context::Background(), name, FastRetry());
  ASSERT_TRUE(client);
  // Well inside the silent peers' 30 s: served while they still wait.
  ASSERT_TRUE(ReadUntil(**client, IsState("Connected"), 20s));
  for (auto& c : silent) {
    char greeting[2];
    c->SetReadDeadline(std::chrono::system_clock::now() + 5s);
    ASSERT_TRUE(c->ReadFull({greeting, 2})) << "a silent peer got no greeting";
    pollfd p{c->Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a silent peer was dropped before the client got in";
  }
  ASSERT_TRUE((*client)->Write(4, "through"));
  auto m = ReadUntil(**s, IsData());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "through");
}

// Out of descriptors: the accept fails with EMFILE. The listener stays and serves the
// connection once descriptors are free again.
TEST(HardeningTest, AcceptOutOfDescriptorsIsRetried) {
  LogCapture logs;
  auto name = UniqueName("emfile");
  auto s = StartServer(base::Context::Background(), name);
  ASSERT_TRUE(s);
  // The sanitizers need a pipe the first time they check an object of a new type; let them
  // meet the types of the failing accept's path while descriptors are still there.
  logging::Warn("warm", {base::Wrap(base::SysError("accept", EMFILE), "warm")});
  base::AcceptBackoff warm;
  (void)warm.Wait(base::Context::Background());
  {
    auto other = UniqueName("warm");
    auto l = base::ListenUnix(SocketPath(other));
    ASSERT_TRUE(l);
    ASSERT_TRUE(base::DialUnix(base::Context::Background(), SocketPath(other)));
    ::unlink(SocketPath(other).c_str());
  }
  base::testing::DescriptorShortage shortage(1);  // one left, for the client's socket
  ASSERT_TRUE(shortage.Active());
  auto raw = base::DialUnix(base::Context::Background(), SocketPath(name));
  ASSERT_TRUE(raw);
  // Descriptors come back once the accept has failed on their lack.
  EXPECT_TRUE(logs.Has("Unable to accept next connection to listener", 10s));
  shortage.Release();

  (*raw)->SetReadDeadline(std::chrono::system_clock::now() + 10s);
  char greeting[2];
  auto r = (*raw)->ReadFull({greeting, 2});
  ASSERT_TRUE(r) << "the listener ended on a failed accept";
  EXPECT_EQ(greeting[0], 2);
}

// A server that announces more than 3 MiB cannot make the client allocate gigabytes.
TEST(HardeningTest, ClientCapsTheAnnouncedMessageSize) {
  HandDriven h;
  ASSERT_TRUE(ServerHandshake(*h.conn, true, 0xFFFFFFFFu));
  ASSERT_TRUE(ReadUntil(*h.client, IsState("Connected")));
  EXPECT_EQ(h.client->MaxMsgSize(), kDefaultMaxMsgSize);
  // A frame announcing 4 GiB ends the connection instead of an allocation.
  ASSERT_TRUE(h.conn->Write(std::string("\xff\xff\xff\xff", 4)));
  EXPECT_TRUE(ReadUntil(*h.client, IsState("Reconnecting")));
}

// Close while the handshake is under way: the connect is given up, never reported Connected.
TEST(HardeningTest, CloseDuringConnectNeverReportsConnected) {
  HandDriven h;
  h.client->Close();
  (void)ServerHandshake(*h.conn, true, 4096);
  auto seen = ReadUntil(*h.client, [](const Message& m) { return IsState("Connected")(m) || IsState("Closed")(m); });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, "Closed");
  EXPECT_EQ(h.client->StatusCode(), StateClosed);
  EXPECT_FALSE(h.client->Write(1, "x"));
}

}  // namespace
}  // namespace corvane::ipctransport
