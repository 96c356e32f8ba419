#include "yamux/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <thread>

#include "base/net.h"
#include "base/testing/threads.h"
#include "yamux/frame.h"
#include "yamux/testing.h"

namespace corvane::yamux {
namespace {

using namespace std::chrono_literals;
using testing::DriveEcho;
using testing::EchoServer;

struct Pair {
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

Pair MakePair(Config cfg = {}, std::optional<Config> server_cfg = std::nullopt) {
  auto sp = base::SocketPair();
  EXPECT_TRUE(sp.has_value());
  auto c = Session::Client(std::move(sp->first), cfg);
  auto s = Session::Server(std::move(sp->second), server_cfg.value_or(cfg));
  EXPECT_TRUE(c.has_value() && s.has_value());
  return {std::move(*c), std::move(*s)};
}

// The other end of a session, spoken frame by frame.
struct RawPeer {
  std::unique_ptr<base::SocketConn> conn;

  void Send(FrameType t, uint16_t flags, uint32_t id, uint32_t len, std::string_view body = {}, uint8_t version = 0) {
    std::string f(kHeaderSize, '\0');
    EncodeHeader(Header{version, t, flags, id, len}, f.data());
    f += body;
    (void)conn->Write(f);  // the session may already have hung up on a bad frame
  }
  // The next frame (payload skipped), bounded by 5 s.
  std::optional<Header> Next() {
    conn->SetReadDeadline(std::chrono::system_clock::now() + 5s);
    char buf[kHeaderSize];
    if (!conn->ReadFull(buf)) return std::nullopt;
    Header h = DecodeHeader(buf);
    if (h.type == FrameType::kData && h.length > 0) {
      std::string body(h.length, '\0');
      if (!conn->ReadFull(body)) return std::nullopt;
    }
    return h;
  }
  // Skips frames until one of the type comes.
  std::optional<Header> NextOf(FrameType t) {
    for (;;) {
      auto h = Next();
      if (!h || h->type == t) return h;
    }
  }
};

std::pair<std::unique_ptr<Session>, RawPeer> SessionWithRawPeer(bool client, Config cfg = {}) {
  auto sp = base::SocketPair();
  EXPECT_TRUE(sp.has_value());
  auto s = client ? Session::Client(std::move(sp->first), cfg) : Session::Server(std::move(sp->first), cfg);
  EXPECT_TRUE(s.has_value());
  return {std::move(*s), RawPeer{std::move(sp->second)}};
}

bool WaitClosed(Session& s, std::chrono::milliseconds limit = 5s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  return s.CloseChan().Recv(ctx).error().SameAs(base::ErrClosed());
}

// Closing a stream queues its FIN for a task of its own to write. When no thread can be made,
// the FIN waits in the queue for the next write instead of the process ending.
int CloseWithoutThreads() {
  auto p = MakePair();
  auto opened = p.client->Open();
  if (!opened || !(*opened)->Write("x")) return 1;
  auto theirs = p.server->Accept(base::Context::Background());
  if (!theirs) return 2;
  char c;
  if (!(*theirs)->ReadFull(std::span<char>(&c, 1))) return 3;
  base::testing::ThreadShortage shortage;
  if (!shortage.Start()) return 4;
  (*opened)->Close();  // its FIN cannot get a writing task
  shortage.Allow();
  if (!p.client->Ping()) return 5;  // a write of our own takes the queued FIN along
  (*theirs)->SetReadDeadline(std::chrono::system_clock::now() + 5s);
  auto end = (*theirs)->Read(std::span<char>(&c, 1));
  return end && *end == 0 ? 0 : 6;
}

TEST(SessionDeathTest, CloseWithoutAThreadKeepsTheFinQueued) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user with a thread limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(CloseWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

TEST(Session, EchoBothDirectionsWithHalfClose) {
  auto p = MakePair();
  EchoServer on_server(*p.server);
  EchoServer on_client(*p.client);
  EXPECT_EQ(DriveEcho(*p.client, 8, 1 << 20), "");
  EXPECT_EQ(DriveEcho(*p.server, 8, 1 << 20), "");
  EXPECT_EQ(on_server.Accepted(), 8);
  EXPECT_EQ(on_client.Accepted(), 8);
  p.client->Close();
  p.server->Close();
}

TEST(Session, StreamIdsFollowTheRole) {
  auto p = MakePair();
  auto a = p.client->Open();
  auto b = p.client->Open();
  auto c = p.server->Open();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->StreamID(), 1u);
  EXPECT_EQ((*b)->StreamID(), 3u);
  EXPECT_EQ((*c)->StreamID(), 2u);
}

TEST(Session, WindowStopsTheSenderUntilTheReaderReads) {
  auto p = MakePair();
  auto out = p.client->Open();
  ASSERT_TRUE(out);
  auto in = p.server->Accept(base::Context::Background());
  ASSERT_TRUE(in);
  const std::string data = testing::Pattern(3, 1 << 20);
  base::Task writer = base::Task::Start([&] { ASSERT_TRUE((*out)->Write(data)); });
  // The sender runs dry at exactly one window, and the receiver buffers no more than that.
  for (int i = 0; i < 500 && (*out)->SendWindow() != 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && (*in)->Buffered() < kInitialStreamWindow; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*out)->SendWindow(), 0u);
  EXPECT_EQ((*in)->Buffered(), kInitialStreamWindow);
  std::string got;
  std::vector<char> buf(32 * 1024);
  while (got.size() < data.size()) {
    auto n = (*in)->Read(buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf.data(), *n);
  }
  writer.Join();
  EXPECT_EQ(got, data);
}

TEST(Session, ReadDeadlineAndHalfCloseSemantics) {
  auto p = MakePair();
  auto out = p.client->Open();
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->Write("hello"));
  auto in = p.server->Accept(base::Context::Background());
  ASSERT_TRUE(in);
  char buf[16];
  auto n = (*in)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "hello");

  (*in)->SetReadDeadline(std::chrono::system_clock::now() + 50ms);
  auto r = (*in)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout()));
  (*in)->SetReadDeadline(std::nullopt);

  // After our half-close the peer reads EOF but can still answer.
  ASSERT_TRUE((*out)->CloseWrite());
  r = (*in)->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  ASSERT_TRUE((*in)->Write("bye"));
  r = (*out)->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string_view(buf, *r), "bye");
  auto w = (*out)->Write("more");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrStreamClosed()));
  (*in)->Close();
  r = (*out)->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  (*out)->Close();
  for (int i = 0; i < 200 && (p.client->NumStreams() || p.server->NumStreams()); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(p.client->NumStreams(), 0u);
  EXPECT_EQ(p.server->NumStreams(), 0u);
}

TEST(Session, GoAwayRefusesNewStreamsButKeepsOpenOnes) {
  auto p = MakePair();
  auto before = p.client->Open();
  ASSERT_TRUE(before);
  auto in = p.server->Accept(base::Context::Background());
  ASSERT_TRUE(in);
  ASSERT_TRUE(p.server->GoAway());
  base::Status refused = base::Ok();
  for (int i = 0; i < 200; ++i) {
    auto s = p.client->Open();
    if (!s) {
      refused = base::Fail(s.error());
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrRemoteGoAway()));
  ASSERT_TRUE((*before)->Write("still"));
  char buf[8];
  auto n = (*in)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "still");
  // The side that sent the go-away may still open streams of its own.
  EXPECT_TRUE(p.server->Open());
}

TEST(Session, FullBacklogResetsTheStream) {
  Config small;
  small.accept_backlog = 2;
  auto p = MakePair(Config{}, small);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = p.client->Open();
    ASSERT_TRUE(s);
    streams.push_back(std::move(*s));
  }
  char buf[4];
  streams[2]->SetReadDeadline(std::chrono::system_clock::now() + 5s);
  auto r = streams[2]->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionReset()));
}

TEST(Session, PingAndCloseEndEverything) {
  auto p = MakePair();
  auto rtt = p.client->Ping();
  ASSERT_TRUE(rtt) << rtt.error().Message();
  ASSERT_TRUE(p.server->Ping());
  auto s = p.client->Open();
  ASSERT_TRUE(s);
  p.server->Close();
  EXPECT_TRUE(WaitClosed(*p.client));
  EXPECT_TRUE(p.client->IsClosed());
  char buf[4];
  auto r = (*s)->Read(buf);
  EXPECT_FALSE(r);
  auto o = p.client->Open();
  ASSERT_FALSE(o);
  EXPECT_TRUE(base::Is(o.error(), ErrSessionShutdown()));
  auto a = p.client->Accept(base::Context::Background());
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), ErrSessionShutdown()));
  ASSERT_TRUE(p.server->Err().has_value());
  EXPECT_TRUE(base::Is(*p.server->Err(), ErrSessionShutdown()));
}

TEST(Session, ProtocolErrorsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    const base::Error& want;
  };
  const std::string big(kInitialStreamWindow + 1, 'x');
  const Case cases[] = {
      {"bad version", [](RawPeer& r) { r.Send(FrameType::kPing, kFlagSyn, 0, 1, {}, 1); }, ErrInvalidVersion()},
      {"bad type", [](RawPeer& r) { r.Send(static_cast<FrameType>(7), 0, 0, 0); }, ErrInvalidMsgType()},
      {"window exceeded",
       [&](RawPeer& r) { r.Send(FrameType::kData, kFlagSyn, 2, static_cast<uint32_t>(big.size()), big); },
       ErrRecvWindowExceeded()},
      {"duplicate stream",
       [](RawPeer& r) {
         r.Send(FrameType::kWindowUpdate, kFlagSyn, 2, 0);
         r.Send(FrameType::kWindowUpdate, kFlagSyn, 2, 0);
       },
       ErrDuplicateStream()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, raw] = SessionWithRawPeer(true);
    c.send(raw);
    auto h = raw.NextOf(FrameType::kGoAway);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->length, kGoAwayProtocolError);
    ASSERT_TRUE(WaitClosed(*s));
    ASSERT_TRUE(s->Err());
    EXPECT_TRUE(base::Is(*s->Err(), c.want)) << s->Err()->Message();
  }
}

// The send window is 32 bits wide: grants that add up past its end leave it full instead of
// wrapping to a small number, which would stall the writer although the peer granted.
TEST(Session, GrantsPastTheEndOfTheWindowSaturate) {
  struct Case {
    const char* name;
    std::size_t sent_first;
    std::vector<uint32_t> grants;
  };
  const Case cases[] = {
      {"whole range at once", 0, {0xffffffffu}},
      {"two halves", 0, {0x80000000u, 0x80000000u}},
      {"exhausted, then past the end", kInitialStreamWindow, {0xffffffffu, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, raw] = SessionWithRawPeer(true);
    auto opened = s->Open();
    ASSERT_TRUE(opened);
    std::unique_ptr<Stream> st = std::move(*opened);
    auto syn = raw.Next();
    ASSERT_TRUE(syn);
    raw.Send(FrameType::kWindowUpdate, kFlagAck, st->StreamID(), 0);
    if (c.sent_first > 0) {
      const std::string data(c.sent_first, 'd');
      base::Task writer = base::Task::Start([&] { EXPECT_TRUE(st->Write(data)); });
      std::size_t got = 0;
      while (got < c.sent_first) {
        auto h = raw.NextOf(FrameType::kData);
        ASSERT_TRUE(h);
        got += h->length;
      }
      writer.Join();
      ASSERT_EQ(st->SendWindow(), 0u);
    }
    for (uint32_t g : c.grants) raw.Send(FrameType::kWindowUpdate, 0, st->StreamID(), g);
    // The answer to a ping comes after every frame before it was handled.
    raw.Send(FrameType::kPing, kFlagSyn, 0, 77);
    for (;;) {
      auto h = raw.NextOf(FrameType::kPing);
      ASSERT_TRUE(h);
      if (h->flags == kFlagAck && h->length == 77) break;
    }
    EXPECT_EQ(st->SendWindow(), 0xffffffffu);
  }
}

// A peer that keeps sending frames that need an answer (pings, streams past the backlog) but
// reads nothing holds our answers in memory: past a bound the session gives up on it rather
// than queueing without end.
TEST(Session, PeerThatAsksButNeverReadsEndsTheSession) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&, uint32_t)> send;
  };
  const Case cases[] = {
      {"pings", [](RawPeer& r, uint32_t i) { r.Send(FrameType::kPing, kFlagSyn, 0, i); }},
      {"streams past the backlog",
       [](RawPeer& r, uint32_t i) { r.Send(FrameType::kWindowUpdate, kFlagSyn, 2 * (i + 1), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.accept_backlog = 1;
    cfg.enable_keep_alive = false;
    auto sp = base::SocketPair();
    ASSERT_TRUE(sp);
    // A small socket buffer, so what the connection holds is far below what the peer asks.
    const int small = 16 * 1024;
    ASSERT_EQ(::setsockopt(sp->first->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto started = Session::Client(std::move(sp->first), cfg);
    ASSERT_TRUE(started);
    std::unique_ptr<Session> s = std::move(*started);
    RawPeer raw{std::move(sp->second)};
    for (uint32_t i = 0; i < 100000 && !s->IsClosed(); ++i) c.send(raw, i);
    ASSERT_TRUE(WaitClosed(*s));
    ASSERT_TRUE(s->Err());
    EXPECT_TRUE(base::Is(*s->Err(), ErrConnectionWriteTimeout())) << s->Err()->Message();
  }
}

// A peer that stops reading holds our writers for the write time-out at most, not until the
// keep-alive notices (or for ever without one): the session ends and every writer returns.
TEST(Session, PeerThatStopsReadingEndsTheSessionAtTheWriteTimeout) {
  Config cfg;
  cfg.enable_keep_alive = false;
  cfg.connection_write_timeout = 100ms;
  auto sp = base::SocketPair();
  ASSERT_TRUE(sp);
  const int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(sp->first->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(sp->second->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto started = Session::Client(std::move(sp->first), cfg);
  ASSERT_TRUE(started);
  std::unique_ptr<Session> s = std::move(*started);
  RawPeer raw{std::move(sp->second)};  // never reads
  auto stream = s->Open();
  ASSERT_TRUE(stream);
  base::Status wrote = base::Ok();
  std::thread writer([&] { wrote = (*stream)->Write(std::string(kInitialStreamWindow, 'x')); });
  const bool closed = WaitClosed(*s);
  s->Close();  // lets a writer still stuck go, so the test ends either way
  writer.join();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(base::Is(*s->Err(), ErrConnectionWriteTimeout())) << s->Err()->Message();
  EXPECT_FALSE(wrote.has_value());
}

TEST(Session, PeerGoAwayWithErrorCodeEndsTheSession) {
  auto [s, raw] = SessionWithRawPeer(false);
  raw.Send(FrameType::kGoAway, 0, 0, kGoAwayInternalError);
  ASSERT_TRUE(WaitClosed(*s));
  EXPECT_TRUE(base::Is(*s->Err(), ErrInternalGoAway()));
}

TEST(Session, SilentPeerFailsKeepAlive) {
  Config cfg;
  cfg.keep_alive_interval = 20ms;
  cfg.connection_write_timeout = 50ms;
  auto [s, raw] = SessionWithRawPeer(true, cfg);
  auto h = raw.NextOf(FrameType::kPing);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, kFlagSyn);
  ASSERT_TRUE(WaitClosed(*s));
  EXPECT_TRUE(base::Is(*s->Err(), ErrKeepAliveTimeout()));
}

TEST(Session, UnacknowledgedOpenEndsTheSession) {
  Config cfg;
  cfg.stream_open_timeout = 50ms;
  auto [s, raw] = SessionWithRawPeer(true, cfg);
  auto st = s->Open();
  ASSERT_TRUE(st);
  auto h = raw.Next();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, kFlagSyn);
  EXPECT_EQ(h->stream_id, 1u);
  ASSERT_TRUE(WaitClosed(*s));
  EXPECT_TRUE(base::Is(*s->Err(), ErrStreamOpenTimeout()));
}

TEST(Session, ClosedStreamIsResetWhenThePeerNeverFinishes) {
  Config cfg;
  cfg.stream_close_timeout = 50ms;
  auto [s, raw] = SessionWithRawPeer(false, cfg);
  raw.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  auto st = s->Accept(base::Context::Background());
  ASSERT_TRUE(st);
  (*st)->Close();
  std::vector<uint16_t> flags;
  for (int i = 0; i < 3; ++i) {
    auto h = raw.Next();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->stream_id, 1u);
    flags.push_back(h->flags);
  }
  EXPECT_EQ(flags, (std::vector<uint16_t>{kFlagAck, kFlagFin, kFlagRst}));
  for (int i = 0; i < 200 && s->NumStreams() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s->NumStreams(), 0u);
}

TEST(Session, DataAfterLocalCloseIsDroppedAndWindowGranted) {
  auto [s, raw] = SessionWithRawPeer(false);
  raw.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  auto st = s->Accept(base::Context::Background());
  ASSERT_TRUE(st);
  (*st)->Close();
  ASSERT_TRUE(raw.Next());  // ACK
  ASSERT_TRUE(raw.Next());  // FIN
  const std::string chunk(1000, 'y');
  raw.Send(FrameType::kData, 0, 1, static_cast<uint32_t>(chunk.size()), chunk);
  auto h = raw.Next();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, FrameType::kWindowUpdate);
  EXPECT_EQ(h->flags, 0);
  EXPECT_EQ(h->length, 1000u);
}

}  // namespace
}  // namespace corvane::yamux

namespace corvane::yamux {
namespace {

// A writer stuck on a full connection (the peer reads nothing) holds a data frame in flight;
// closing its stream from another task must return at once, and the FIN must still follow
// the data on the wire.
TEST(Session, CloseDuringAStuckWriteReturnsAndFinFollowsTheData) {
  auto sp = base::SocketPair();
  ASSERT_TRUE(sp.has_value());
  int small = 4096;
  ::setsockopt(sp->first->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(sp->second->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Config cfg;
  cfg.enable_keep_alive = false;
  auto s = Session::Client(std::move(sp->first), cfg);
  ASSERT_TRUE(s.has_value());
  RawPeer raw{std::move(sp->second)};
  auto opened = (*s)->Open();
  ASSERT_TRUE(opened);
  std::shared_ptr<Stream> st(std::move(*opened));
  auto syn = raw.Next();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->flags, kFlagSyn);

  const std::string data(kInitialStreamWindow, 'd');
  base::Task writer = base::Task::Start([&] { (void)st->Write(data); });
  // The frame's header arrived: the writer is inside its write, which cannot finish while
  // nobody reads the rest.
  char hdr[kHeaderSize];
  raw.conn->SetReadDeadline(std::chrono::system_clock::now() + 5s);
  ASSERT_TRUE(raw.conn->ReadFull(hdr));
  Header h = DecodeHeader(hdr);
  ASSERT_EQ(h.type, FrameType::kData);
  ASSERT_EQ(h.length, data.size());

  st->Close();  // must not wait for the writer

  std::string payload(h.length, '\0');
  ASSERT_TRUE(raw.conn->ReadFull(payload));
  EXPECT_TRUE(payload == data);
  auto fin = raw.Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->type, FrameType::kWindowUpdate);
  EXPECT_EQ(fin->flags, kFlagFin);
  writer.Join();
}

}  // namespace
}  // namespace corvane::yamux
