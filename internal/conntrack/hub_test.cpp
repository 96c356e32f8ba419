/*
 * Tests the connection tracker. A Hub hands out Conn handles. Each stage call on a Conn publishes
 * an Event to every matching subscriber queue and updates the open record that Hub::Open
 * snapshots. The tests check stage order and record contents on a FakeClock, closing outcomes, the
 * error classes Classify derives from error identity, per-subscriber drop counts, carrying a Conn
 * through contexts, and the JSON round trip. A concurrency run is meant for ThreadSanitizer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "base/syserror.h"
#include "base/testing/testca.h"
#include "base/tls.h"
#include "internal/conntrack/conntrack.h"
#include "pellib/tunnel/tunnel.h"
#include "internal/conntrack/json.h"
#include "pellib/vantry/vantry.h"

namespace corvane::conntrack {
namespace {

using namespace std::chrono_literals;

// Takes only what is queued right now without blocking: TryRecv yields nothing once the queue is
// empty, so later events stay for the next call.
std::vector<Event> Drain(Subscription& sub) {
  std::vector<Event> out;
  while (auto ev = sub.C().TryRecv()) out.push_back(std::move(*ev));
  return out;
}

// Reduces events to their stage names so a whole sequence can be compared in one assertion.
std::vector<std::string> Stages(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.stage);
  return out;
}

// hub_ is built from clock_, so clock_ must stay declared first; members are initialised in
// declaration order.
class HubTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  Hub hub_{clock_};
};

TEST_F(HubTest, StagesOfOneConnection) {
  // Capacity 64 is well above the seven events this test publishes, so nothing is dropped.
  auto sub = hub_.Subscribe(64);
  Conn c = hub_.Start(kEntryShim, "127.0.0.1:5000");
  ASSERT_TRUE(c);
  // A fresh hub numbers connections from 1; id 0 belongs to the null Conn, as the disabled test
  // shows.
  EXPECT_EQ(c.ID(), 1u);
  Target t;
  t.host = "chat.example.com";
  t.port = 443;
  t.decision = "Proxy";
  c.Classified(t);
  clock_.Advance(1s);
  // A declined route becomes an attempt with no address, zero duration and class "unavailable",
  // and it publishes a "dialed" stage of its own (the third expected stage).
  c.Declined(kRouteVantry, "paused");
  // Dial publishes "dialing" and returns a completion callback. Calling it with no error publishes
  // a second "dialed" and sets the attempt's duration to the clock time since Dial, here 35ms.
  auto done = c.Dial(kRouteDirectIP, "10.0.0.1:443");
  clock_.Advance(35ms);
  done(std::nullopt);
  c.Splicing();
  c.Finish(1517, 20, kSideClient, std::nullopt);

  auto evs = Drain(*sub);
  // Accepted comes from Start, classified from Classified, dialed from Declined, dialing and
  // dialed from the Dial pair, splicing from Splicing and closed from Finish.
  EXPECT_EQ(Stages(evs), (std::vector<std::string>{"accepted", "classified", "dialed", "dialing", "dialed",
                                                   "splicing", "closed"}));
  const Record& r = evs.back().record;
  EXPECT_EQ(r.host, "chat.example.com");
  ASSERT_TRUE(r.attempts);
  ASSERT_EQ(r.attempts->size(), 2u);
  EXPECT_EQ((*r.attempts)[0].address, "");
  EXPECT_EQ((*r.attempts)[0].duration, 0);
  EXPECT_EQ((*r.attempts)[0].error, "paused");
  EXPECT_EQ((*r.attempts)[0].cls, "unavailable");
  EXPECT_EQ((*r.attempts)[1].duration, std::chrono::nanoseconds(35ms).count());
  EXPECT_EQ((*r.attempts)[1].error, "");
  EXPECT_EQ(r.outcome, "ok");
  EXPECT_EQ(r.bytes_sent, 1517);
  EXPECT_EQ(r.closed_by, "client");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.cls, "");
  // The span is the 1s advanced before Declined plus the 35ms of the dial: 1.035s.
  EXPECT_EQ(r.end - r.start, 1s + 35ms);
  // Events own their attempts: the "dialing" event still shows the attempt unfinished.
  EXPECT_EQ((*evs[3].record.attempts)[1].duration, 0);

  // Closed is final: nothing changes and nothing is published.
  c.Fail(base::MakeError("late"));
  // These calls come after Finish. Each one must leave the record unchanged and publish nothing.
  c.Splicing();
  // Dial on a closed Conn still returns a callable completion; invoking it has no effect either.
  c.Dial(kRouteDirectHost, "x:1")(base::MakeError("late"));
  EXPECT_TRUE(Drain(*sub).empty());
  // Id 2 shows that the ignored late calls consumed no ids.
  EXPECT_EQ(hub_.Start(kEntryProxy, "").ID(), 2u);
}

// With the hub disabled, Start returns a null Conn. Every method on it is a no-op and its id is 0.
TEST_F(HubTest, DisabledGivesNullThatDoesNothing) {
  auto sub = hub_.Subscribe(8);
  hub_.SetEnabled(false);
  EXPECT_FALSE(hub_.Enabled());
  Conn c = hub_.Start(kEntryShim, "x");
  EXPECT_FALSE(c);
  c.Classified(Target{});
  c.Dial(kRouteDirectIP, "a:1")(base::MakeError("x"));
  c.Declined(kRouteVantry, "r");
  c.Handshake(TLSInfo{});
  c.Splicing();
  c.Counting([] { return std::pair<int64_t, int64_t>{1, 2}; });
  c.Finish(1, 1, kSideClient, std::nullopt);
  c.Fail(std::nullopt);
  c.Refuse(std::nullopt);
  EXPECT_EQ(c.ID(), 0u);
  EXPECT_TRUE(Drain(*sub).empty());
  hub_.SetEnabled(true);
  EXPECT_EQ(hub_.Start(kEntryShim, "x").ID(), 1u) << "a disabled start uses no id";
}

TEST_F(HubTest, ClosingOutcomes) {
  // The filter keeps only closed events in the queue, so each connection below should yield
  // exactly one.
  auto sub = hub_.Subscribe(64, [](const Event& e) { return e.stage == kStageClosed; });
  // Checks for a single closed event and returns its record, or an empty Record so later
  // expectations fail instead of reading past an empty vector.
  auto closed = [&] {
    auto evs = Drain(*sub);
    EXPECT_EQ(evs.size(), 1u);
    return evs.empty() ? Record{} : evs.back().record;
  };
  const auto refused = base::SysError("connect", ECONNREFUSED);

  Conn a = hub_.Start(kEntryShim, "");
  a.Fail(base::MakeError("boom"));
  // With no dial attempt, a Fail closes as plain "failed".
  EXPECT_EQ(closed().outcome, "failed") << "no attempts";

  Conn b = hub_.Start(kEntryShim, "");
  b.Declined(kRouteVantry, "no upstream configured");
  // One declined route and one failed dial, then Fail. The outcome is "dial-failed", and the class
  // "refused" comes from the wrapped errno. The error text is the full message chain of the Fail
  // argument.
  b.Dial(kRouteDirectIP, "1.2.3.4:443")(base::Wrap(refused, "dial tcp 1.2.3.4:443"));
  b.Fail(base::Wrap(refused, "unable to dial"));
  Record rb = closed();
  EXPECT_EQ(rb.outcome, "dial-failed");
  EXPECT_EQ(rb.cls, "refused");
  EXPECT_EQ(rb.error, "unable to dial: connect: connection refused");

  Conn c = hub_.Start(kEntryShim, "");
  // The last attempt succeeded, so Fail without an error stays "failed" with empty error and
  // class, even though an earlier attempt was refused.
  c.Dial(kRouteDirectIP, "1.2.3.4:443")(refused);
  c.Dial(kRouteDirectHost, "a.io:443")(std::nullopt);
  c.Fail(std::nullopt);
  Record rc = closed();
  EXPECT_EQ(rc.outcome, "failed");
  EXPECT_EQ(rc.error, "");
  EXPECT_EQ(rc.cls, "");

  Conn d = hub_.Start(kEntryProxy, "");
  // Ten bytes sent, none received, closed by the destination: "no-response". Bytes were sent, so
  // the record is not Unused.
  d.Finish(10, 0, kSideDestination, std::nullopt);
  Record rd = closed();
  EXPECT_EQ(rd.outcome, "no-response");
  EXPECT_FALSE(rd.Unused());
  Conn e = hub_.Start(kEntryProxy, "");
  // A connection that only started and finished with zero bytes counts as Unused.
  e.Finish(0, 0, kSideClient, std::nullopt);
  EXPECT_TRUE(closed().Unused());

  Conn f = hub_.Start(kEntryProxy, "");
  // Refuse sets the outcome. The following Finish does not replace it, and an error with no
  // recognised identity is classed "other".
  f.Refuse(base::MakeError("denied by policy"));
  f.Finish(1, 1, kSideClient, std::nullopt);
  Record rf = closed();
  EXPECT_EQ(rf.outcome, "refused");
  EXPECT_EQ(rf.cls, "other");
}

// Each subscriber's queue is bounded separately: a full small queue must not stop delivery to the
// large one.
TEST_F(HubTest, FullQueueDropsForThatSubscriberOnly) {
  auto small = hub_.Subscribe(1);
  auto big = hub_.Subscribe(1024);
  Conn c = hub_.Start(kEntryShim, "");
  c.Splicing();
  c.Splicing();
  c.Finish(1, 1, kSideClient, std::nullopt);
  // Capacity 1 holds "accepted"; splicing, splicing and closed find it full and are counted as the
  // 3 drops.
  EXPECT_EQ(Stages(Drain(*small)), (std::vector<std::string>{"accepted"}));
  EXPECT_EQ(small->Dropped(), 3u);
  EXPECT_EQ(Drain(*big).size(), 4u);
  EXPECT_EQ(big->Dropped(), 0u);

  // Close may be called twice.
  small->Close();
  small->Close();
  // Events published after Close are neither queued nor counted as dropped, so the count stays 3.
  hub_.Start(kEntryShim, "");
  EXPECT_EQ(small->Dropped(), 3u) << "a closed subscription gets nothing more";
  // Recv on the closed, emptied queue returns ErrClosed instead of blocking.
  auto r = small->C().Recv(base::Context::Background());
  EXPECT_TRUE(!r && base::Is(r.error(), base::ErrClosed()));
}

TEST_F(HubTest, OpenSnapshot) {
  Conn a = hub_.Start(kEntryShim, "a");
  clock_.Advance(1s);
  Conn b = hub_.Start(kEntryProxy, "b");
  Conn c = hub_.Start(kEntryShim, "c");
  // Captured before Splicing; the fake clock does not move, so the splicing stage time equals
  // this.
  auto when = clock_.Now();
  b.Splicing();
  std::atomic<int64_t> sent{0};
  // Counting installs a callback that Open calls at snapshot time. The record therefore shows
  // sent=42, assigned after registration, and received 7.
  b.Counting([&] { return std::pair<int64_t, int64_t>{sent.load(), 7}; });
  sent = 42;
  // A failed connection is closed, so Open leaves c out and returns only a and b, in start order.
  c.Fail(std::nullopt);
  auto open = hub_.Open();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].record.id, a.ID());
  EXPECT_EQ(open[0].stage, "accepted");
  EXPECT_EQ(open[1].record.id, b.ID());
  EXPECT_EQ(open[1].stage, "splicing");
  EXPECT_EQ(open[1].time, when);
  EXPECT_EQ(open[1].record.bytes_sent, 42);
  EXPECT_EQ(open[1].record.bytes_received, 7);
  // Open accepts the same kind of predicate as a subscription filter; only b has the proxy entry.
  auto only_proxy = hub_.Open([](const Event& e) { return e.record.entry == kEntryProxy; });
  ASSERT_EQ(only_proxy.size(), 1u);

  // An open record's JSON carries the zero end time and no outcome.
  auto json = ToJson(open[0].record);
  // The end of an open record is the default TimePoint and is written as the fixed zero-time text.
  EXPECT_NE(json.find("\"end\":\"0001-01-01T00:00:00Z\""), std::string::npos) << json;
  EXPECT_EQ(json.find("outcome"), std::string::npos);
}

// The class must come from an error's identity (a wrapped sentinel, a payload or an errno), never
// from its text. For errors joined from several causes, both cases expect the class of the first
// listed cause.
TEST(ClassifyTest, Table) {
  const auto dns = base::Wrap(base::Error::WithPayload("lookup nope.invalid: Name or service not known",
                                                       base::DnsError{"nope.invalid"}),
                              "dial tcp nope.invalid:443");
  struct Case {
    std::optional<base::Error> err;
    const char* cls;
  } cases[] = {
      {std::nullopt, ""},
      {base::Wrap(base::ErrCanceled(), "dial"), "canceled"},
      {base::Errorf("{}: {}", pellib::tunnel::ErrTunnelDown(), base::MakeError("not connected")), "tunnel-down"},
      {base::MakeError("tunnel client: tunnel down or not usable"), "other"},  // the text without the identity
      {base::Wrap(pellib::vantry::ErrUnauthorized(), "ping"), "unauthorized"},
      {pellib::vantry::ErrForbidden(), "forbidden"},
      {base::MakeError("forbidden"), "other"},  // the same text without the gateway's identity
      {dns, "dns"},
      {base::MakeError("both", {dns, base::ErrTimeout()}), "dns"},
      {base::Wrap(base::SysError("connect", ECONNREFUSED), "dial"), "refused"},
      {base::SysError("read", ECONNRESET), "reset"},
      {base::SysError("read", ECONNABORTED), "reset"},
      {base::SysError("connect", ENETUNREACH), "unreachable"},
      {base::SysError("connect", EHOSTUNREACH), "unreachable"},
      {base::SysError("connect", ENETDOWN), "unreachable"},
      {base::SysError("connect", EACCES), "access-denied"},
      {base::SysError("connect", EPERM), "access-denied"},
      {base::SysError("connect", ETIMEDOUT), "timeout"},
      {base::Wrap(base::ErrDeadlineExceeded(), "dial"), "timeout"},
      {base::ErrTimeout(), "timeout"},
      {base::Wrap(base::ErrTlsVerify(), "dial"), "tls"},
      {base::Wrap(base::ErrTlsHandshake(), "dial"), "tls"},
      {base::MakeError("tls", {base::SysError("read", ECONNRESET), base::ErrTlsHandshake()}), "reset"},
      {base::ErrEof(), "closed"},
      {base::Wrap(base::ErrUnexpectedEof(), "read"), "closed"},
      {base::MakeError("something else"), "other"},
      {base::MakeError("dial tcp x:1: lookup x: no such host"), "other"},  // text alone is not a lookup
  };
  for (const auto& c : cases) {
    // Prints the message of a failing case, or "no error".
    EXPECT_EQ(Classify(c.err), c.cls) << (c.err ? c.err->Message() : "no error");
  }
}

TEST_F(HubTest, ConnectionTravelsInContextThroughChildren) {
  // A context that never received a Conn yields a null one.
  EXPECT_FALSE(FromContext(base::Context::Background()));
  Conn c = hub_.Start("shim", "127.0.0.1:5000");
  ASSERT_TRUE(c);
  auto ctx = NewContext(base::Context::Background(), c);
  // A derived child context must still reach the Conn stored in its parent.
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  Conn got = FromContext(dial_ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.ID(), c.ID());
  cancel();
}

// Binding port 0 and closing the listener leaves a port that was just free, so dialing it right
// away is normally refused.
TEST(ClassifyTest, RealSocketErrors) {
  // A refused dial on loopback: a port that was just free.
  auto ln = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto addr = (*ln)->Addr();
  ln->reset();
  auto conn = base::DialTcp(base::Context::Background(), addr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(Classify(conn.error()), "refused") << conn.error().Message();
  // The .invalid name is reserved and never resolves, so the dial fails in the lookup.
  auto lookup = base::DialTcp(base::Context::Background(), "nope.invalid:443");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(Classify(lookup.error()), "dns") << lookup.error().Message();
}

TEST(ClassifyTest, RealTlsFailure) {
  // A server whose certificate comes from an authority the client does not know.
  auto ca = base::testing::MakeTestCa();
  auto leaf = base::testing::IssueCert(ca, {"127.0.0.1"}, base::testing::CertUse::kServer);
  base::TlsOptions server_opts;
  server_opts.certificate = base::TlsCertificate{leaf.cert_pem, leaf.key_pem};
  auto server_cfg = base::TlsConfig::NewServer(server_opts);
  ASSERT_TRUE(server_cfg) << server_cfg.error().Message();
  // The client trusts only this second authority, so verifying the server's leaf certificate
  // fails.
  auto other = base::testing::MakeTestCa("Another CA");
  base::TlsOptions client_opts;
  client_opts.ca_pem = other.cert_pem;
  auto client_cfg = base::TlsConfig::NewClient(client_opts);
  ASSERT_TRUE(client_cfg) << client_cfg.error().Message();

  auto ln = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  // Cancels ctx when the test leaves, so an Accept still waiting in the server thread ends.
  base::CancelOnExit guard(cancel);
  // Accepts one connection and runs the server handshake. Its result is ignored; only the client's
  // error is classified.
  std::thread server([&, c = ctx] {
    auto conn = (*ln)->Accept(c);
    if (conn) (void)base::TlsServer(c, std::move(*conn), *server_cfg);
  });
  auto dialed = base::DialTls(ctx, (*ln)->Addr(), *client_cfg);
  // Joined before the assertions so the thread cannot outlive ln and server_cfg, which it uses by
  // reference.
  server.join();
  ASSERT_FALSE(dialed);
  EXPECT_EQ(Classify(dialed.error()), "tls") << dialed.error().Message();
}

TEST(ProcessFileTest, Cases) {
  // The result is the last path component after either separator; a bare name or an empty string
  // comes back unchanged.
  EXPECT_EQ(ProcessFileOf("/Applications/Chat.app/Contents/MacOS/Chat"), "Chat");
  EXPECT_EQ(ProcessFileOf("C:\\Program Files\\x.exe"), "x.exe");
  EXPECT_EQ(ProcessFileOf("curl"), "curl");
  EXPECT_EQ(ProcessFileOf(""), "");
}

TEST(JsonTest, EventRoundTripAndOrder) {
  // With TZ set to UTC, the local-offset RFC 3339 times print with "Z" and the expected text is
  // fixed.
  setenv("TZ", "UTC", 1);
  tzset();
  Event ev;
  ev.stage = kStageClosed;
  ev.time = TimePoint{} + std::chrono::seconds(1700000000) + 5ms;
  Record& r = ev.record;
  r.host = "a.io";
  r.port = 443;
  // This address is held in 16-byte mapped form, and the expected JSON shows it written as plain
  // IPv4 text.
  r.original_ip = base::IpAddr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, false};
  r.original_port = 443;
  r.process = "/usr/bin/curl";
  r.pid = 42;
  r.decision = "Proxy";
  r.id = 7;
  r.entry = kEntryShim;
  r.client = "127.0.0.1:5000";
  // The empty error and class of this attempt are left out of the JSON.
  r.attempts = std::vector<Attempt>{{"vantry-tunnel", "a.io:443", ev.time, 35000000, "", ""}};
  auto tls = std::make_shared<TLSInfo>();
  tls->version = "TLS1.3";
  r.tls = tls;
  r.bytes_sent = 1;
  r.bytes_received = 2;
  r.closed_by = kSideClient;
  r.start = ev.time;
  r.end = ev.time;
  r.outcome = kOutcomeOK;
  auto json = ToJson(ev);
  // Zero and empty members such as "error" are absent, and members appear in the order the writer
  // sets them.
  EXPECT_EQ(json,
            "{\"stage\":\"closed\",\"time\":\"2023-11-14T22:13:20.005Z\",\"record\":{\"host\":\"a.io\",\"port\":443,"
            "\"originalIP\":\"10.0.0.1\",\"originalPort\":443,\"process\":\"/usr/bin/curl\",\"pid\":42,"
            "\"decision\":\"Proxy\",\"id\":7,\"entry\":\"shim\",\"client\":\"127.0.0.1:5000\",\"attempts\":[{"
            "\"route\":\"vantry-tunnel\",\"address\":\"a.io:443\",\"start\":\"2023-11-14T22:13:20.005Z\","
            "\"duration\":35000000}],\"tls\":{\"version\":\"TLS1.3\"},\"bytesSent\":1,\"bytesReceived\":2,"
            "\"closedBy\":\"client\",\"start\":\"2023-11-14T22:13:20.005Z\",\"end\":\"2023-11-14T22:13:20.005Z\","
            "\"outcome\":\"ok\"}}");
  // Adds an unknown member at the front. Parsing must skip it, and writing the result must give
  // identical text.
  auto back = ParseEvent(R"({"unknown":1,)" + json.substr(1));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToJson(*back), json);
  EXPECT_EQ(back->record.attempts->at(0).duration, 35000000);
  // A top-level array is not an event, and a port given as a string is a wrongly typed member.
  EXPECT_FALSE(ParseEvent("[]"));
  EXPECT_FALSE(ParseEvent(R"({"record":{"port":"x"}})"));
}

// Many tasks report stages while subscribers come and go and snapshots are taken. Run under
// ThreadSanitizer to check the lock order and the atomics.
TEST(HubConcurrencyTest, StagesSubscribersAndSnapshots) {
  Hub hub;
  std::atomic<bool> stop{false};
  // Only closed events reach this queue; the reader thread empties it while workers publish.
  auto log = hub.Subscribe(1024, [](const Event& e) { return e.stage == kStageClosed; });
  // Subscribes, snapshots and closes in a loop, so subscriber lists and open records change while
  // stages are published.
  std::thread churn([&] {
    while (!stop) {
      auto s = hub.Subscribe(4);
      hub.Open();
      s->Close();
    }
  });
  std::thread reader([&] {
    while (!stop) (void)log->C().TryRecv();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        Conn c = hub.Start(kEntryShim, "x");
        c.Classified(Target{});
        auto done = c.Dial(kRouteDirectIP, "1.1.1.1:1");
        c.Counting([] { return std::pair<int64_t, int64_t>{1, 1}; });
        // The dial completion runs on another thread and races the Finish below.
        std::thread other([done] { done(std::nullopt); });
        c.Finish(1, 1, kSideClient, std::nullopt);
        other.join();
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  churn.join();
  reader.join();
  // Every connection was finished, so no record is left open.
  EXPECT_TRUE(hub.Open().empty());
  // Four workers each started 300 connections. Id 1201 shows none of the 1200 ids was lost or
  // reused.
  EXPECT_EQ(hub.Start(kEntryShim, "").ID(), 1201u);
}

}  // namespace
}  // namespace corvane::conntrack
