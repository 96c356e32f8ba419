/*
 * Exercises the socket layer end to end over loopback TCP, Unix sockets and socket pairs. It
 * covers half-close and end-of-stream errors, cancellation and deadlines waking blocked reads,
 * dial error messages and port validation, host:port splitting, peer credentials, large and
 * vectored writes, and running out of descriptors. Most tests build both ends in one process: an
 * Accept runs in a Task while the calling thread dials, and the Task is joined before the server
 * end is used. The descriptor test runs in a child process, so exhausting descriptors there cannot
 * disturb the other tests.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <sys/socket.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/syserror.h"
#include "base/task.h"
#include "base/context.h"
#include "base/testing/descriptors.h"
#include "base/testing/memconn.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// Keeps the listener alive next to both ends so its Addr() can still be compared with the client's
// remote address.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<SocketConn> client, server;
};

Pair TcpPair() {
  Pair p;
  p.listener = std::move(ListenTcp("127.0.0.1:0").value());
  // Accept has to run at the same time as the dial below. The lambda writes p.server by reference,
  // so the Join before returning is what makes the server end present in the result.
  Task t = Task::Start([&] { p.server = std::move(p.listener->Accept(Context::Background()).value()); });
  p.client = std::move(DialTcp(Context::Background(), p.listener->Addr()).value());
  t.Join();
  return p;
}

TEST(NetTest, TcpEchoAndHalfClose) {
  Pair p = TcpPair();
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  ASSERT_TRUE(p.client->Write("hello").has_value());
  ASSERT_TRUE(p.client->CloseWrite().has_value());
  char buf[16];
  ASSERT_TRUE(p.server->ReadFull(std::span(buf, 5)).has_value());
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  // Once the five bytes are consumed, the client's CloseWrite shows up as a read of 0, not as an
  // error.
  EXPECT_EQ(p.server->Read(buf).value(), 0u) << "peer half-closed";
  // The other direction still works after the half-close.
  ASSERT_TRUE(p.server->Write("back").has_value());
  ASSERT_TRUE(p.client->ReadFull(std::span(buf, 4)).has_value());
  EXPECT_EQ(std::string_view(buf, 4), "back");
  p.server->Close();
  // With the server closed and no byte pending, ReadFull reports ErrEof rather than
  // ErrUnexpectedEof, because not one of the four bytes arrived.
  auto eof = p.client->ReadFull(std::span(buf, 4));
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(Is(eof.error(), ErrEof()));
}

TEST(NetTest, CancelWakesBlockedReadAndDeadlineTimesOut) {
  Pair p = TcpPair();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The guard closes the server end when ctx is cancelled. The client never writes, so the cancel
  // from the other task is the only thing that can end the Read below, and that is why the error
  // is ErrNetClosed.
  CloseOnDone guard(ctx, *p.server);
  Task canceller = Task::Start([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  char buf[4];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNetClosed()));

  Pair q = TcpPair();
  auto start = std::chrono::steady_clock::now();
  q.client->SetReadDeadline(std::chrono::system_clock::now() + 30ms);
  auto t = q.client->Read(buf);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(Is(t.error(), ErrTimeout()));
  // The deadline is set on system_clock while elapsed time is measured on steady_clock, so one
  // millisecond of slack is allowed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
}

TEST(NetTest, DeadlineMovedWhileBlocked) {
  Pair p = TcpPair();
  Task mover = Task::Start([&] {
    std::this_thread::sleep_for(20ms);
    // Moves the deadline from none to the present while Read is already blocked. The blocked Read
    // must see the moved, already passed deadline and fail with ErrTimeout instead of waiting for
    // data that never comes.
    p.client->SetReadDeadline(std::chrono::system_clock::now());
  });
  char buf[4];
  auto r = p.client->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout()));
}

TEST(NetTest, DialErrors) {
  auto l = ListenTcp("127.0.0.1:0").value();
  std::string addr = l->Addr();
  l.reset();  // nothing listens there now
  auto r = DialTcp(Context::Background(), addr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrnoOf(r.error()), ECONNREFUSED);
  // The message follows the form "dial tcp <addr>: connect: <reason>", and the errno stays
  // reachable through ErrnoOf.
  EXPECT_EQ(r.error().Message(), fmt::format("dial tcp {}: connect: connection refused", addr));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(DialTcp(ctx, addr).has_value());
  EXPECT_FALSE(DialTcp(Context::Background(), "no-port").has_value());
  // The .invalid top-level name does not resolve, so this takes the lookup failure path that
  // carries DnsError. The refused dial is checked not to carry it, so the marker belongs to
  // lookups alone.
  auto dns = DialTcp(Context::Background(), "name.invalid:80");
  ASSERT_FALSE(dns.has_value());
  EXPECT_TRUE(IsDnsError(dns.error())) << dns.error().Message();
  EXPECT_TRUE(dns.error().Message().starts_with("dial tcp name.invalid:80: lookup name.invalid: "));
  EXPECT_FALSE(IsDnsError(r.error()));
}

// A port beyond 16 bits must not wrap around onto another port: the resolver's own parse
// truncates it, so "host:65616" would reach port 80.
TEST(NetTest, PortsOutOfRangeAreRefusedNotWrapped) {
  auto l = ListenTcp("127.0.0.1:0").value();
  // Each candidate equals the listener's port modulo 2^16. For port 40000: 105536 wraps at 16
  // bits, 4295007296 wraps at 32 bits as well, and "-25536" wraps to it when read as unsigned.
  // "-1" and the 23-digit number overflow any integer type.
  const uint64_t port = l->Port();
  const std::string wrapped16 = std::to_string(port + 65536);
  const std::string wrapped32 = std::to_string(port + (uint64_t{1} << 32));
  for (const std::string& p : {wrapped16, wrapped32, std::string("-1"), std::string("99999999999999999999999"),
                               std::string("-") + std::to_string(65536 - port)}) {
    SCOPED_TRACE(p);
    auto c = DialTcp(Context::Background(), "127.0.0.1:" + p);
    // The streamed message runs only when the assertion fails, which is exactly when c holds a
    // connection, so dereferencing it there is valid.
    ASSERT_FALSE(c.has_value()) << "connected to " << (*c)->RemoteAddr();
    EXPECT_EQ(c.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: invalid port", p));
    auto bound = ListenTcp("127.0.0.1:" + p);
    ASSERT_FALSE(bound.has_value()) << "listening on " << (*bound)->Addr();
    EXPECT_EQ(bound.error().Message(), fmt::format("listen tcp 127.0.0.1:{}: invalid port", p));
  }
  // The whole range still works, and a service name is still looked up.
  EXPECT_TRUE(DialTcp(Context::Background(), "127.0.0.1:" + std::to_string(port)).has_value());
  // A leading '+' and a leading zero still name the same decimal port, so the range check is no
  // stricter than ordinary numeric parsing.
  EXPECT_TRUE(DialTcp(Context::Background(), "127.0.0.1:+" + std::to_string(port)).has_value());
  EXPECT_TRUE(DialTcp(Context::Background(), "127.0.0.1:0" + std::to_string(port)).has_value());
  // A non-numeric port is treated as a service name and goes to the resolver, whose failure
  // mentions "lookup" rather than "invalid port".
  auto by_name = DialTcp(Context::Background(), "127.0.0.1:no-such-service");
  ASSERT_FALSE(by_name.has_value());
  EXPECT_NE(by_name.error().Message().find("lookup"), std::string::npos) << by_name.error().Message();
}

TEST(NetTest, HostPortTable) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", true},
      {"[::1]:443", "::1", "443", true},
      {"example.com:", "example.com", "", true},
      {":8081", "", "8081", true},
      {"::1:443", "", "", false},
      {"example.com", "", "", false},
      {"[::1]443", "", "", false},
  };
  // For each accepted case, joining the split parts must rebuild the input exactly, so
  // JoinHostPort has to restore the brackets around "::1". An unbracketed host with several
  // colons, a missing colon and a missing colon after ']' are all refused.
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    }
  }
}

TEST(NetTest, UnixListenerAcceptCloseAndPeerCredentials) {
  // mkdtemp replaces the X's with a fresh directory, so the socket path inside it does not exist
  // yet, as ListenUnix requires.
  char dir[] = "/tmp/corvane-net-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/s.sock";
  auto l = ListenUnix(path).value();
  std::unique_ptr<SocketConn> server;
  Task t = Task::Start([&] { server = std::move(l->Accept(Context::Background()).value()); });
  auto client = DialUnix(Context::Background(), path).value();
  t.Join();
  // Both ends live in this process, so the kernel reports this process's own pid and uid as the
  // peer's.
  auto cred = GetPeerCredentials(server->Fd()).value();
  EXPECT_EQ(cred.uid, ::getuid());
  EXPECT_EQ(cred.pid, ::getpid());
  // Close wakes a blocked Accept.
  Task closer = Task::Start([&] {
    std::this_thread::sleep_for(10ms);
    l->Close();
  });
  // No connection is pending and the context never ends, so only the Close from the closer task
  // can end this Accept.
  auto r = l->Accept(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNetClosed()));
  closer.Join();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(NetTest, LargeWriteWhileReaderIsSlow) {
  auto [a, b] = SocketPair().value();
  std::string big(8 << 20, 'x');
  // Every 4096th byte gets a letter that cycles with the block index: byte 4096 is 'b', and byte
  // 106496 (block 26) is 'a' again. A lost, repeated or reordered block therefore changes the
  // content.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  // The write is far larger than the socket buffers, so it blocks until this thread reads. The
  // CloseWrite afterwards is what lets the read loop see 0 and stop.
  Task writer = Task::Start([&, c = a.get()] { ASSERT_TRUE(c->Write(big).has_value()); c->CloseWrite(); });
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = b->Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, big);
}

// Many parts, empty ones among them and some larger than the socket's buffers, arrive as
// their concatenation however the kernel splits the writes.
TEST(NetTest, WriteVSendsThePartsInOrder) {
  auto [a, b] = SocketPair().value();
  // A small send buffer makes the kernel take each vectored write only in part, so WriteV has to
  // continue from the middle of a part.
  int small = 4096;
  ::setsockopt(a->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<std::string> owned;
  for (int i = 0; i < 200; ++i) {
    // Every seventh index is empty, other multiples of 13 are over 100000 bytes, and the rest are
    // i*37 mod 500 bytes. For example, i=0 and i=14 are empty, i=13 gives 100013 bytes of 'n', and
    // i=2 gives 74 bytes of 'c'.
    std::size_t n = i % 7 == 0 ? 0 : (i % 13 == 0 ? 100000 + i : static_cast<std::size_t>(i * 37 % 500));
    owned.emplace_back(n, static_cast<char>('a' + i % 26));
  }
  // The views point into owned, which lives until after the writer task is joined below.
  std::vector<std::string_view> parts(owned.begin(), owned.end());
  std::string want;
  for (auto& p : owned) want += p;
  Task writer = Task::Start([&, a = a.get()] {
    ASSERT_TRUE(a->WriteV(parts).has_value());
    ASSERT_TRUE(a->CloseWrite().has_value());
  });
  std::string got;
  char buf[8192];
  // A ten-second read deadline turns a stalled writer into a failed read instead of a hung test.
  b->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  for (;;) {
    auto n = b->Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.Join();
  EXPECT_EQ(got.size(), want.size());
  // EXPECT_TRUE keeps a mismatch from printing both large strings; the size check above gives the
  // readable part of the failure.
  EXPECT_TRUE(got == want);
}

// A stream without a vectored write of its own gets the joined bytes from Write: small parts
// gathered into one call, large ones passed on as they are.
TEST(NetTest, WriteVGathersSmallPartsForOtherStreams) {
  testing::MemConn r;
  const std::string big(100000, 'x');
  std::vector<std::string_view> parts{"hdr1", "body1", "hdr2", big, "hdr3", ""};
  ASSERT_TRUE(r.WriteV(parts).has_value());
  // MemConn records each Write call separately, so this list shows the grouping: the three small
  // leading parts in one Write, the large part alone, then "hdr3", and no call at all for the
  // empty part.
  EXPECT_EQ(r.writes, (std::vector<std::string>{"hdr1body1hdr2", big, "hdr3"}));
}


// Out of descriptors, a dial that must wait and has no descriptor left for its context is
// refused with an error; the process goes on and, with descriptors back, dials again. Runs in
// a child, which exits with 0 when all went as it should.
int DialWithoutDescriptors() {
  // A listener whose queue is full: a dial to it waits for its handshake.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 takes a free loopback port, which getsockname reads back. A backlog of 0 with nobody
  // accepting lets the dials below fill the queue.
  if (::bind(full, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(full, 0) != 0 ||
      ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Each failing step returns its own exit code, and 0 is the only pass.
    return 2;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Dials that do connect are kept open so their queue slots stay taken; each waits at most 200ms.
  std::vector<std::unique_ptr<SocketConn>> queued;
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    if (auto c = DialTcp(ctx, addr)) queued.push_back(std::move(*c));
    cancel();
  }
  {
    // The same path once while descriptors are left: a sanitizer's first check of an
    // object's type needs a pipe.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    // With the queue full, this dial should time out; connecting instead means the setup did not
    // make dials wait.
    if (DialTcp(ctx, addr)) return 3;
    cancel();
    Result<int> warm = Fail(Wrap(SysError("unable to create eventfd", EMFILE), "dial"));
    if (warm) return 3;
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    // The dial's socket takes the last descriptor, so the wait's eventfd cannot be created, and
    // the expected failure message names exactly that.
    testing::DescriptorShortage shortage(1);  // one left, for the dial's socket
    if (!shortage.Active()) return 4;
    auto refused = DialTcp(ctx, addr);
    // Descriptors come back right after the dial and before cancel, so nothing that follows runs
    // short.
    shortage.Release();
    cancel();
    if (refused) return 5;
    if (refused.error().Message().find("unable to create eventfd") == std::string::npos) {
      std::fprintf(stderr, "%s\n", refused.error().Message().c_str());
      return 6;
    }
  }
  // A fresh listener, not the full one, shows that the process dials successfully again once
  // descriptors are back.
  auto ln = ListenTcp("127.0.0.1:0");
  if (!ln) return 7;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto again = DialTcp(ctx, (*ln)->Addr());
  cancel();
  return again ? 0 : 8;
}

TEST(NetDeathTest, OutOfDescriptorsAWaitIsRefusedNotTheProcessEnded) {
  // The threadsafe style starts the death test in a freshly launched process instead of forking
  // this threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child with the function's code without running destructors or atexit handlers.
  EXPECT_EXIT(std::_Exit(DialWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::base
