// Our multiplexer against the reference Go implementation, in both roles.
#include <gtest/gtest.h>

#include <thread>

#include "base/net.h"
#include "tests/fixtures/yamuxpeer/peer.h"
#include "yamux/frame.h"
#include "yamux/session.h"
#include "yamux/testing.h"

namespace corvane::yamux {
namespace {

using namespace std::chrono_literals;
using fixtures::Subprocess;

// Either member stays null when setup failed, which each test checks before going on.
struct Connected {
  std::unique_ptr<Subprocess> peer;
  std::unique_ptr<Session> session;
};

// Our side as `our_role`; the Go peer takes the other role.
Connected Connect(bool we_are_client) {
  Connected c;
  if (we_are_client) {
    std::string addr;
    // The Go server listens on an ephemeral port and reports its address through addr, which we
    // then dial.
    auto p = fixtures::StartGoYamuxPeer("server", "127.0.0.1:0", "", &addr);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return c;
    c.peer = std::move(*p);
    auto conn = base::DialTcp(base::Context::Background(), addr);
    EXPECT_TRUE(conn);
    auto s = Session::Client(std::move(*conn));
    EXPECT_TRUE(s);
    c.session = std::move(*s);
  } else {
    auto l = base::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(l);
    // Here we listen and pass our address to the Go client, so the roles are swapped.
    auto p = fixtures::StartGoYamuxPeer("client", "", (*l)->Addr());
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return c;
    c.peer = std::move(*p);
    // Bounds the accept, so a peer that never dials fails the setup instead of hanging it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto conn = (*l)->Accept(ctx);
    EXPECT_TRUE(conn);
    auto s = Session::Server(std::move(*conn));
    EXPECT_TRUE(s);
    c.session = std::move(*s);
  }
  // Commands are written only after the peer's "ready" line, so none is sent before its side of
  // the session exists.
  auto ready = c.peer->WaitLine("ready", 30s);
  EXPECT_TRUE(ready) << ready.error().Message();
  return c;
}

// The parameter is true when our side is the client.
class Interop : public ::testing::TestWithParam<bool> {};

TEST_P(Interop, SixtyFourStreamsOfEightMiBEachWayIntact) {
  auto c = Connect(GetParam());
  ASSERT_TRUE(c.session && c.peer);
  // Serves the streams the Go side opens, echoing them back while our own streams run.
  testing::EchoServer echo(*c.session);
  // The Go side drives its own streams through our echo at the same time.
  ASSERT_TRUE(c.peer->WriteLine("drive 64 1048576"));
  // An empty string means every echoed stream came back intact.
  EXPECT_EQ(testing::DriveEcho(*c.session, 64, 8 << 20), "");
  auto line = c.peer->WaitLine("drive ", 300s);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_TRUE(line->starts_with("drive ok")) << *line;
  // Exactly the 64 streams the Go side opened reached our echo.
  EXPECT_EQ(echo.Accepted(), 64);
  c.session->Close();
}

TEST_P(Interop, PingBothWays) {
  auto c = Connect(GetParam());
  ASSERT_TRUE(c.session && c.peer);
  auto rtt = c.session->Ping();
  ASSERT_TRUE(rtt) << rtt.error().Message();
  ASSERT_TRUE(c.peer->WriteLine("ping"));
  auto line = c.peer->WaitLine("ping ", 10s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("ping ok")) << *line;
}

TEST_P(Interop, WindowExhaustionBothWays) {
  auto c = Connect(GetParam());
  ASSERT_TRUE(c.session && c.peer);

  // We send 2 MiB to a peer that does not read yet: we stop at one window.
  ASSERT_TRUE(c.peer->WriteLine("hold"));
  ASSERT_TRUE(c.peer->WaitLine("hold ok", 10s));
  auto opened = c.session->Open();
  ASSERT_TRUE(opened);
  std::shared_ptr<Stream> out(std::move(*opened));
  // 2 << 20 bytes is eight times the 256 KiB initial window, so the writer must block.
  const std::string data = testing::Pattern(5, 2 << 20);
  base::Task writer = base::Task::Start([&] {
    ASSERT_TRUE(out->Write(data));
    ASSERT_TRUE(out->CloseWrite());
  });
  // Polls for up to 1000 × 5 ms, then waits 100 ms more so any bytes sent past the window would
  // show.
  for (int i = 0; i < 1000 && out->SendWindow() != 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  // A window of exactly zero shows the writer stopped at one window and no further.
  EXPECT_EQ(out->SendWindow(), 0u);
  ASSERT_TRUE(c.peer->WriteLine("release"));
  std::string got;
  std::vector<char> buf(64 * 1024);
  // Bounds the whole read loop; a read of 0 bytes means the peer closed its side.
  out->SetReadDeadline(std::chrono::system_clock::now() + 60s);
  for (;;) {
    auto n = out->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  writer.Join();
  EXPECT_EQ(got, data);

  // The peer sends 2 MiB that we do not read: it may not put more than one window in flight.
  ASSERT_TRUE(c.peer->WriteLine("push 2097152"));
  auto in = c.session->Accept(base::Context::Background());
  ASSERT_TRUE(in);
  // We never read, so no window update goes back and the buffer should stop at one window.
  for (int i = 0; i < 1000 && (*in)->Buffered() < kInitialStreamWindow; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ((*in)->Buffered(), kInitialStreamWindow);
  std::string pushed;
  (*in)->SetReadDeadline(std::chrono::system_clock::now() + 60s);
  for (;;) {
    auto n = (*in)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    pushed.append(buf.data(), *n);
  }
  EXPECT_EQ(pushed, testing::Pattern(0, 2 << 20));
  EXPECT_TRUE(c.peer->WaitLine("push ok", 10s));
}

TEST_P(Interop, GoAwayBothWays) {
  auto c = Connect(GetParam());
  ASSERT_TRUE(c.session && c.peer);
  testing::EchoServer echo(*c.session);

  ASSERT_TRUE(c.peer->WriteLine("goaway"));
  ASSERT_TRUE(c.peer->WaitLine("goaway ok", 10s));
  // Starts as a failure, and each successful Open overwrites it; a stream opened before the
  // go-away arrives is dropped and closed right away.
  base::Result<std::unique_ptr<Stream>> refused = base::Fail("not refused");
  // Up to 400 × 5 ms: opens keep succeeding until the peer's go-away has been received.
  for (int i = 0; i < 400; ++i) {
    refused = c.session->Open();
    if (!refused) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(refused);
  // The remote go-away flag makes Open fail with this error rather than time out.
  EXPECT_TRUE(base::Is(refused.error(), ErrRemoteGoAway())) << refused.error().Message();

  // The Go side can still open streams to us until we say go away too.
  ASSERT_TRUE(c.peer->WriteLine("open"));
  auto line = c.peer->WaitLine("open ", 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "open ok");
  ASSERT_TRUE(c.session->GoAway());
  // Gives our go-away time to reach the peer before it tries again.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.peer->WriteLine("open"));
  line = c.peer->WaitLine("open ", 10s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("open fail")) << *line;
}

TEST_P(Interop, PeerCloseEndsOurSession) {
  auto c = Connect(GetParam());
  ASSERT_TRUE(c.session && c.peer);
  ASSERT_TRUE(c.peer->WriteLine("close"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  // The channel is only closed, never sent on, so Recv fails with ErrClosed once the session has
  // ended, or times out after 10 s.
  auto r = c.session->CloseChan().Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed()));
  EXPECT_TRUE(c.session->IsClosed());
}

// Names each instantiation after our role, so a failure shows which side broke.
INSTANTIATE_TEST_SUITE_P(Roles, Interop, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WeAreClient" : "WeAreServer"; });

}  // namespace
}  // namespace corvane::yamux
