// The DNS proxy on loopback: the "original destination" comes from a fixed lookup that names a
// scripted resolver, so these tests need neither root nor the steering. The netns tests run
// the real thing against dig, kdig, dnspython and dnsmasq.
#include "extension/dnsproxy/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "extension/dns/message.h"
#include "extension/dnsproxy/testutil.h"

namespace corvane::extension::dnsproxy {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using testing::AnswerTo;
using testing::FakeSteering;
using testing::Framed;
using testing::Query;
using testing::ReadN;

// Two distinct four-byte address values that the scripted resolvers put in answers, so a test can
// tell which records the proxy recorded and in what order.
const std::string kAddr1("\x0A\x01\x02\x03", 4);
const std::string kAddr2("\x0A\x01\x02\x04", 4);

origdst::Endpoint Loopback(uint16_t port) { return {*base::ParseIp("127.0.0.1"), port}; }

// Stands in for the kernel's connection tracking: while redirected is true, every flow reports the
// scripted resolver as its original destination; otherwise each flow reports the proxy's own local
// address, which is what an unredirected flow looks like.
class FixedLookup : public origdst::Lookup {
 public:
  explicit FixedLookup(origdst::Endpoint to) : to_(to) {}
  base::Result<origdst::Endpoint> Datagram(const origdst::Endpoint& local, const origdst::Endpoint&) override {
    // When not redirected, the query's own local endpoint is returned, so the proxy sees itself as
    // the destination; DropsQueriesThatWereNotRedirected expects it to drop such a query.
    return redirected ? to_ : local;
  }
  base::Result<origdst::Endpoint> Stream(int fd) override {
    // For TCP the fallback is the accepted socket's local address, which is the proxy's own
    // listener.
    if (!redirected) return origdst::LocalOf(fd);
    return to_;
  }
  // Atomic because tests flip it while the proxy's tasks may be calling Datagram or Stream.
  std::atomic<bool> redirected{true};

 private:
  origdst::Endpoint to_;
};

// A resolver on loopback whose answers a test scripts: for each query, the datagrams to send
// back (none for silence).
class ScriptedUdpResolver {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& query)>;
  explicit ScriptedUdpResolver(Script script) : script_(std::move(script)) {
    // Bound to loopback port 0, so the kernel picks a free port, which port_ then reads back for
    // Start.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = origdst::ToSockaddr(Loopback(0), ss);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    port_ = origdst::LocalOf(fd_)->port;
    task_ = base::Task::Start([this] {
      char buf[65536];
      for (;;) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // The destructor's shutdown wakes this blocking recvfrom; checking stop_ ends the loop
        // even if the wake-up returns a length of zero rather than an error.
        if (n < 0 || stop_) return;
        std::string q(buf, static_cast<std::size_t>(n));
        // Every datagram the proxy forwards is published here, so tests can compare it, after its
        // first two id bytes, with what the client sent.
        queries.TrySend(q);
        if (auto ep = origdst::FromSockaddr(reinterpret_cast<sockaddr*>(&from), flen)) {
          std::lock_guard lock(mu_);
          ports_.insert(ep->port);
        }
        // The script runs once per query, and each datagram it returns is sent back to the query's
        // source socket in order; an empty vector makes the resolver silent.
        for (const auto& d : script_(q)) {
          ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
        // The source is stored after the replies, so SendToLast targets the proxy's upstream
        // socket that carried the most recent query.
        std::lock_guard lock(mu_);
        last_from_ = from;
        last_len_ = flen;
      }
    });
  }
  // The order matters: stop_ is set before the wake-up, and the descriptor is closed only after
  // the task has joined, so the loop never reads from a closed descriptor.
  ~ScriptedUdpResolver() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    task_.Join();
    ::close(fd_);
  }
  // Sends a datagram to the socket the last query came from.
  void SendToLast(const std::string& d) {
    std::lock_guard lock(mu_);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&last_from_), last_len_);
  }
  uint16_t port() const { return port_; }
  // The source ports queries came from.
  std::set<uint16_t> SourcePorts() {
    std::lock_guard lock(mu_);
    return ports_;
  }
  base::Chan<std::string> queries{64};

 private:
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  sockaddr_storage last_from_{};
  socklen_t last_len_ = 0;
  std::set<uint16_t> ports_;
  base::Task task_;
};

// Answers every A query with kAddr1 (TTL 300) and kAddr2 (TTL 60).
std::vector<std::string> AnswerA(const std::string& q) { return {AnswerTo(q, {{kAddr1, 300}, {kAddr2, 60}})}; }

// The socket is connected to the proxy's port, so the client only receives datagrams from that
// address and port.
class UdpClient {
 public:
  explicit UdpClient(uint16_t proxy_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = origdst::ToSockaddr(Loopback(proxy_port), ss);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~UdpClient() { ::close(fd_); }
  void Send(const std::string& d) { ::send(fd_, d.data(), d.size(), 0); }
  // The next datagram, or "" after 10 s (a safety bound).
  std::string Recv() {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 10 s; on a timeout or a failed read the result is the empty string, which
    // tests compare against expected answers.
    if (::poll(&p, 1, 10000) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_;
};

class DNSProxyTest : public ::testing::Test {
 protected:
  // Builds a proxy on a fresh loopback port whose fixed lookup names resolver_port as every flow's
  // original destination; clock is null for the system clock or &clock_ for tests that step
  // timeouts by hand.
  void Start(uint16_t resolver_port, base::Clock* clock = nullptr, std::size_t max_queries = 1024) {
    auto sockets = OpenSockets({"127.0.0.1"}, 0);
    ASSERT_TRUE(sockets.has_value()) << sockets.error().Message();
    port_ = sockets->port;
    lookup_ = std::make_shared<FixedLookup>(Loopback(resolver_port));
    DNSProxyProvider::Options o;
    o.sockets = *sockets;
    o.managed_hosts = &steering_;
    o.direct_addresses = &steering_;
    o.lookup = lookup_;
    o.clock = clock;
    o.max_upstream_queries = max_queries;
    // Every log line goes into logs_, which SawLog scans; TrySend is used so the proxy's logging
    // never has to wait on the test.
    o.log = [this](LogLevel, std::string_view m) { logs_.TrySend(std::string(m)); };
    auto p = DNSProxyProvider::New(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proxy_ = std::move(*p);
  }

  // Waits for a log line containing `needle`; lines before it are passed over.
  bool SawLog(std::string_view needle) {
    for (;;) {
      // Each line gets its own 10 s deadline, so a search can take longer than 10 s in total while
      // lines keep arriving.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      base::CancelOnExit guard(cancel);
      auto line = logs_.Recv(ctx);
      if (!line) return false;
      if (line->find(needle) != std::string::npos) return true;
    }
  }

  // Waits up to 10 s for the next answer the proxy hands to the cache, returning an empty record
  // on timeout.
  FakeSteering::Recorded Recorded() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::CancelOnExit guard(cancel);
    auto r = steering_.recorded.Recv(ctx);
    return r ? *r : FakeSteering::Recorded{};
  }

  FakeSteering steering_;
  base::FakeClock clock_;  // outlives the proxy, which schedules on it
  std::shared_ptr<FixedLookup> lookup_;
  base::Chan<std::string> logs_{256};
  uint16_t port_ = 0;
  std::unique_ptr<DNSProxyProvider> proxy_;
};


// Checks that the canary and managed HTTPS records are answered locally only once a pattern
// exists, that name matching ignores case and a trailing dot, and that everything else is still
// forwarded.
TEST_F(DNSProxyTest, AnswersCanaryAndManagedHTTPSItselfOnlyWithManagedPatterns) {
  ScriptedUdpResolver resolver(AnswerA);
  Start(resolver.port());
  UdpClient client(port_);

  // No managed pattern yet: the canary goes to the resolver like any other name.
  const std::string canary = Query(1, "Use-Application-DNS.net", dns::kTypeA);
  client.Send(canary);
  EXPECT_EQ(client.Recv(), AnswerTo(canary, {{kAddr1, 300}, {kAddr2, 60}}));
  // The first two bytes are skipped because the proxy forwards under an id of its own.
  EXPECT_EQ(resolver.queries.TryRecv()->substr(2), canary.substr(2));  // under an id of the proxy's
  // Waits until the forwarded answer has been recorded, so that path has finished before the
  // patterns change.
  Recorded();

  steering_.SetManaged({"*.example.com"});
  struct Case {
    std::string query;
    uint8_t rcode;
  };
  // The canary is expected to get rcode 3 (NXDOMAIN) and the managed HTTPS query rcode 0 (NODATA).
  for (const auto& c : std::vector<Case>{{Query(2, "USE-APPLICATION-DNS.NET.", dns::kTypeA), 3},
                                          {Query(3, "chat.example.com", dns::kTypeHTTPS), 0}}) {
    client.Send(c.query);
    auto answer = client.Recv();
    // The same length as the query means the local answer adds no records; it only rewrites the
    // header flags.
    ASSERT_EQ(answer.size(), c.query.size());
    EXPECT_EQ(static_cast<uint8_t>(answer[2]), 0x81);
    EXPECT_EQ(static_cast<uint8_t>(answer[3]), 0x80 | c.rcode);
    EXPECT_EQ(answer.substr(4, 8), std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(answer.substr(12), c.query.substr(12));
  }
  EXPECT_TRUE(SawLog("answering NODATA for the HTTPS record of chat.example.com"));
  // Local answers must never reach the resolver, so its queue must still be empty.
  EXPECT_FALSE(resolver.queries.TryRecv().has_value()) << "a local answer reached the resolver";

  // SVCB and A of the managed host, and HTTPS of another host, are forwarded.
  for (const auto& q : {Query(4, "chat.example.com", dns::kTypeSVCB), Query(5, "chat.example.com", dns::kTypeA),
                        Query(6, "other.test", dns::kTypeHTTPS)}) {
    client.Send(q);
    EXPECT_EQ(client.Recv(), AnswerTo(q, {{kAddr1, 300}, {kAddr2, 60}}));
    EXPECT_EQ(resolver.queries.TryRecv()->substr(2), q.substr(2));
  }
}

// The recorded name is lowercased, and the TTL is the smaller of the two records: min(300, 60) =
// 60.
TEST_F(DNSProxyTest, RecordsAddressesBeforeTheAnswerIsWritten) {
  ScriptedUdpResolver resolver([](const std::string& q) -> std::vector<std::string> {
    if (q.find("cname") != std::string::npos) {
      std::string a = q;  // a CNAME-only answer
      // Turns the echoed query into a reply with one record, which is appended on the next line,
      // so the answer holds no address.
      a[2] = static_cast<char>(0x81), a[3] = static_cast<char>(0x80), a[7] = 1;
      return {a + std::string("\xC0\x0C\x00\x05\x00\x01\x00\x00\x00\x1E\x00\x02\xC0\x0C", 14)};
    }
    return AnswerA(q);
  });
  Start(resolver.port());
  UdpClient client(port_);
  const std::string q = Query(7, "Direct.Example.ORG", dns::kTypeA);
  client.Send(q);
  EXPECT_EQ(client.Recv(), AnswerTo(q, {{kAddr1, 300}, {kAddr2, 60}}));
  // The record is made before the write, so it is there once the answer is.
  auto rec = steering_.recorded.TryRecv();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->name, "direct.example.org");
  EXPECT_EQ(rec->addresses, (std::vector<std::string>{kAddr1, kAddr2}));
  EXPECT_EQ(rec->ttl, 60.0);

  client.Send(Query(8, "cname.example.org", dns::kTypeA));
  EXPECT_FALSE(client.Recv().empty());
  // An answer without addresses must not produce a record, even though the client still receives
  // it.
  EXPECT_FALSE(steering_.recorded.TryRecv().has_value()) << "a CNAME-only answer recorded addresses";
}

// The resolver sends four replies to each query; only the last one has the proxy's id, the same
// question and QR set, so it is the only one that may reach the client.
TEST_F(DNSProxyTest, TakesOnlyTheMatchingAnswerOfAParsedQuery) {
  ScriptedUdpResolver resolver([](const std::string& q) -> std::vector<std::string> {
    std::string wrong_id = AnswerTo(q, {{kAddr2, 5}});
    // Flipping the low id byte gives an id the proxy did not use for this query.
    wrong_id[1] = static_cast<char>(wrong_id[1] ^ 0xFF);
    // The same id with another name and type.
    std::string other_type = AnswerTo(Query(static_cast<uint16_t>((uint8_t(q[0]) << 8) | uint8_t(q[1])), "x", 28), {});
    std::string as_query = q;  // the query echoed: QR clear
    return {wrong_id, other_type, as_query, AnswerTo(q, {{kAddr1, 9}})};
  });
  Start(resolver.port());
  UdpClient client(port_);
  const std::string q = Query(0x4242, "match.test", dns::kTypeA);
  client.Send(q);
  EXPECT_EQ(client.Recv(), AnswerTo(q, {{kAddr1, 9}}));

  // A message with QR set sent as a query is forwarded, and only the matching reply returns.
  const std::string qr = AnswerTo(Query(0x4343, "qr.test", dns::kTypeA), {});
  client.Send(qr);
  auto reply = client.Recv();
  auto parsed = dns::DNSMessage::Parse(reply);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->id, 0x4343);
  EXPECT_EQ(parsed->name, "qr.test");
}

// A datagram that does not parse as DNS is still forwarded, and its first two bytes are treated as
// the id.
TEST_F(DNSProxyTest, ForwardsWhatDoesNotParseAndReturnsTheFirstReplyWithItsId) {
  ScriptedUdpResolver resolver([](const std::string& q) -> std::vector<std::string> {
    return {"?" + q.substr(1) + " (another id)", q.substr(0, 2) + "-first", q.substr(0, 2) + "-second"};
  });
  Start(resolver.port());
  UdpClient client(port_);
  client.Send("not dns");
  // Worked example: the proxy sends its own id followed by "t dns"; the "-first" reply carries
  // that id and comes back as "no-first" with the application's "no" restored; "-second" is
  // dropped because the first reply ended the exchange.
  EXPECT_EQ(client.Recv(), "no-first");  // under the id the application chose
  EXPECT_EQ(resolver.queries.TryRecv()->substr(2), "t dns");
}

// Queries leave from a few sockets that keep their ports for the proxy's life, so no
// application can take one of those ports (and with it the proxy's way past the redirect),
// and answers find their queries by the proxy's own ids even when applications chose the same.
TEST_F(DNSProxyTest, QueriesLeaveFromAFewPortsThatStayTaken) {
  // The resolver records the id of each query it receives, guarded by mu because the script runs
  // on the resolver's task while the test reads ids.
  std::mutex mu;
  std::set<uint16_t> ids;
  ScriptedUdpResolver resolver([&](const std::string& q) -> std::vector<std::string> {
    std::lock_guard lock(mu);
    ids.insert(static_cast<uint16_t>(uint8_t(q[0]) << 8 | uint8_t(q[1])));
    return AnswerA(q);
  });
  Start(resolver.port());
  std::vector<std::unique_ptr<UdpClient>> clients;
  // Forty clients all use application id 7, so answers can only find their clients through the
  // proxy's own ids and not the applications'.
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<UdpClient>(port_));
  for (int i = 0; i < 40; ++i) clients[i]->Send(Query(7, "n" + std::to_string(i) + ".test", dns::kTypeA));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(clients[i]->Recv(), AnswerTo(Query(7, "n" + std::to_string(i) + ".test", dns::kTypeA),
                                           {{kAddr1, 300}, {kAddr2, 60}}));
  }
  // Forty random 16-bit ids should be nearly all distinct; if the resolver saw few ids, the
  // application's id was passed through.
  EXPECT_GT(ids.size(), 30u) << "the ids the resolver saw are not the proxy's own";
  EXPECT_LE(resolver.SourcePorts().size(), 8u);
  for (uint16_t port : resolver.SourcePorts()) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = origdst::ToSockaddr(Loopback(port), ss);
    // Binding fails because the proxy still holds each upstream port.
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << "port " << port << " was free";
    ::close(fd);
  }
}

TEST_F(DNSProxyTest, SilentResolverTimesOutAndALateAnswerIsNotPassedOn) {
  std::atomic<int> calls{0};
  ScriptedUdpResolver resolver([&](const std::string& q) -> std::vector<std::string> {
    // The counter stays silent only for the first query; every later query gets a normal answer.
    if (calls++ == 0) return {};  // silent for the first query
    return AnswerA(q);
  });
  Start(resolver.port(), &clock_);
  UdpClient client(port_);
  const std::string first = Query(10, "slow.test", dns::kTypeA);
  client.Send(first);
  // Advancing the clock before the proxy has armed its timeout would be lost, so the test first
  // waits for the pending timer.
  ASSERT_TRUE(clock_.AwaitPending(1));  // the exchange is waiting with its timeout set
  clock_.Advance(kUpstreamTimeout);
  ASSERT_TRUE(Eventually([&] { return proxy_->PendingQueries() == 0; }));
  auto seen = resolver.queries.TryRecv();
  ASSERT_TRUE(seen.has_value());
  // The late answer has the right id and arrives on the proxy's upstream socket, but the query has
  // already expired, so it must not reach the client.
  resolver.SendToLast(AnswerTo(*seen, {{kAddr1, 1}}));  // too late: the query is forgotten
  const std::string second = Query(11, "next.test", dns::kTypeA);
  client.Send(second);
  // The client must receive the answer to the second query, not the late answer to the first.
  EXPECT_EQ(client.Recv(), AnswerTo(second, {{kAddr1, 300}, {kAddr2, 60}}));
}

// Each pending query must expire on its own deadline, not on a deadline shared with other queries.
TEST_F(DNSProxyTest, ExpiresEachQueryAtItsOwnTime) {
  ScriptedUdpResolver resolver([](const std::string&) -> std::vector<std::string> { return {}; });
  Start(resolver.port(), &clock_);
  UdpClient client(port_);
  client.Send(Query(1, "first.test", dns::kTypeA));
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(3s);
  client.Send(Query(2, "second.test", dns::kTypeA));
  ASSERT_TRUE(Eventually([&] { return proxy_->PendingQueries() == 2; }));
  clock_.Advance(2s);  // the first has waited 5 s, the second 2 s
  ASSERT_TRUE(Eventually([&] { return proxy_->PendingQueries() == 1; }));
  ASSERT_TRUE(clock_.AwaitPending(1));  // the timer, now for the second
  // At 7 s the second query has waited 4 s, so it is still pending.
  clock_.Advance(2s);
  EXPECT_EQ(proxy_->PendingQueries(), 1u);
  // At 8 s the second query has waited 5 s and is removed.
  clock_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return proxy_->PendingQueries() == 0; }));
}

TEST_F(DNSProxyTest, BoundsQueriesWaitingForAResolver) {
  ScriptedUdpResolver resolver([](const std::string& q) -> std::vector<std::string> {
    if (q.find("silent") != std::string::npos) return {};
    return AnswerA(q);
  });
  // With a limit of one, the silent query fills the only slot until it times out.
  Start(resolver.port(), &clock_, /*max_queries=*/1);
  UdpClient client(port_);
  client.Send(Query(1, "silent.test", dns::kTypeA));
  ASSERT_TRUE(clock_.AwaitPending(1));
  // This query arrives while the slot is taken, so it is dropped and only logged.
  client.Send(Query(2, "dropped.test", dns::kTypeA));
  EXPECT_TRUE(SawLog("too many queries are waiting for a resolver"));
  EXPECT_EQ(proxy_->PendingQueries(), 1u);
  clock_.Advance(kUpstreamTimeout);
  ASSERT_TRUE(Eventually([&] { return proxy_->PendingQueries() == 0; }));
  // Once the timeout has freed the slot, a new query is forwarded and answered again.
  const std::string q = Query(3, "after.test", dns::kTypeA);
  client.Send(q);
  EXPECT_EQ(client.Recv(), AnswerTo(q, {{kAddr1, 300}, {kAddr2, 60}}));
}

TEST_F(DNSProxyTest, DropsQueriesThatWereNotRedirected) {
  ScriptedUdpResolver resolver(AnswerA);
  Start(resolver.port());
  lookup_->redirected = false;
  UdpClient client(port_);
  client.Send(Query(1, "loop.test", dns::kTypeA));
  // The log shows the proxy's own loopback address as the destination, and the query never reaches
  // the resolver.
  EXPECT_TRUE(SawLog("dropping dns query with no host endpoint: 127.0.0.1:"));
  EXPECT_FALSE(resolver.queries.TryRecv().has_value());
}

TEST_F(DNSProxyTest, StopForgetsDirectAddressesAndKeepsPatterns) {
  ScriptedUdpResolver resolver(AnswerA);
  Start(resolver.port());
  steering_.SetManaged({"a.test"});
  // Initialized to an error, so a result of nullopt proves that the done callback ran and reported
  // success.
  std::optional<base::Error> started = base::MakeError("not called");
  proxy_->StartProxy([&](std::optional<base::Error> e) { started = e; });
  EXPECT_FALSE(started.has_value());
  EXPECT_TRUE(SawLog("dns proxy started"));
  bool stopped = false;
  proxy_->StopProxy(3, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(SawLog("dns proxy stopped (reason 3)"));
  // StopProxy must clear the direct addresses through the cache while leaving the managed patterns
  // set.
  EXPECT_TRUE(steering_.removed.TryRecv().has_value());
  EXPECT_TRUE(steering_.HasManagedHosts());
}

// A TCP resolver on loopback that runs a script on each accepted connection.
class ScriptedTcpResolver {
 public:
  // The listener accepts a single connection, runs the script on it and then closes it; each test
  // opens one flow at most.
  explicit ScriptedTcpResolver(std::function<void(int fd)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = origdst::ToSockaddr(Loopback(0), ss);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    ::listen(fd_, 8);
    port_ = origdst::LocalOf(fd_)->port;
    task_ = base::Task::Start([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script_(c);
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes the blocking accept, so Join returns even when no
  // flow arrived.
  ~ScriptedTcpResolver() {
    ::shutdown(fd_, SHUT_RDWR);
    task_.Join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  base::Task task_;
};

int ConnectTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = origdst::ToSockaddr(Loopback(port), ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  return fd;
}

// MSG_NOSIGNAL keeps a write to a peer that has already closed from raising SIGPIPE in the test
// process.
void SendAll(int fd, std::string_view d) { ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); }

TEST_F(DNSProxyTest, RelaysTcpMessageByMessage) {
  steering_.SetManaged({"managed.test"});
  base::Chan<std::string> seen{16};
  ScriptedTcpResolver resolver([&](int fd) {
    // Answers each A query; the first answer goes out in three pieces.
    bool first = true;
    for (;;) {
      std::string len = ReadN(fd, 2);
      if (len.size() < 2) break;  // the relay ended its sending side
      std::string q = ReadN(fd, (uint8_t(len[0]) << 8) | uint8_t(len[1]));
      seen.TrySend(q);
      std::string a = Framed(AnswerTo(q, {{kAddr1, 120}}));
      if (first) {
        SendAll(fd, a.substr(0, 1));
        SendAll(fd, a.substr(1, 5));
        SendAll(fd, a.substr(6));
        first = false;
      } else {
        SendAll(fd, a);
      }
    }
  });
  Start(resolver.port());
  int client = ConnectTcp(port_);
  const std::string https = Query(1, "managed.test", dns::kTypeHTTPS);
  const std::string a1 = Query(2, "one.test", dns::kTypeA);
  const std::string a2 = Query(3, "two.test", dns::kTypeA);
  const std::string a3 = Query(4, "three.test", dns::kTypeA);
  // The local question and two queries in one write; a third split over two writes.
  SendAll(client, Framed(https) + Framed(a1) + Framed(a2));
  const std::string split = Framed(a3);
  // Seven bytes are the two-byte length plus the start of the message, so the relay holds an
  // incomplete message until the rest arrives.
  SendAll(client, split.substr(0, 7));
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::CancelOnExit guard(cancel);
    auto first_seen = seen.Recv(ctx);
    // The first query the resolver sees is a1, because the managed HTTPS query was answered
    // locally.
    EXPECT_EQ(first_seen.value_or(""), a1);
  }
  SendAll(client, split.substr(7));
  ::shutdown(client, SHUT_WR);  // the application is done asking

  auto neg = dns::DNSMessage::Parse(https)->NegativeAnswer(dns::kRcodeNoError);
  std::string expected = Framed(neg) + Framed(AnswerTo(a1, {{kAddr1, 120}})) + Framed(AnswerTo(a2, {{kAddr1, 120}})) +
                         Framed(AnswerTo(a3, {{kAddr1, 120}}));
  // Reading one byte more than expected returns only the expected bytes, which shows the relay
  // closed the stream after the last answer.
  EXPECT_EQ(ReadN(client, expected.size() + 1), expected);  // then the end of the stream
  for (const char* name : {"one.test", "two.test", "three.test"}) {
    auto rec = steering_.recorded.TryRecv();
    ASSERT_TRUE(rec.has_value()) << name;
    EXPECT_EQ(rec->name, name);
    EXPECT_EQ(rec->ttl, 120.0);
  }
  ::close(client);
  EXPECT_TRUE(Eventually([&] { return proxy_->ActiveRelays() == 0; }));
  // All four messages used a single flow, so exactly one relay was started.
  EXPECT_EQ(proxy_->RelaysStarted(), 1u);
}

TEST_F(DNSProxyTest, ClosesTcpFlowWithoutErrorWhenResolverRefuses) {
  // A port nobody listens on: bind and close to find one.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = origdst::ToSockaddr(Loopback(0), ss);
  ::bind(probe, reinterpret_cast<sockaddr*>(&ss), len);
  uint16_t dead = origdst::LocalOf(probe)->port;
  ::close(probe);
  Start(dead);
  int client = ConnectTcp(port_);
  SendAll(client, Framed(Query(1, "x.test", dns::kTypeA)));
  char c;
  // A read of zero is an orderly close (FIN); a reset would make recv return an error instead.
  EXPECT_EQ(::recv(client, &c, 1, 0), 0) << "the flow did not end in an orderly way";
  ::close(client);
  EXPECT_TRUE(Eventually([&] { return proxy_->ActiveRelays() == 0; }));
}

TEST_F(DNSProxyTest, ClosesIdleTcpFlowBetweenOneAndTwoIdlePeriods) {
  base::Chan<int> got{4};
  ScriptedTcpResolver resolver([&](int fd) {
    ReadN(fd, 2);
    got.TrySend(1);
    // Asks for far more bytes than arrive, so this read only ends when the relay closes the
    // connection.
    ReadN(fd, 1 << 20);  // never answers; returns when the relay closes
  });
  Start(resolver.port(), &clock_);
  int client = ConnectTcp(port_);
  ASSERT_TRUE(clock_.AwaitPending(1));  // the relay's first idle check
  clock_.Advance(10s);
  SendAll(client, Framed(Query(1, "idle.test", dns::kTypeA)));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::CancelOnExit guard(cancel);
  ASSERT_TRUE(got.Recv(ctx).has_value());
  // The check runs 20 s after the data, finds the flow recently active, and schedules itself again
  // instead of closing.
  clock_.Advance(20s);  // 20 s after the data: the check arms itself again
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(proxy_->ActiveRelays(), 1u);
  // The next check finds the flow idle for 50 s since the data and closes it.
  clock_.Advance(30s);
  EXPECT_TRUE(SawLog("closing idle dns tcp flow"));
  char c;
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);
  ::close(client);
}

TEST_F(DNSProxyTest, DeclinesTcpFlowsThatWereNotRedirected) {
  // Port 53 is never used, because the lookup reports the proxy's own listener and the flow is
  // declined.
  Start(53);
  lookup_->redirected = false;
  int client = ConnectTcp(port_);
  EXPECT_TRUE(SawLog("closing dns tcp flow with no destination: tcp 127.0.0.1:"));
  char c;
  // Either an orderly close or a reset satisfies the test; what matters is that no relay is
  // started.
  EXPECT_LE(::recv(client, &c, 1, 0), 0);
  ::close(client);
  EXPECT_EQ(proxy_->RelaysStarted(), 0u);
}

}  // namespace
}  // namespace corvane::extension::dnsproxy
