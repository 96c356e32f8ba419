#include "daemon/internal/policy/splice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/net.h"
#include "base/testing/testca.h"
#include "base/tls.h"
#include "daemon/internal/policy/testing_conn.h"
#include "daemon/internal/policy/testing_process.h"
#include "yamux/session.h"

namespace corvane::daemon::policy {
namespace {

using namespace std::chrono_literals;
using base::Conn;
using ConnPtr = std::unique_ptr<Conn>;

using testing::NoFdConn;
using testing::TcpPair;

std::string ReadAll(Conn& c, std::chrono::seconds limit = 10s) {
  c.SetReadDeadline(std::chrono::system_clock::now() + limit);
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string Payload(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// A real reset: closing the descriptor with a zero linger time. Close() alone only shuts the
// socket down, which sends a FIN, and a peer whose receive buffer is full then never learns
// of the end until the linger time.
void ResetClose(ConnPtr& c) {
  linger l{1, 0};
  ::setsockopt(c->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.reset();
}

// Splice tasks may still be closing their record after a test has seen it, so the hub lives
// as long as the process, as the daemon's does.
conntrack::Hub& TestHub() {
  static auto* hub = new conntrack::Hub();
  return *hub;
}

// A splice may still be closing after a test has seen what it waited for, so its clock lives
// as long as the process.
base::FakeClock& NewClock() {
  static auto* clocks = new std::vector<std::unique_ptr<base::FakeClock>>();
  return *clocks->emplace_back(std::make_unique<base::FakeClock>());
}

class SpliceTest : public ::testing::TestWithParam<bool> {
 protected:
  // The splice's own ends, wrapped when the parameter asks for the user-space copy.
  ConnPtr Own(ConnPtr c) { return GetParam() ? std::move(c) : std::make_unique<NoFdConn>(std::move(c)); }

  conntrack::Record WaitClosed() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::CancelOnExit guard(cancel);
    auto ev = closed_->C().Recv(ctx);
    EXPECT_TRUE(ev) << "no close record";
    return ev ? ev->record : conntrack::Record{};
  }

  // Moves the clock in steps until the close record comes. A step may be taken before the
  // splice has stamped its last move, which only makes the wait longer, never shorter.
  conntrack::Record AdvanceUntilClosed(base::FakeClock& clock, std::chrono::milliseconds step = 50ms) {
    for (int i = 0; i < 200; ++i) {
      if (auto ev = closed_->C().TryRecv()) return ev->record;
      clock.Advance(step);
    }
    return WaitClosed();
  }

  // Client peer <-> (client end | splice | destination end) <-> destination peer.
  void Start(uint64_t first_bytes = 0, SpliceOptions opts = {}) {
    auto [cp, ce] = TcpPair();
    auto [de, dp] = TcpPair();
    client_peer_ = std::move(cp);
    dest_peer_ = std::move(dp);
    tracked_ = hub_.Start(conntrack::kEntryShim, "test");
    want_id_ = tracked_.ID();
    Splice(Own(std::move(ce)), Own(std::move(de)), tracked_, first_bytes, opts);
  }

  conntrack::Hub& hub_ = TestHub();
  std::atomic<uint64_t> want_id_{0};  // this test's connection among all on the shared hub
  std::shared_ptr<conntrack::Subscription> closed_ = hub_.Subscribe(16, [this](const conntrack::Event& e) {
    return e.stage == conntrack::kStageClosed && e.record.id == want_id_.load();
  });
  conntrack::Conn tracked_;
  ConnPtr client_peer_, dest_peer_;
};

TEST_P(SpliceTest, HalfClosingClientGetsWholeResponse) {
  Start(517);
  const std::string request = Payload(1000);
  const std::string response = Payload(3 << 20);
  ASSERT_TRUE(client_peer_->Write(request));
  ASSERT_TRUE(client_peer_->CloseWrite());
  EXPECT_EQ(ReadAll(*dest_peer_), request) << "the server sees the request and its end";
  // The answer comes after the client's half-close, in pieces.
  std::thread server([&] {
    for (std::size_t at = 0; at < response.size(); at += 256 << 10) {
      ASSERT_TRUE(dest_peer_->Write(std::string_view(response).substr(at, 256 << 10)));
      std::this_thread::sleep_for(5ms);
    }
    dest_peer_->Close();
  });
  EXPECT_EQ(ReadAll(*client_peer_), response);
  server.join();
  auto r = WaitClosed();
  EXPECT_EQ(r.closed_by, "client");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytes_sent, 1517);
  EXPECT_EQ(r.bytes_received, static_cast<int64_t>(response.size()));
  EXPECT_EQ(r.outcome, "ok");
}

TEST_P(SpliceTest, DestinationClosesFirst) {
  Start();
  ASSERT_TRUE(client_peer_->Write("GET / HTTP/1.0\r\n\r\n"));
  char buf[64];
  ASSERT_TRUE(dest_peer_->ReadFull(std::span<char>(buf, 18)));
  ASSERT_TRUE(dest_peer_->Write("HTTP/1.0 200 OK\r\n\r\nhello"));
  dest_peer_->Close();
  EXPECT_EQ(ReadAll(*client_peer_), "HTTP/1.0 200 OK\r\n\r\nhello");
  // The client still open: the request direction lingers until the client ends too.
  client_peer_->Close();
  auto r = WaitClosed();
  EXPECT_EQ(r.closed_by, "destination");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytes_sent, 18);
  EXPECT_EQ(r.bytes_received, 24);
}

TEST_P(SpliceTest, LateAnswerWithinLingerGoesThrough) {
  base::FakeClock& clock = NewClock();
  Start(0, SpliceOptions{300ms, &clock});
  ASSERT_TRUE(client_peer_->Write("ping"));
  ASSERT_TRUE(client_peer_->CloseWrite());
  EXPECT_EQ(ReadAll(*dest_peer_, 5s), "ping");
  ASSERT_TRUE(clock.AwaitPending(1)) << "the linger watch was not armed";
  clock.Advance(299ms);
  ASSERT_TRUE(dest_peer_->Write("late")) << "still open just before the linger time";
  char buf[4];
  ASSERT_TRUE(client_peer_->ReadFull(buf));
  EXPECT_EQ(std::string_view(buf, 4), "late");
  // "late" moved bytes, so the pair lives until the linger time after them.
  clock.Advance(299ms);
  ASSERT_TRUE(dest_peer_->Write("!"));
  ASSERT_TRUE(client_peer_->ReadFull(std::span<char>(buf, 1)));
  const auto last = clock.Now();
  auto r = AdvanceUntilClosed(clock);
  EXPECT_GE(clock.Now() - last, 300ms) << "closed before the answer had been quiet for the linger time";
  EXPECT_EQ(r.closed_by, "client");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytes_received, 5);
  EXPECT_EQ(r.outcome, "ok");
  EXPECT_EQ(ReadAll(*client_peer_, 5s), "") << "closed once the answer went quiet";
}

TEST_P(SpliceTest, SilentDestinationIsClosedAfterLinger) {
  base::FakeClock& clock = NewClock();
  Start(0, SpliceOptions{300ms, &clock});
  ASSERT_TRUE(client_peer_->Write("ping"));
  ASSERT_TRUE(client_peer_->CloseWrite());
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(299ms);
  EXPECT_FALSE(closed_->C().TryRecv()) << "closed before the linger time";
  clock.Advance(1ms);
  auto r = WaitClosed();
  EXPECT_EQ(r.closed_by, "client");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytes_received, 0);
  EXPECT_EQ(r.outcome, "no-response");
  // Both peers see their connection end.
  EXPECT_EQ(ReadAll(*client_peer_, 5s), "");
  EXPECT_EQ(ReadAll(*dest_peer_, 5s), "ping");
}

TEST_P(SpliceTest, LingerCountsFromTheLastByte) {
  base::FakeClock& clock = NewClock();
  Start(0, SpliceOptions{400ms, &clock});
  ASSERT_TRUE(client_peer_->CloseWrite());
  ASSERT_TRUE(clock.AwaitPending(1));
  // A slow answer: every gap is below the linger time, the whole is well above it.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(dest_peer_->Write("x"));
    char c;
    ASSERT_TRUE(client_peer_->ReadFull(std::span<char>(&c, 1))) << "byte " << i;
    clock.Advance(150ms);
  }
  dest_peer_->Close();
  EXPECT_EQ(ReadAll(*client_peer_), "");
  EXPECT_EQ(WaitClosed().bytes_received, 8);
}

TEST_P(SpliceTest, ResetClientClosesBoth) {
  Start();
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::string chunk(16 << 10, 'z');
    while (!stop && dest_peer_->Write(chunk)) {
    }
  });
  char buf[1024];
  ASSERT_TRUE(client_peer_->ReadFull(buf));
  ResetClose(client_peer_);
  auto r = WaitClosed();
  stop = true;
  server.join();
  // The failed write or read on the client, or the end of stream that follows a reset once
  // its error was taken by the other direction: the client's side either way.
  EXPECT_EQ(r.closed_by, "client");
  EXPECT_TRUE(r.cls == "reset" || r.cls == "other" || r.cls == "") << r.cls << " " << r.error;
  EXPECT_EQ(r.outcome, "ok");  // bytes came back before the reset
  EXPECT_EQ(ReadAll(*dest_peer_, 5s), "") << "the destination was closed too";
}

TEST_P(SpliceTest, UntrackedPairIsSplicedAndClosed) {
  auto [cp, ce] = TcpPair();
  auto [de, dp] = TcpPair();
  // The default linger: the answer may come as late as the scheduler lets it.
  Splice(Own(std::move(ce)), Own(std::move(de)), conntrack::Conn(), 0);
  ASSERT_TRUE(cp->Write("abc"));
  ASSERT_TRUE(cp->CloseWrite());
  EXPECT_EQ(ReadAll(*dp), "abc");
  ASSERT_TRUE(dp->Write("def"));
  dp->Close();
  EXPECT_EQ(ReadAll(*cp), "def");
}

INSTANTIATE_TEST_SUITE_P(KernelAndCopy, SpliceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kernel" : "Copy"; });

// After the client's half-close the answer keeps flowing to a client that reads slowly:
// every read is followed by a step of the clock, so the whole transfer takes far longer than
// the linger time while no gap between two moved bytes comes near it. The client end is a
// kernel socket, a socket copied in user space, or a tunnel stream with its flow control.
TEST(SpliceLingerTest, SlowReaderAfterHalfCloseGetsWholeAnswer) {
  enum class Kind { kKernel, kCopy, kYamux };
  for (Kind kind : {Kind::kKernel, Kind::kCopy, Kind::kYamux}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ConnPtr client_peer, client_end;
    std::unique_ptr<yamux::Session> client_session, server_session;
    if (kind == Kind::kYamux) {
      auto [a, b] = TcpPair();
      auto cs = yamux::Session::Client(std::move(a));
      auto ss = yamux::Session::Server(std::move(b));
      ASSERT_TRUE(cs && ss);
      client_session = std::move(*cs);
      server_session = std::move(*ss);
      auto opened = client_session->Open();
      ASSERT_TRUE(opened);
      ASSERT_TRUE((*opened)->Write("GET"));
      auto accepted = server_session->Accept(base::Context::Background());
      ASSERT_TRUE(accepted);
      client_peer = std::move(*opened);
      client_end = std::move(*accepted);
    } else {
      auto [cp, ce] = TcpPair();
      // Small socket buffers keep the bytes in flight, and so the gaps, small.
      for (base::Conn* c : {cp.get(), ce.get()}) {
        int size = 32 << 10;
        ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(c->Fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      }
      ASSERT_TRUE(cp->Write("GET"));
      client_peer = std::move(cp);
      client_end = kind == Kind::kCopy ? std::make_unique<NoFdConn>(std::move(ce)) : std::move(ce);
    }
    auto [dest_end, dest_peer] = TcpPair();
    base::FakeClock& clock = NewClock();
    Splice(std::move(client_end), std::move(dest_end), conntrack::Conn(), 0, SpliceOptions{300ms, &clock});
    ASSERT_TRUE(client_peer->CloseWrite());
    EXPECT_EQ(ReadAll(*dest_peer), "GET");
    ASSERT_TRUE(clock.AwaitPending(1));

    const std::string answer = Payload(4 << 20);
    std::thread server([&, dp = dest_peer.get()] {
      (void)dp->Write(answer);
      dp->Close();
    });
    std::string got;
    std::vector<char> buf(64 << 10);
    std::size_t since_step = 0;
    client_peer->SetReadDeadline(std::chrono::system_clock::now() + 30s);
    for (;;) {
      auto n = client_peer->Read(buf);
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
      // 25 ms of clock per 64 KiB read: 1.6 s for the whole answer.
      for (since_step += *n; since_step >= buf.size(); since_step -= buf.size()) clock.Advance(25ms);
    }
    server.join();
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
  }
}

// The destination is a TLS stream (no descriptor, so the user-space copy): the client's
// half-close reaches the server as close_notify and end of stream, and the answer that
// follows comes through whole.
TEST(SpliceTlsTest, HalfCloseThroughTlsDestination) {
  auto ca = base::testing::MakeTestCa();
  auto leaf = base::testing::IssueCert(ca, {"127.0.0.1"}, base::testing::CertUse::kServer);
  base::TlsOptions server_opts;
  server_opts.certificate = base::TlsCertificate{leaf.cert_pem, leaf.key_pem};
  auto server_cfg = base::TlsConfig::NewServer(server_opts);
  base::TlsOptions client_opts;
  client_opts.ca_pem = ca.cert_pem;
  auto client_cfg = base::TlsConfig::NewClient(client_opts);
  ASSERT_TRUE(server_cfg && client_cfg);

  auto ln = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  base::CancelOnExit guard(cancel);
  const std::string request = Payload(5000);
  const std::string response = Payload(1 << 20);
  std::string seen;
  std::thread server([&, c = ctx] {
    auto raw = (*ln)->Accept(c);
    if (!raw) return;
    auto tls = base::TlsServer(c, std::move(*raw), *server_cfg);
    if (!tls) return;
    seen = ReadAll(**tls);  // until the client's half-close
    (void)(*tls)->Write(response);
    (*tls)->Close();
  });
  auto dest = base::DialTls(ctx, (*ln)->Addr(), *client_cfg);
  ASSERT_TRUE(dest) << dest.error().Message();
  ASSERT_EQ((*dest)->Fd(), -1);

  auto [client_peer, client_end] = TcpPair();
  auto& hub = TestHub();
  auto tracked = hub.Start(conntrack::kEntryProxy, "tls");
  auto closed = hub.Subscribe(4, [id = tracked.ID()](const conntrack::Event& e) {
    return e.stage == conntrack::kStageClosed && e.record.id == id;
  });
  Splice(std::move(client_end), std::move(*dest), tracked, 0);
  ASSERT_TRUE(client_peer->Write(request));
  ASSERT_TRUE(client_peer->CloseWrite());
  EXPECT_TRUE(ReadAll(*client_peer) == response);
  server.join();
  EXPECT_TRUE(seen == request);
  auto ev = closed->C().Recv(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->record.closed_by, "client");
  EXPECT_EQ(ev->record.error, "");
  EXPECT_EQ(ev->record.bytes_received, static_cast<int64_t>(response.size()));
}

// Real peers: nc -N ends its request with a half-close and waits for the whole answer;
// socat runs cat, which echoes until its input ends.
TEST(SpliceRealPeerTest, NcClientAndSocatEchoServer) {
  if (!testing::HaveProgram("nc") || !testing::HaveProgram("socat")) GTEST_SKIP() << "nc or socat missing";
  auto front = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(front);
  // A free port for socat's listener.
  auto probe = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const auto echo_port = std::to_string((*probe)->Port());
  probe->reset();
  testing::Process echo({"socat", "TCP-LISTEN:" + echo_port + ",bind=127.0.0.1,reuseaddr", "EXEC:cat"});
  ASSERT_TRUE(echo.Started());

  conntrack::Hub& hub = TestHub();
  auto tracked = hub.Start(conntrack::kEntryShim, "nc");
  auto closed = hub.Subscribe(4, [id = tracked.ID()](const conntrack::Event& e) {
    return e.stage == conntrack::kStageClosed && e.record.id == id;
  });
  testing::Process client({"nc", "-N", "127.0.0.1", std::to_string((*front)->Port())});
  ASSERT_TRUE(client.Started());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::CancelOnExit guard(cancel);
  auto accepted = (*front)->Accept(ctx);
  ASSERT_TRUE(accepted);
  base::Result<std::unique_ptr<base::SocketConn>> dest = base::Fail("not dialed");
  for (int i = 0; i < 100 && !dest; ++i) {  // socat may still be starting
    dest = base::DialTcp(ctx, "127.0.0.1:" + echo_port);
    if (!dest) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(dest) << dest.error().Message();
  Splice(std::move(*accepted), std::move(*dest), tracked, 0);

  const std::string payload = Payload(300 << 10);
  std::thread feeder([&] {
    client.WriteStdin(payload);
    client.CloseStdin();
  });
  std::string echoed = client.ReadAll(20s);
  feeder.join();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);
  auto ev = closed->C().Recv(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->record.closed_by, "client");
  EXPECT_EQ(ev->record.bytes_sent, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(ev->record.bytes_received, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(ev->record.error, "");
}

}  // namespace
}  // namespace corvane::daemon::policy
