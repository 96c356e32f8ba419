/*
 * Tests the diagnose package: URL parsing into targets, the one-line texts of connection events,
 * verdict wording, the endpoint certificate checks against a live TLS peer with swapped root sets,
 * and whole probes against a fake daemon. DiagnoseTest fixes the time zone to UTC so printed times
 * of day stay stable. Its TearDown restores every seam a test may replace: system roots, public
 * roots, the watch opener, the clock and the watch socket path. Certificates come from one lazily
 * made test CA whose leaf covers localhost, both loopback addresses and the signing host, written
 * to temp files for the peer process. FakeDaemon answers watch requests on a Unix socket, running
 * a script per connection, with n counting connections in accept order.
 */
#include "diag/internal/diagnose/diagnose.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/net.h"
#include "base/task.h"
#include "base/testing/childprocess.h"
#include "base/testing/testca.h"
#include "base/timetext.h"
#include "base/tls.h"
#include "diag/internal/diagnose/internal.h"
#include "diag/internal/diagnose/testpeer.h"
#include "internal/conntrack/json.h"

namespace corvane::diag::diagnose {
namespace {

using namespace std::chrono_literals;

// One of the leaf's names, so the signing check can ask the same peer for it and still get a
// certificate that covers it.
const char* kSigningHost = "signing.check.test";

// Times print in the zone of the machine; the tests fix it.
class DiagnoseTest : public ::testing::Test {
 protected:
  // setenv plus tzset makes local time UTC, so 14:03:07.250 in the expected texts is simply the
  // UTC time of the fixed event instant.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Passing null, or the default path, restores each default, so a test that fails midway does not
  // leave its seams set for the next one.
  void TearDown() override {
    truststore::SetSystemForTesting(nullptr);
    SetPublicRootsForTesting(nullptr);
    SetOpenWatch(nullptr);
    SetClockForTesting(nullptr);
    watch::SetSocketPath(std::string(watch::kDefaultSocketPath));
  }
};

struct Pki {
  base::testing::TestCa ca = base::testing::MakeTestCa("Corvane Test CA");
  // A second CA that signs nothing here; as a root set it rejects the leaf, which lets a case make
  // either verification fail.
  base::testing::TestCa other = base::testing::MakeTestCa("Somebody Else");
  base::testing::TestCert leaf =
      base::testing::IssueCert(ca, {"localhost", "127.0.0.1", "::1", kSigningHost}, base::testing::CertUse::kServer);
  std::string cert_file = ::testing::TempDir() + "/diagnose_leaf.pem";
  std::string key_file = ::testing::TempDir() + "/diagnose_leaf.key";
  // Writes the leaf's PEM files once, on the first use of Certs, for the peer process to load.
  Pki() {
    std::ofstream(cert_file) << leaf.cert_pem;
    std::ofstream(key_file) << leaf.key_pem;
  }
};
// A function-local static: one CA and one leaf for the whole test binary, built on the first call.
Pki& Certs() {
  static Pki p;
  return p;
}

using testing::Peer;

// A port of 0 means the peer process never started listening; its output is printed to show why.
Peer StartPeer(bool tls, const std::string& bind = "127.0.0.1") {
  Peer p = tls ? testing::StartPeer(Certs().cert_file, Certs().key_file, bind) : testing::StartPeer("", "", bind);
  EXPECT_NE(p.port, 0) << p.proc->Output();
  return p;
}

// Yields a loopback port where nothing listens, used to make connects fail on purpose.
int ClosedPort() {
  auto l = base::ListenTcp("127.0.0.1:0");
  return (*l)->Port();  // closed again when l goes
}

TEST_F(DiagnoseTest, ParseTarget) {
  struct Case {
    std::string in;
    std::string err;  // expected error, or "" for success
    std::string text, scheme, host, addr, uri;
    int port = 0;
  };
  // Traced cases. Surrounding blanks are trimmed, and the scheme is lower-cased while the host
  // keeps its case. A bare name gets https and port 443. An empty port after the colon still means
  // 443, though url.host keeps the colon. Ports 0 and above 65535 are rejected, and so is an
  // absurdly long one.
  std::vector<Case> cases = {
      {"example.com", "", "https://example.com", "https", "example.com", "example.com:443", "/", 443},
      {" HTTP://Example.com:8080/a/b?c=d#frag ", "", "http://Example.com:8080/a/b?c=d#frag", "http",
       "Example.com:8080", "Example.com:8080", "/a/b?c=d", 8080},
      {"https://[::1]:8443", "", "https://[::1]:8443", "https", "[::1]:8443", "[::1]:8443", "/", 8443},
      {"https://a.test/x y", "", "https://a.test/x%20y", "https", "a.test", "a.test:443", "/x%20y", 443},
      {"https://a.test:", "", "https://a.test:", "https", "a.test:", "a.test:443", "/", 443},
      {"https://a.test?", "", "https://a.test?", "https", "a.test", "a.test:443", "/?", 443},
      {"ftp://files.test", "\"ftp://files.test\" must start with https:// or http://"},
      {"https://a.test:0", "\"https://a.test:0\" has an invalid port"},
      {"https://a.test:65536", "\"https://a.test:65536\" has an invalid port"},
      {"https://a.test:99999999999999999999999", "\"https://a.test:99999999999999999999999\" has an invalid port"},
      {"https://:8080", "\"https://:8080\" has no host"},
      {"https://a.test:http", "\"https://a.test:http\" is not a valid URL"},
      {"https://a.test/%zz", "\"https://a.test/%zz\" is not a valid URL"},
      {"https://a|b.test", "\"https://a|b.test\" is not a valid URL"},
      {"https://[::1", "\"https://[::1\" is not a valid URL"},
      {std::string("https://a.test/\x01"), "\"https://a.test/\\x01\" is not a valid URL"},
      {"://a.test", "\"://a.test\" is not a valid URL"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.in);
    // An expected error skips all the field checks for that case.
    if (!c.err.empty()) {
      ASSERT_FALSE(t) << c.in;
      EXPECT_EQ(t.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->String(), c.text) << c.in;
    EXPECT_EQ(t->url.scheme, c.scheme) << c.in;
    EXPECT_EQ(t->url.host, c.host) << c.in;
    EXPECT_EQ(t->Addr(), c.addr) << c.in;
    EXPECT_EQ(t->url.RequestURI(), c.uri) << c.in;
    EXPECT_EQ(t->port, c.port) << c.in;
  }
}

TEST_F(DiagnoseTest, ParseTargetsSplitsAndStopsAtTheFirstError) {
  // Commas, newlines, tabs and CR all split; empty pieces are dropped, so an input of separators
  // only gives the "no URL entered" error.
  auto t = ParseTargets("a.test,http://b.test:8080\n\tc.test\r\n");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[1].String(), "http://b.test:8080");
  for (std::string in : {"", ",", " ,\n"}) {
    auto e = ParseTargets(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "no URL entered");
  }
  EXPECT_EQ(ParseTargets("a.test ftp://b gopher://c").error().Message(),
            "\"ftp://b\" must start with https:// or http://");
}

// Every event carries the same instant, 14:03:07.25 UTC, which becomes the time-of-day prefix once
// TZ is fixed.
conntrack::Event Ev(std::string stage, conntrack::Record r) {
  return {std::move(stage), base::ParseRFC3339("2025-03-05T14:03:07.25Z").value().ToTimePoint(), std::move(r)};
}

TEST_F(DiagnoseTest, FormatEventByStage) {
  conntrack::Record r;
  r.id = 12;
  r.host = "api.openai.test";
  r.port = 443;
  r.process = "/Applications/Tool.app/Contents/MacOS/tool";
  r.pid = 77;
  r.entry = "shim";
  r.client = "127.0.0.1:5555";
  r.decision = "Proxy";
  // An IPv4-mapped IPv6 address prints in its IPv4 form, as ip=10.0.0.9.
  r.original_ip = base::ParseIp("::ffff:10.0.0.9").value();
  // Durations are in nanoseconds: 35'400'000 prints as 35ms and 12'000'000 as 12ms. The dialing
  // and dialed lines use the last attempt.
  r.attempts = std::vector<conntrack::Attempt>{
      {"vantry-tunnel", "gw.test:443", {}, 35'400'000, "tunnel down", "tunnel-down"},
      {"vantry-connect", "gw.test:443", {}, 12'000'000, "", ""},
  };
  auto tls = std::make_shared<conntrack::TLSInfo>();
  tls->version = "TLS1.3";
  tls->server_name = "api.openai.test";
  r.tls = tls;
  // The prefix shows the process path's last part with its pid, tool[77].
  const std::string head = "14:03:07.250 #12 api.openai.test:443 tool[77] ";
  EXPECT_EQ(FormatEvent(Ev("accepted", r)), head + "accepted entry=shim client=127.0.0.1:5555");
  EXPECT_EQ(FormatEvent(Ev("classified", r)), head + "classified decision=Proxy ip=10.0.0.9");
  EXPECT_EQ(FormatEvent(Ev("dialing", r)), head + "dialing vantry-connect gw.test:443");
  EXPECT_EQ(FormatEvent(Ev("dialed", r)), head + "dialed vantry-connect gw.test:443 ok 12ms");
  EXPECT_EQ(FormatEvent(Ev("handshake", r)), head + "handshake TLS1.3 sni=api.openai.test");
  EXPECT_EQ(FormatEvent(Ev("splicing", r)), head + "splicing");

  r.outcome = "failed";
  r.cls = "reset";
  r.bytes_sent = 10;
  r.closed_by = "destination";
  r.start = base::ParseRFC3339("2025-03-05T14:03:07Z").value().ToTimePoint();
  // 1234567 µs is 1.234567 s, printed as duration=1.235s, rounded to milliseconds.
  r.end = r.start + 1234567us;
  r.error = "read: connection reset";
  EXPECT_EQ(FormatEvent(Ev("closed", r)),
            head + "closed failed reset sent=10 received=0 closed-by=destination duration=1.235s "
                   "attempts=\"vantry-tunnel gw.test:443 tunnel-down 35ms; vantry-connect gw.test:443 ok 12ms\" "
                   "err=\"read: connection reset\"");

  // Nothing else known: zero counts still show, and half a millisecond rounds to nothing.
  conntrack::Record bare;
  bare.id = 3;
  // With entry "remote" and neither host nor client set, the destination reads as a tunnel from
  // the gateway.
  bare.entry = "remote";
  bare.outcome = "ok";
  bare.start = r.start;
  bare.end = r.start + 400us;
  EXPECT_EQ(FormatEvent(Ev("closed", bare)),
            "14:03:07.250 #3 tunnel from Vantry closed ok sent=0 received=0 duration=0s");
  bare.bytes_sent = 7;
  bare.bytes_received = 9;
  // Times from a confused daemon, centuries apart, still print.
  conntrack::Record odd = bare;
  // start is the latest representable instant and end nearly the earliest, so end minus start
  // overflows int64. The test only asks that some negative duration prints.
  odd.start = conntrack::TimePoint(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()));
  odd.end = conntrack::TimePoint(std::chrono::nanoseconds(std::numeric_limits<int64_t>::min() + 1));
  EXPECT_NE(FormatEvent(Ev("closed", odd)).find(" duration=-"), std::string::npos);
  // Swapped, the difference is positive and just as far out of range.
  std::swap(odd.start, odd.end);
  EXPECT_NE(FormatEvent(Ev("closed", odd)).find(" duration="), std::string::npos);
  // FormatOpen shows the record's start time of day and the counts set just above, 7 and 9.
  EXPECT_EQ(FormatOpen(Ev("splicing", bare)), "#3 tunnel from Vantry open since 14:03:07.000, splicing sent=7 received=9");
}

// Times beyond the clock's range, which a daemon may send, are held at its first and last
// instants; those print as times of day like any other.
TEST_F(DiagnoseTest, EventsAtTheEdgesOfTheClockPrint) {
  auto m = watch::ParseMessage(
      R"({"open":{"stage":"splicing","time":"1500-01-01T00:00:00Z","record":{"id":5,"entry":"remote","host":"a.test",)"
      R"("port":443,"start":"1200-06-01T00:00:00Z","end":"9999-12-31T23:59:59Z"}}})");
  ASSERT_TRUE(m && m->open) << (m ? "no open member" : m.error().Message());
  // Both the event time and the record start lie before the clock's range, so both clamp to the
  // same instant and print the same 00:12:43.145.
  EXPECT_EQ(FormatOpen(*m->open), "#5 tunnel a.test:443 open since 00:12:43.145, splicing sent=0 received=0");
  conntrack::Event ev = *m->open;
  ev.stage = "splicing";
  EXPECT_EQ(FormatEvent(ev), "00:12:43.145 #5 tunnel a.test:443 splicing");
  // The other end of the range prints as the later time of day below.
  ev.time = conntrack::TimePoint::max();
  EXPECT_EQ(FormatEvent(ev), "23:47:16.854 #5 tunnel a.test:443 splicing");
}

// Destination choice, traced step by step: with only a client it reads "from client". An original
// IP and port give a bracketed IPv6 address with port. A host replaces both, gaining its port once
// one is set, and a host that is an IPv6 literal gets brackets too.
TEST_F(DiagnoseTest, DestinationFallsBackInOrder) {
  conntrack::Record r;
  r.id = 1;
  r.client = "127.0.0.1:9";
  EXPECT_EQ(Connection(r), "#1 from 127.0.0.1:9");
  r.original_ip = base::ParseIp("2001:db8::1").value();
  r.original_port = 8443;
  EXPECT_EQ(Connection(r), "#1 [2001:db8::1]:8443");
  r.host = "h.test";
  EXPECT_EQ(Connection(r), "#1 h.test");
  r.port = 80;
  EXPECT_EQ(Connection(r), "#1 h.test:80");
  r.host = "fe80::1";
  EXPECT_EQ(Connection(r), "#1 [fe80::1]:80");
}

TEST_F(DiagnoseTest, ProbeVerdicts) {
  conntrack::Record ok;
  ok.outcome = "ok";
  ok.decision = "Proxy";
  ok.attempts = std::vector<conntrack::Attempt>{{"vantry-tunnel", "gw:443", {}, 0, "down", "tunnel-down"},
                                                {"vantry-connect", "gw:443", {}, 0, "", ""}};
  conntrack::Record failed = ok;
  failed.outcome = "dial-failed";
  failed.cls = "dns";
  failed.decision = "";
  conntrack::Record failed_quiet = failed;
  failed_quiet.cls = "";
  failed.error = "lookup gw: no such host";
  conntrack::Record direct;
  direct.outcome = "ok";
  base::Error boom = base::MakeError("connection reset by peer");
  struct Case {
    std::optional<base::Error> err;
    std::optional<conntrack::Record> rec;
    bool unavailable;
    bool ok;
    std::string text;
  };
  // Unavailable mode ignores the record. Otherwise, an ok record names the route of its last
  // attempt, and a failed one adds its class and error. When the record has no error text, the
  // probe's own error is used instead, and a cancellation is not shown. With no record, the
  // verdict reads not redirected when the probe worked and not reported when it failed.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, true, "worked, with the service unavailable"},
      {boom, ok, true, false, "failed (connection reset by peer), with the service unavailable"},
      {std::nullopt, ok, false, true, "worked through vantry-connect, decision Proxy"},
      {std::nullopt, direct, false, true, "worked"},
      {std::nullopt, failed, false, false, "failed, dial-failed dns: lookup gw: no such host"},
      {boom, failed_quiet, false, false, "failed, dial-failed: connection reset by peer"},
      {base::ErrCanceled(), failed_quiet, false, false, "failed, dial-failed"},
      {boom, ok, false, false, "failed, decision Proxy, ok: connection reset by peer"},
      {std::nullopt, std::nullopt, false, true, "worked, but the agent did not see the connection: it was not redirected"},
      {boom, std::nullopt, false, false, "failed (connection reset by peer), and the agent did not report the connection"},
  };
  for (const auto& c : cases) {
    auto v = ProbeVerdict(c.err, c.rec, c.unavailable);
    EXPECT_EQ(v.ok, c.ok) << c.text;
    EXPECT_EQ(v.text, c.text);
  }
}

// The public roots built into the program are Debian's copy of the web PKI's roots, and a
// chain to a private CA is not among what they vouch for.
TEST_F(DiagnoseTest, BuiltInPublicRoots) {
  // More than 100 roots shows the embedded bundle loaded. The test CA's leaf must fail against it
  // with the TLS verification error, not some other error.
  EXPECT_GT(PublicRoots()->Size(), 100u);
  Trust t = CheckTrust("localhost", truststore::CertificatesFromPEM(Certs().leaf.cert_pem));
  ASSERT_TRUE(t.pub);
  EXPECT_TRUE(base::Is(*t.pub, base::ErrTlsVerify()));
}

TEST_F(DiagnoseTest, SummaryOfProbes) {
  auto targets = ParseTargets("a.test b.test").value();
  conntrack::Record rec;
  rec.attempts = std::vector<conntrack::Attempt>{{"vantry", "", {}, 0, "paused", "unavailable"}};
  // A period is added only where a verdict lacks one, and the footer counts the URLs.
  EXPECT_EQ(Summary(targets, {{true, "worked.", {}, std::nullopt}, {true, "worked through x", {}, std::nullopt}}),
            "https://a.test worked.\nhttps://b.test worked through x.\n\n2 of 2 URLs worked.");
  // A record with attempts adds a "Routes tried" line under its URL.
  EXPECT_EQ(Summary(targets, {{false, "failed, refused", {}, rec}, {false, "failed (x)", {}, std::nullopt}}),
            "https://a.test failed, refused.\n    Routes tried: vantry paused.\nhttps://b.test failed (x).\n\n"
            "2 of 2 URLs failed.");
}

// The checks against a live TLS 1.3 server (Debian's python3), with the root sets swapped.
TEST_F(DiagnoseTest, EndpointChecks) {
  Peer peer = StartPeer(true);
  ASSERT_NE(peer.port, 0);
  const std::string api = "https://localhost:" + std::to_string(peer.port);
  const std::string vantry = "https://127.0.0.1:" + std::to_string(peer.port) + "/";
  // The signing check then asks the same peer for kSigningHost, which the leaf also covers.
  SetSigningCheckHost(kSigningHost);
  auto ca_roots = truststore::Roots::FromPEM(Certs().ca.cert_pem);
  auto other_roots = truststore::Roots::FromPEM(Certs().other.cert_pem);
  const std::string cert = "certificate for \"localhost\" issued by \"Corvane Test CA\", ";

  struct Case {
    std::string name;
    std::shared_ptr<const truststore::Roots> system, pub;
    endpoints::Endpoints ep;
    std::vector<std::string> lines;
    std::vector<bool> ok;
  };
  // system and pub are set per case to steer each verdict. pub accepting gives "public"; only
  // system accepting gives "intercepted"; neither gives "untrusted". The other CA's PEM as the
  // shared text makes the signing check fail while the public checks pass.
  std::vector<Case> cases = {
      {"public", other_roots, ca_roots, {api, vantry, Certs().ca.cert_pem, {}},
       {"  API " + api + ": " + cert + "trusted, public CA",
        "  Vantry " + vantry + ": " + cert + "trusted, public CA",
        "  Vantry signing " + vantry + ": " + cert + "the Vantry CA"},
       {true, true, true}},
      {"intercepted", ca_roots, other_roots, {api, "", "", {}},
       {"  API " + api + ": INTERCEPTED, " + cert +
        "trusted by this machine only, not a public CA: something between this machine and the endpoint is "
        "inspecting TLS"},
       {false}},
      {"untrusted", other_roots, other_roots, {api, "", "", {}},
       {"  API " + api + ": " + cert +
        "not trusted: x509: certificate signed by unknown authority (unable to get local issuer certificate)"},
       {false}},
      {"signing by another CA", ca_roots, ca_roots, {"", vantry, Certs().other.cert_pem, {}},
       {"  Vantry " + vantry + ": " + cert + "trusted, public CA",
        "  Vantry signing " + vantry + ": INTERCEPTED, " + cert.substr(0, cert.size() - 2) +
            ", not the Vantry CA: something between this machine and Vantry is inspecting TLS, or the shared CAs are "
            "out of date"},
       {true, false}},
      {"no CA in the shared text", ca_roots, ca_roots, {"", vantry, "no pem here", {}},
       {"  Vantry " + vantry + ": " + cert + "trusted, public CA",
        "  Vantry signing " + vantry + ": no certificate in the shared Vantry CAs"},
       {true, false}},
      {"invalid URL", ca_roots, ca_roots, {"https://", "", "", {}}, {"  API https://: invalid URL \"https://\""}, {false}},
  };
  for (const auto& c : cases) {
    truststore::SetSystemForTesting(c.system);
    SetPublicRootsForTesting(c.pub);
    std::ostringstream out;
    // 15 s is each check's own limit, not a limit for the whole call.
    auto results = CheckEndpoints(base::Context::Background(), out, c.ep, 15s);
    std::string want;
    for (const auto& l : c.lines) want += l + "\n";
    EXPECT_EQ(out.str(), want) << c.name;
    ASSERT_EQ(results.size(), c.ok.size()) << c.name;
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].ok, c.ok[i]) << c.name << " " << i;
  }

  std::ostringstream out;
  // A closed port only has to yield a verdict starting "unreachable: ", whatever the dial error
  // says.
  auto down = CheckEndpoints(base::Context::Background(), out,
                             {"https://127.0.0.1:" + std::to_string(ClosedPort()), "", "", {}}, 15s);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_FALSE(down[0].ok);
  EXPECT_EQ(down[0].verdict.rfind("unreachable: ", 0), 0u) << down[0].verdict;
  EXPECT_EQ(EndpointsSummary(down), "1 of 1 endpoint checks failed.");
  EXPECT_EQ(EndpointsSummary({{"API", "", true, ""}, {"Vantry", "", true, ""}}), "2 of 2 endpoint checks passed.");
  EXPECT_EQ(EndpointsSummary({}), "0 of 0 endpoint checks passed.");
}

// The daemon's side of a probe: one watch for the probe, a second for the tunnel carriers,
// each connection served by a task of its own as the daemon does.
class FakeDaemon {
 public:
  using Script = std::function<void(int n, const std::string& request, base::Conn& c)>;
  // The socket path carries the pid so that two test binaries do not share it. A stale file is
  // removed before binding, and SetSocketPath points the code under test at this socket.
  explicit FakeDaemon(Script s) : script_(std::move(s)) {
    path_ = ::testing::TempDir() + "/diagnose_daemon_" + std::to_string(::getpid()) + ".sock";
    std::filesystem::remove(path_);
    listener_ = std::move(base::ListenUnix(path_).value());
    watch::SetSocketPath(path_);
    // The accept loop returns when Accept fails, which happens once the destructor closes the
    // listener.
    accept_ = base::Task::Start([this] {
      for (int n = 0;; ++n) {
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        std::shared_ptr<base::Conn> conn = std::move(*c);
        std::lock_guard lock(mu_);
        // Each connection runs in its own task, kept in conns_ under mu_ so the destructor can
        // reach them after the accept loop is joined.
        conns_.push_back(base::Task::Start([this, n, conn] {
          std::string req;
          char ch = 0;
          while (ch != '\n' && conn->Read(std::span<char>(&ch, 1)).value_or(0) == 1) req += ch;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
          }
          script_(n, req, *conn);
          conn->Close();
        }));
      }
    });
  }
  // Closing the listener first ends the accept loop; joining it before clearing conns_ means no
  // new task is added during the clear.
  ~FakeDaemon() {
    listener_->Close();
    accept_.Join();
    std::lock_guard lock(mu_);
    conns_.clear();
    std::filesystem::remove(path_);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Script script_;
  std::string path_;
  std::unique_ptr<base::Listener> listener_;
  std::mutex mu_;
  std::vector<base::Task> conns_;
  std::vector<std::string> requests_;
  base::Task accept_;
};

// Wraps an event as one JSON line under the given member, e.g. {"open":...} followed by a newline.
std::string Line(const char* member, const conntrack::Event& ev) {
  return std::string("{\"") + member + "\":" + conntrack::ToJson(ev) + "}\n";
}

TEST_F(DiagnoseTest, ProbeThroughTheAgent) {
  Peer peer = StartPeer(true);
  ASSERT_NE(peer.port, 0);
  truststore::SetSystemForTesting(truststore::Roots::FromPEM(Certs().ca.cert_pem));
  SetPublicRootsForTesting(truststore::Roots::FromPEM(Certs().ca.cert_pem));
  auto target = ParseTarget("https://localhost:" + std::to_string(peer.port) + "/v1?q=1").value();

  conntrack::Record carrier;
  carrier.id = 4;
  carrier.entry = "remote";
  carrier.host = "localhost";
  carrier.port = peer.port;
  carrier.bytes_sent = 100;
  carrier.bytes_received = 200;
  // Connection 0 is the probe's own watch; any later one is the check of the tunnel connections.
  // The carrier is reported open in both, first with 100/200 bytes and then with 150/260, so the
  // probe prints the difference: sent=50 received=60.
  auto daemon = std::make_unique<FakeDaemon>([&](int n, const std::string&, base::Conn& c) {
    conntrack::Record now = carrier;
    if (n == 0) {
      (void)c.Write(Line("open", Ev("splicing", carrier)) + "{\"ready\":true}\n");
      // Report the probe's own connection once the server has seen its request.
      peer.proc->WaitForLine("HOST");
      conntrack::Record r;
      r.id = 9;
      r.entry = "shim";
      r.host = "localhost";
      r.port = peer.port;
      r.decision = "Proxy";
      r.outcome = "ok";
      // A 3'000'000 ns dial through the vantry-tunnel route, the route the verdict then names.
      r.attempts = std::vector<conntrack::Attempt>{{"vantry-tunnel", "gw.test:443", {}, 3'000'000, "", ""}};
      (void)c.Write(Line("event", Ev("dialed", r)));
      (void)c.Write(Line("event", Ev("closed", r)));
      char b;
      (void)c.Read(std::span<char>(&b, 1));  // until the probe closes its watch
    } else {
      now.bytes_sent = 150;
      now.bytes_received = 260;
      (void)c.Write(Line("open", Ev("splicing", now)) + "{\"ready\":true}\n");
    }
  });
  std::ostringstream out;
  Result r = Probe(base::Context::Background(), out, target, 15s, false);
  EXPECT_TRUE(r.ok) << out.str();
  EXPECT_EQ(r.verdict, "worked through vantry-tunnel, decision Proxy");
  ASSERT_TRUE(r.record);
  EXPECT_EQ(r.record->id, 9u);
  // The three steps are the connect, the TLS handshake with its trust verdict, and the HTTP
  // response.
  ASSERT_EQ(r.steps.size(), 3u) << out.str();
  EXPECT_EQ(r.steps[0].rfind("connected to ", 0), 0u);
  EXPECT_NE(r.steps[1].find("TLS handshake done in "), std::string::npos);
  EXPECT_NE(r.steps[1].find("trusted, public CA"), std::string::npos) << r.steps[1];
  EXPECT_EQ(r.steps[2].rfind("HTTP response \"200 OK\" in ", 0), 0u) << r.steps[2];
  auto requests = daemon->Requests();
  daemon.reset();  // its tasks have read the peer's output
  ASSERT_EQ(requests.size(), 2u);
  // Both watches send the same filter: the target's port, this test process's pid, the target's
  // host, and open set to true.
  std::string filter = "{\"filter\":{\"port\":" + std::to_string(peer.port) + ",\"pid\":" + std::to_string(::getpid()) +
                       ",\"remoteHost\":\"localhost\",\"open\":true}}\n";
  EXPECT_EQ(requests[0], filter);
  EXPECT_EQ(requests[1], filter);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("Probing " + target.String() + "\n", 0), 0u) << text;
  EXPECT_NE(text.find(" #4 tunnel localhost:" + std::to_string(peer.port) + " open since "), std::string::npos) << text;
  EXPECT_NE(text.find("  14:03:07.250 #9 localhost:" + std::to_string(peer.port) + " closed ok sent=0 received=0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" #4 tunnel localhost:" + std::to_string(peer.port) +
                      " carried sent=50 received=60 during the probe"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nResult: worked through vantry-tunnel, decision Proxy\n"), std::string::npos) << text;
  // What the server saw: the request as an application sends it.
  EXPECT_NE(peer.proc->Output().find("HOST localhost:" + std::to_string(peer.port) + " UA Corvane-Diagnose"),
            std::string::npos)
      << peer.proc->Output();
}

// With the fake clock, the record wait cannot end before kRecordWait has passed. At 1 ms short
// there is still no verdict; the last 1 ms lets the probe decide.
TEST_F(DiagnoseTest, ProbeWithoutARecordWaitsItsTimeThenDecides) {
  Peer peer = StartPeer(false);
  ASSERT_NE(peer.port, 0);
  base::FakeClock clock;
  SetClockForTesting(&clock);
  base::Chan<int> done(1);
  FakeDaemon daemon([&](int n, const std::string&, base::Conn& c) {
    (void)c.Write("{\"ready\":true}\n");
    // Holds the probe's watch open until the probe has decided, so the verdict comes from the
    // timer and not from the watch closing.
    if (n == 0) (void)done.Recv(base::Context::Background());
  });
  auto target = ParseTarget("http://127.0.0.1:" + std::to_string(peer.port)).value();
  std::ostringstream out;
  Result r;
  base::Task t = base::Task::Start([&] { r = Probe(base::Context::Background(), out, target, 15s, false); });
  // Waits until the probe has armed its timer on the fake clock before advancing it.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(kRecordWait - 1ms);
  EXPECT_TRUE(r.verdict.empty());
  clock.Advance(1ms);
  t.Join();
  (void)done.Send(base::Context::Background(), 1);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.verdict, "worked, but the agent did not see the connection: it was not redirected");
  EXPECT_FALSE(r.record);
  EXPECT_EQ(r.steps.back().rfind("HTTP response \"200 OK\"", 0), 0u) << out.str();
}

// A service that accepts a watch and then says nothing holds a probe no longer than its limit,
// whether it stalls on the probe's own watch or on the check of the tunnel connections.
TEST_F(DiagnoseTest, ProbeEndsWithinItsLimitWhenTheServiceStalls) {
  struct Case {
    const char* name;
    // On a closed port the connect fails at once. The fake clock drives only the record wait, so
    // the stall itself must end by the 200 ms limit, and the 60 s guard shows whether it did.
    bool first_answers;  // the probe's watch gets "ready"; the carriers' watch never does
    std::string want_line;
  };
  const Case cases[] = {
      {"stalls on the probe's watch", false, "  the service did not answer within 200ms"},
      {"stalls on the tunnel connections", true, "  tunnel connections not checked: the service did not answer within 200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    SetClockForTesting(&clock);
    FakeDaemon daemon([&](int n, const std::string&, base::Conn& conn) {
      if (n == 0 && c.first_answers) (void)conn.Write("{\"ready\":true}\n");
      char b;
      (void)conn.Read(std::span<char>(&b, 1));  // silent until the probe goes
    });
    auto target = ParseTarget("http://127.0.0.1:" + std::to_string(ClosedPort())).value();
    // Only a guard for the test itself: the probe must end long before it by its own limit.
    auto [guard, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    base::CancelOnExit end_guard(cancel);
    std::ostringstream out;
    Result r;
    base::Task t = base::Task::Start([&] { r = Probe(guard, out, target, 200ms, false); });
    if (c.first_answers) {
      ASSERT_TRUE(clock.AwaitPending(1));
      // Moves the probe past its record wait and on to the carriers' watch, which never answers.
      clock.Advance(kRecordWait);
    }
    t.Join();
    EXPECT_FALSE(guard.Done()) << "the probe waited for the service without a limit";
    EXPECT_FALSE(r.ok);
    EXPECT_NE(out.str().find(c.want_line + "\n"), std::string::npos) << out.str();
    // Reset inside the loop because each clock goes out of scope at the end of its iteration.
    SetClockForTesting(nullptr);
  }
}

TEST_F(DiagnoseTest, ProbeWithTheServiceUnavailable) {
  // Bound to ::1 so the target is an IPv6 literal.
  Peer peer = StartPeer(true, "::1");
  ASSERT_NE(peer.port, 0);
  // Fails the test if unavailable mode opens any watch at all.
  SetOpenWatch([](const base::Context&, const watch::Filter&) -> base::Result<std::unique_ptr<watch::Watch>> {
    ADD_FAILURE() << "no watch in the unavailable mode";
    return base::Fail("unexpected");
  });
  auto target = ParseTarget("https://[::1]:" + std::to_string(peer.port) + "/").value();
  std::ostringstream out;
  Result r = Probe(base::Context::Background(), out, target, 15s, true);
  EXPECT_TRUE(r.ok) << out.str();
  EXPECT_EQ(r.verdict, "worked, with the service unavailable");
  EXPECT_EQ(r.steps[0].rfind("connected to [::1]:" + std::to_string(peer.port) + " in ", 0), 0u) << r.steps[0];
  // An address is not a server name: no SNI, and the Host header as the URL writes it.
  peer.proc->WaitForLine("HOST");
  EXPECT_NE(peer.proc->Output().find("SNI -"), std::string::npos) << peer.proc->Output();
  EXPECT_NE(peer.proc->Output().find("HOST [::1]:" + std::to_string(peer.port) + " "), std::string::npos)
      << peer.proc->Output();

  auto closed = ParseTarget("http://127.0.0.1:" + std::to_string(ClosedPort())).value();
  std::ostringstream out2;
  // A refused connect gives a single step, with the failure text in parentheses ahead of the
  // unavailable note.
  Result f = Probe(base::Context::Background(), out2, closed, 15s, true);
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.verdict.rfind("failed (", 0), 0u) << f.verdict;
  EXPECT_NE(f.verdict.find("), with the service unavailable"), std::string::npos) << f.verdict;
  EXPECT_EQ(f.steps.size(), 1u);
  EXPECT_EQ(f.steps[0].rfind("connect failed after ", 0), 0u);
}

TEST_F(DiagnoseTest, ProbeAndReachabilityWhenTheWatchFails) {
  // The error wraps ErrNotPermitted, so ServiceReachable's error can be matched with base::Is. The
  // probe prints the message and nothing after it.
  SetOpenWatch([](const base::Context&, const watch::Filter& f) -> base::Result<std::unique_ptr<watch::Watch>> {
    EXPECT_EQ(f.pid, ::getpid());
    return base::Fail(base::Errorf("{}: dial unix: permission denied", watch::ErrNotPermitted()));
  });
  std::ostringstream out;
  Result r = Probe(base::Context::Background(), out, ParseTarget("a.test").value(), 15s, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.verdict, "could not be tested: " + watch::ErrNotPermitted().Message() + ": dial unix: permission denied");
  EXPECT_EQ(out.str(), "Probing https://a.test\n  " + watch::ErrNotPermitted().Message() +
                           ": dial unix: permission denied\n");
  auto st = ServiceReachable(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), watch::ErrNotPermitted()));
}

}  // namespace
}  // namespace corvane::diag::diagnose
