#include "daemon/internal/policy/macosdriver/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/threads.h"
#include "platform/procinfo/procinfo.h"

namespace corvane::daemon::policy::macosdriver {
namespace {

using base::Context;

constexpr const char* kGood = "CORVANE/1 {\"dstIP\":\"10.1.2.3\",\"dstPort\":443,\"proto\":\"tcp\",\"pid\":7}\n";

std::unique_ptr<base::SocketConn> Connect(uint16_t port) {
  auto c = base::DialTcp(Context::Background(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(PreambleListener, HandsOnVerifiedConnectionsWithTheirMetadata) {
  std::atomic<int> verified{0};
  auto l = PreambleListener::New(std::move(*base::ListenTcp("127.0.0.1:0")), [&](const base::Conn&, int32_t) -> base::Status {
    ++verified;
    return base::Ok();
  });
  auto app = Connect(l->Port());
  ASSERT_TRUE(app->Write(std::string(kGood) + "hello"));
  auto c = l->Accept(Context::Background());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto meta = l->Lookup(c->get());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->DstIP, "10.1.2.3");
  EXPECT_EQ(meta->PID, 7);
  // Bytes sent right behind the preamble are the first the flow reads; while they are
  // buffered the socket is not offered for kernel splicing.
  EXPECT_EQ((*c)->Fd(), -1);
  char buf[16];
  auto n = (*c)->Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_GE((*c)->Fd(), 0);
  (*c)->Close();
  EXPECT_FALSE(l->Lookup(c->get()).has_value());
  EXPECT_FALSE(l->Lookup(nullptr).has_value());
  EXPECT_EQ(verified.load(), 1);

  l->Close();
  auto after = l->Accept(Context::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), base::ErrNetClosed()));
}

TEST(PreambleListener, RefusedConnectionsNeverReachAccept) {
  auto l = PreambleListener::New(std::move(*base::ListenTcp("127.0.0.1:0")), [](const base::Conn&, int32_t) -> base::Status {
    return base::Fail("not the extension");
  });
  auto app = Connect(l->Port());
  ASSERT_TRUE(app->Write(kGood));
  // The refused peer sees its connection closed without an answer.
  char buf[8];
  app->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto n = app->Read(std::span<char>(buf, sizeof buf));
  EXPECT_TRUE(!n.has_value() || *n == 0);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  EXPECT_FALSE(l->Accept(ctx).has_value());
  cancel();
}

// A connection that finds no thread to read its preamble on is closed, and the listener goes
// on: once threads are to be had again, the next connection is handed on. Runs in a child
// process, which exits with 0 when all went as it should.
int ListenerWithoutThreads() {
  auto l = PreambleListener::New(std::move(*base::ListenTcp("127.0.0.1:0")),
                                 [](const base::Conn&, int32_t) -> base::Status { return base::Ok(); });
  base::testing::ThreadShortage shortage;
  if (!shortage.Start()) return 3;
  auto refused = Connect(l->Port());
  if (!refused->Write(kGood)) return 4;
  char buf[8];
  refused->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto n = refused->Read(std::span<char>(buf, sizeof buf));
  if (n && *n != 0) return 5;
  if (!n && base::Is(n.error(), base::ErrTimeout())) return 6;  // neither closed nor served
  shortage.Allow();
  auto app = Connect(l->Port());
  if (!app->Write(kGood)) return 7;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(10));
  base::CancelOnExit guard(cancel);
  if (!l->Accept(ctx)) return 8;
  return 0;
}

TEST(PreambleListenerDeathTest, AConnectionWithoutAThreadIsClosedAndTheListenerGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user with a thread limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ListenerWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

// A connection whose addresses are whatever the test says.
class AddrConn final : public base::Conn {
 public:
  AddrConn(std::string local, std::string remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  base::Result<std::size_t> Read(std::span<char>) override { return 0; }
  base::Status Write(std::string_view) override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  void Close() override {}
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::string local_, remote_;
};

TEST(ExtensionPeerVerifier, ChecksTheProcessHoldingThePeerSocket) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto ln = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  auto app = Connect((*ln)->Port());
  auto server = (*ln)->Accept(Context::Background());
  ASSERT_TRUE(server.has_value());

  // This test process holds the peer socket: as "the extension" it passes, twice (the second
  // time on the remembered process).
  ExtensionPeerVerifier as_self(self);
  EXPECT_TRUE(as_self.Verify(**server).has_value());
  EXPECT_TRUE(as_self.Verify(**server).has_value());

  ExtensionPeerVerifier missing("/nonexistent/corvane.proxy");
  auto none = missing.Verify(**server);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no running process matches the installed network extension");

  ExtensionPeerVerifier v(self);
  auto remote = v.Verify(AddrConn("127.0.0.1:8082", "10.0.0.5:4000"));
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().Message(), "connection remote address '10.0.0.5:4000' is not loopback tcp");
  auto local = v.Verify(AddrConn("192.168.1.2:8082", "127.0.0.1:4000"));
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().Message(), "connection local address '192.168.1.2:8082' is not loopback tcp");
  // Loopback addresses whose socket does not exist belong to no process.
  auto ghost = v.Verify(AddrConn("127.0.0.1:1", "127.0.0.1:2"));
  ASSERT_FALSE(ghost.has_value());
  EXPECT_TRUE(ghost.error().Message().starts_with("connecting process (pid ")) << ghost.error().Message();
}

// The check of a flow costs the same whatever else the extension holds: with the descriptor
// its preamble names, a fixed number of /proc links is read for no other socket or for 2000.
// A descriptor named wrongly is only a missed shortcut; it admits nobody.
TEST(ExtensionPeerVerifier, CostDoesNotGrowWithTheExtensionsOpenSockets) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto ln = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  ExtensionPeerVerifier v(self);
  std::vector<int> held;
  auto links_for_one_flow = [&](bool named) -> uint64_t {
    auto app = Connect((*ln)->Port());
    auto server = (*ln)->Accept(Context::Background());
    EXPECT_TRUE(server.has_value());
    const uint64_t before = procinfo::LinksRead();
    EXPECT_TRUE(v.Verify(**server, named ? app->Fd() : -1).has_value());
    return procinfo::LinksRead() - before;
  };
  (void)links_for_one_flow(true);  // finds and remembers this process
  const uint64_t idle = links_for_one_flow(true);
  for (int i = 0; i < 2000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  const uint64_t busy = links_for_one_flow(true);
  EXPECT_EQ(busy, idle);
  EXPECT_LE(busy, 2u);  // the named descriptor and the executable
  // Named wrongly or not at all, the flow is still admitted, by looking at every descriptor.
  EXPECT_GT(links_for_one_flow(false), 2000u);
  // A socket of ours named for a connection whose peer is no socket of ours admits nothing.
  auto ghost = v.Verify(AddrConn("127.0.0.1:1", "127.0.0.1:2"), held.front());
  EXPECT_FALSE(ghost.has_value());
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace corvane::daemon::policy::macosdriver
