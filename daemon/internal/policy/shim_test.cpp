/*
 * Tests the shim at three levels. ShimHandleTest drives HandleConn directly over a socket pair,
 * with fixed metadata, a fresh hub per fixture and one reply server used as both original
 * destination and gateway; it checks the status, the reply and the tracking record. A death test
 * runs Run in a child process while threads are short. ShimEndToEnd starts the real preamble
 * listener and peer verifier, a preamble-writer binary acting as the extension, and Python and
 * openssl servers, then sends curl and openssl clients through the whole path.
 */
#include "daemon/internal/policy/shim.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/process.h"
#include "base/testing/testca.h"
#include "base/testing/threads.h"
#include "daemon/internal/policy/macosdriver/listener.h"
#include "daemon/internal/policy/testing_conn.h"
#include "daemon/internal/policy/testing_server.h"
#include "tests/fixtures/yamuxpeer/process.h"

namespace corvane::daemon::policy {
namespace {

namespace fs = std::filesystem;
using base::Context;
using std::chrono::milliseconds;

// Metadata handed to the shim as the redirector would: one entry for every connection.
class FixedInfo final : public ConnInfoSource {
 public:
  // Hands out the same metadata, or none, for every connection. ExcludeAddress keeps the last
  // requested seconds for the test to read.
  explicit FixedInfo(std::optional<ConnInfo> info) : info_(std::move(info)) {}
  std::optional<ConnInfo> LookupConnInfo(const base::Conn&) const override { return info_; }
  void ExcludeAddress(const base::Conn&, int64_t seconds) override { excluded_ = seconds; }
  std::optional<ConnInfo> info_;
  std::atomic<int64_t> excluded_{0};
};

// Reads what comes back on the client end until the peer closes.
std::string ReadAll(base::Conn& c) {
  // The 10 s deadline bounds a hung splice; a read error or end of stream returns whatever
  // arrived.
  std::string out;
  char buf[4096];
  c.SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  for (;;) {
    auto n = c.Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// What one handled connection left behind: HandleConn's status and the conntrack events seen up to
// the record's close.
struct Outcome {
  base::Status status;
  std::vector<conntrack::Event> events;
};

class ShimHandleTest : public ::testing::Test {
 protected:
  ShimHandleTest() {
    engine_ = std::make_shared<Engine>();
    // In these tests managed.test and its subdomains are decided Proxy; the update must succeed
    // for the decisions below to hold.
    EXPECT_TRUE(engine_->Update({"direct.managed.test"}, {"*.managed.test", "managed.test"}));
  }

  // Runs one connection through HandleConn; `send` is what the application writes first.
  Outcome Run(ShimConfig cfg, std::optional<ConnInfo> info, const std::string& send, std::string* reply = nullptr) {
    // Each run tracks on the fixture's own hub, so events from other tests never mix in.
    cfg.Hub = &hub_;
    // A short peek keeps the silent-client cases fast; tests that set their own timeout keep it.
    if (cfg.PeekTimeout.count() == 0) cfg.PeekTimeout = milliseconds(300);
    // Subscribed before the record starts, so its first event is not missed.
    auto sub = hub_.Subscribe(64);
    // No listener is given because only HandleConn is called here, never Run.
    Shim shim(cfg, engine_, nullptr, std::make_shared<FixedInfo>(info));
    auto pair = base::SocketPair();
    EXPECT_TRUE(pair.has_value());
    auto& [app, theirs] = *pair;
    if (!send.empty()) {
      // Written before HandleConn runs, so the peek finds the bytes already waiting.
      EXPECT_TRUE(app->Write(send));
    }
    std::unique_ptr<base::Conn> client = std::move(theirs);
    // The test opens the record itself, as Run does for each accepted connection.
    auto tracked = hub_.Start("shim", "test");
    Outcome out;
    out.status = shim.HandleConn(conntrack::NewContext(Context::Background(), tracked), client);
    // The failure handling mirrors Run's task, so a failed record still reaches its closed stage.
    if (!out.status) {
      if (client) client->Close();
      tracked.Fail(out.status.error());
    } else if (reply) {
      (void)app->CloseWrite();  // lets a server that waits for more see the end
      *reply = ReadAll(*app);
    }
    // Closing the application end lets the splice see the end of the flow.
    app->Close();
    // Collect events until the record is closed.
    for (;;) {
      auto ev = sub->C().Recv(Context::Background());
      if (!ev) break;
      out.events.push_back(*ev);
      // The closed stage is the last event collected; Recv blocks until it arrives.
      if (ev->stage == conntrack::kStageClosed) break;
    }
    return out;
  }

  // A splice's thread may still be finishing its record after the closing event reached the
  // test; the hub therefore lives until the program ends (kept reachable, never freed).
  static conntrack::Hub& LastingHub() {
    static auto* hubs = new std::vector<std::unique_ptr<conntrack::Hub>>();
    hubs->push_back(std::make_unique<conntrack::Hub>());
    return *hubs->back();
  }
  // Every fixture instance gets a new hub from LastingHub.
  conntrack::Hub& hub_ = LastingHub();
  std::shared_ptr<Engine> engine_;
  // Answers every connection with pong and records what it received. It serves as both the
  // original destination and the gateway below.
  testing::ReplyServer server_{"pong"};
};

ConnInfo Original(uint16_t port, const char* process = "curl") {
  return ConnInfo{.IP = *base::ParseIp("127.0.0.1"), .Port = port, .ProcessName = process, .PID = 4242};
}

// Returns the record carried by the last event, which is the closed one; the outcome must hold at
// least one event.
const conntrack::Record& Final(const Outcome& o) { return o.events.back().record; }

TEST_F(ShimHandleTest, UnmanagedHostGoesToTheOriginalDestination) {
  std::string reply;
  // The original IP is known, so the direct path dials it rather than the host name.
  auto o = Run({}, Original(server_.Port()), "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", &reply);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().Message();
  EXPECT_EQ(reply, "pong");
  ASSERT_EQ(server_.Received().size(), 1u);
  // The destination receives exactly the peeked bytes, written before the splice starts.
  EXPECT_EQ(server_.Received()[0], "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n");
  const auto& r = Final(o);
  EXPECT_EQ(r.decision, "Direct");
  EXPECT_EQ(r.host, "example.org");
  EXPECT_EQ(r.process, "curl");
  ASSERT_TRUE(r.attempts.has_value());
  // direct-ip is the route DialOriginalDst records for a dial to the IP.
  EXPECT_EQ(r.attempts->front().route, "direct-ip");
}

TEST_F(ShimHandleTest, ManagedHostGoesUpstream) {
  std::string dialed;
  ShimConfig cfg;
  std::vector<std::string> reported;
  cfg.ReportHost = [&](std::string_view h) { reported.emplace_back(h); };
  cfg.DialUpstream = [&](const Context& ctx, std::string_view addr) -> base::Result<std::unique_ptr<base::Conn>> {
    dialed = addr;
    auto c = base::DialTcp(ctx, "127.0.0.1:" + std::to_string(server_.Port()));
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<base::Conn>(std::move(*c));
  };
  std::string reply;
  // The original port (from the preamble) wins over the one in the Host header; the rules
  // match without regard to case.
  auto o = Run(cfg, Original(80), "GET / HTTP/1.1\r\nhost: API.managed.test:8080\r\n\r\n", &reply);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().Message();
  // The upstream is addressed by the host as written, with its case kept, and with the preamble's
  // port 80 instead of 8080.
  EXPECT_EQ(dialed, "API.managed.test:80");
  EXPECT_EQ(reply, "pong");
  EXPECT_EQ(reported, std::vector<std::string>{"API.managed.test"});
  EXPECT_EQ(Final(o).decision, "Proxy");
}

TEST_F(ShimHandleTest, UpstreamUnavailableGoesDirectOtherFailuresFailClosed) {
  ShimConfig unavailable;
  unavailable.DialUpstream = [](const Context&, std::string_view) -> base::Result<std::unique_ptr<base::Conn>> {
    // A wrapped unavailable error still matches, so the flow goes direct to the reply server.
    return base::Fail(base::Wrap(ErrUpstreamUnavailable(), "paused"));
  };
  std::string reply;
  auto o = Run(unavailable, Original(server_.Port()), "GET / HTTP/1.1\r\nHost: managed.test\r\n\r\n", &reply);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().Message();
  EXPECT_EQ(reply, "pong");
  // The decision stays Proxy even though the flow went direct.
  EXPECT_EQ(Final(o).decision, "Proxy");

  // No dialer at all: a declined attempt, then direct.
  auto none = Run({}, Original(server_.Port()), "GET / HTTP/1.1\r\nHost: managed.test\r\n\r\n", &reply);
  ASSERT_TRUE(none.status.has_value());
  ASSERT_TRUE(Final(none).attempts.has_value());
  EXPECT_EQ(Final(none).attempts->at(0).route, "vantry");
  EXPECT_EQ(Final(none).attempts->at(0).error, "no upstream configured");
  // The direct dial to the original IP is the second attempt on the same record.
  EXPECT_EQ(Final(none).attempts->at(1).route, "direct-ip");

  ShimConfig broken;
  broken.DialUpstream = [](const Context&, std::string_view) -> base::Result<std::unique_ptr<base::Conn>> {
    return base::Fail("gateway refused");
  };
  // The count taken before the failed run shows whether anything was sent direct.
  std::size_t before = server_.Received().size();
  auto failed = Run(broken, Original(server_.Port()), "GET / HTTP/1.1\r\nHost: managed.test\r\n\r\n");
  // Any other dialer error fails the flow. The message is HandleConn's prefix followed by the
  // dialer's own error, with the port taken from the metadata.
  ASSERT_FALSE(failed.status.has_value());
  EXPECT_EQ(failed.status.error().Message(),
            "host: 'managed.test' ip: '127.0.0.1' process: 'curl': unable to dial upstream 'managed.test:" +
                std::to_string(server_.Port()) + "': gateway refused");
  EXPECT_EQ(server_.Received().size(), before);  // nothing went direct
  EXPECT_EQ(Final(failed).outcome, "failed");
}

TEST_F(ShimHandleTest, NoHostFound) {
  // A silent client goes direct to its original destination after the peek time.
  std::string reply;
  // Nothing is written, so the peek ends at the 300 ms deadline with no host, and the flow goes to
  // the original IP with no first bytes.
  auto silent = Run({}, Original(server_.Port()), "", &reply);
  ASSERT_TRUE(silent.status.has_value()) << silent.status.error().Message();
  EXPECT_EQ(Final(silent).decision, "Direct");
  EXPECT_EQ(Final(silent).host, "");

  // A CONNECT request is not HTTP to the sniffer and names no host.
  auto connect = Run({}, std::nullopt, "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n");
  ASSERT_FALSE(connect.status.has_value());
  EXPECT_TRUE(connect.status.error().Message().starts_with("host: '' ip: '' process: '': unable to peek and classify local: "))
      << connect.status.error().Message();
  EXPECT_TRUE(connect.status.error().Message().ends_with("shim: could not extract host (no Host header / SNI)"));
}

// A ClientHello whose only record is whole and carries no extension, so no server name.
std::string HelloWithoutServerName() {
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, 0);
  body += std::string("\x00\x02\x13\x01\x01\x00\x00\x00", 8);  // one suite, no compression, no extensions
  // The body is 2 + 32 + 1 + 8 = 43 bytes. Lengths are written as high byte then low byte of the
  // sizes, so the handshake's last two length bytes are 0 and 43, and the record's length bytes
  // carry the handshake's 4 + 43 = 47.
  std::string hs = std::string("\x01\x00", 2) + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size());
  hs += body;
  return std::string("\x16\x03\x01", 3) + static_cast<char>(hs.size() >> 8) + static_cast<char>(hs.size()) + hs;
}

TEST_F(ShimHandleTest, AWholeHeadWithoutAHostDecidesAtOnce) {
  for (const std::string& first : {HelloWithoutServerName(), std::string("GET / HTTP/1.0\r\nAccept: */*\r\n\r\n")}) {
    ShimConfig cfg;
    cfg.Hub = &hub_;
    cfg.PeekTimeout = std::chrono::hours(1);  // only the bytes can end the peek early
    Shim shim(cfg, engine_, nullptr, std::make_shared<FixedInfo>(Original(server_.Port())));
    auto pair = base::SocketPair();
    ASSERT_TRUE(pair.has_value());
    auto& [app, theirs] = *pair;
    ASSERT_TRUE(app->Write(first));
    std::unique_ptr<base::Conn> client = std::move(theirs);
    auto tracked = hub_.Start("shim", "test");
    // A capacity of one lets the handler thread signal without blocking, even after the test has
    // stopped waiting.
    base::Chan<bool> handled{1};
    base::Status status = base::Ok();
    std::thread t([&] {
      status = shim.HandleConn(conntrack::NewContext(Context::Background(), tracked), client);
      handled.TrySend(true);
    });
    // Against an hour-long peek, ten seconds counts as at once here.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(10));
    base::CancelOnExit guard(cancel);
    const bool decided = handled.Recv(ctx).has_value();
    EXPECT_TRUE(decided) << "the shim waited for more bytes after a whole head without a host";
    app->Close();  // ends a peek still waiting
    t.join();
    // Either way the flow went to the reply server's original IP, so HandleConn must have
    // succeeded.
    EXPECT_TRUE(status.has_value()) << status.error().Message();
  }
}

TEST_F(ShimHandleTest, FailedDirectDialAsksForExclusion) {
  // An IPv4 original IP takes DialOriginalDst's single-dial branch. When that dial fails, the
  // redirector is asked to exclude the address.
  auto info = std::make_shared<FixedInfo>(Original(1));
  ShimConfig cfg;
  cfg.Hub = &hub_;
  cfg.PeekTimeout = milliseconds(200);
  Shim shim(cfg, engine_, nullptr, info);
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE(pair->first->Write("GET / HTTP/1.1\r\nHost: example.org\r\n\r\n"));
  std::unique_ptr<base::Conn> client = std::move(pair->second);
  auto s = shim.HandleConn(Context::Background(), client);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("host: 'example.org' ip: '127.0.0.1' process: 'curl': unable to dial original dst 127.0.0.1:1: "))
      << s.error().Message();
  // No timeout was configured, so the redirector receives the constructor's default of 3600 s.
  EXPECT_EQ(info->excluded_.load(), 3600);
}

// ---- end to end: applications through a preamble writer, the preamble listener and the shim

std::string WriterPath() {
  // fs::canonical throws when the binary is missing; the end-to-end fixture checks for it first.
  // The verifier is built from this path, so the writer counts as the extension.
  return fs::canonical(fixtures::BinaryDir() + "/tests/fixtures/preamblewriter/corvane-test-preamble-writer").string();
}

// Hands the shim the connections a test gives it.
class QueueListener final : public ConnListener {
 public:
  // A closed queue or an ended context reports ErrNetClosed, which makes Run stop serving.
  base::Result<std::unique_ptr<base::Conn>> Accept(const Context& ctx) override {
    auto c = conns.Recv(ctx);
    if (!c) return base::Fail(base::ErrNetClosed());
    return std::move(*c);
  }
  void Close() override { conns.Close(); }
  std::string Addr() const override { return "queue"; }
  // Holds up to four connections waiting for Accept.
  base::Chan<std::unique_ptr<base::Conn>> conns{4};
};

// A connection the shim finds no thread for is closed, and the shim goes on serving. Runs in a
// child process, which exits with 0 when all went as it should.
int ShimWithoutThreads() {
  auto listener = std::make_shared<QueueListener>();
  Shim shim(ShimConfig{}, nullptr, listener, nullptr);
  // Run starts before the shortage, so its own thread already exists.
  base::Task runner = base::Task::Start([&] { shim.Run(Context::Background()); });
  base::testing::ThreadShortage shortage;
  // Each failing step returns its own code, so the exit code names the step that failed.
  if (!shortage.Start()) return 3;
  auto [app, accepted] = testing::TcpPair();
  if (!listener->conns.Send(Context::Background(), std::move(accepted))) return 4;
  app->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  char buf[8];
  // End of stream means the shim closed the connection. Data would mean the connection was served,
  // and a timeout would mean it was neither served nor closed.
  auto n = app->Read(std::span<char>(buf, sizeof buf));
  if (n && *n != 0) return 5;
  if (!n && base::Is(n.error(), base::ErrTimeout())) return 6;  // neither closed nor served
  // Closing the listener ends Run's accept loop, so Join returns only if the shim kept running.
  listener->Close();
  runner.Join();
  return 0;
}

TEST(ShimDeathTest, AConnectionWithoutAThreadIsClosedAndTheShimGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user with a thread limit";
  // The threadsafe style starts the child from the beginning of the test binary, so no thread of
  // the parent carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit passes the child's result straight back as its exit code, without running destructors.
  EXPECT_EXIT(std::_Exit(ShimWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

class PreambleRedirector final : public ConnInfoSource {
 public:
  explicit PreambleRedirector(std::shared_ptr<macosdriver::PreambleListener> l) : l_(std::move(l)) {}
  std::optional<ConnInfo> LookupConnInfo(const base::Conn& c) const override {
    auto m = l_->Lookup(&c);
    if (!m) return std::nullopt;
    // Metadata comes from the preamble the listener read for this connection; the process name is
    // the file part of the preamble's path.
    return ConnInfo{.IP = m->dst, .Port = m->DstPort, .ProcessName = conntrack::ProcessFileOf(m->Path), .PID = m->PID};
  }
  void ExcludeAddress(const base::Conn&, int64_t) override {}

 private:
  std::shared_ptr<macosdriver::PreambleListener> l_;
};

class ShimEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/curl", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0) {
      GTEST_SKIP() << "curl and openssl are needed";
    }
    if (!fs::exists(fixtures::BinaryDir() + "/tests/fixtures/preamblewriter/corvane-test-preamble-writer")) {
      GTEST_SKIP() << "the preamble writer is not built";
    }
    // A per-process directory keeps concurrent runs apart.
    dir_ = fs::temp_directory_path() / ("shim-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "page.html") << "hello through the shim";
    // Listening first gives the port that the writers are told about.
    auto ln = base::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln.has_value());
    shim_port_ = (*ln)->Port();
    // The writer binary is the one executable the verifier accepts as the extension.
    verifier_ = std::make_shared<macosdriver::ExtensionPeerVerifier>(WriterPath());
    listener_ = macosdriver::PreambleListener::New(std::move(*ln),
                                                   [v = verifier_](const base::Conn& c, int32_t peer_fd) { return v->Verify(c, peer_fd); });
    engine_ = std::make_shared<Engine>();
    // Only managed.test is Proxy; every other host goes direct.
    ASSERT_TRUE(engine_->Update({}, {"managed.test"}));
    ShimConfig cfg;
    cfg.Hub = &hub_;
    // The dialer runs on connection tasks, so the list of requested addresses is guarded by mu_.
    // Every upstream flow lands on the HTTP server.
    cfg.DialUpstream = [this](const Context& ctx, std::string_view addr) -> base::Result<std::unique_ptr<base::Conn>> {
      {
        std::lock_guard lock(mu_);
        upstream_.emplace_back(addr);
      }
      // The test's gateway: everything managed lands on the HTTP server.
      auto c = base::DialTcp(ctx, "127.0.0.1:" + std::to_string(http_port_));
      if (!c) return base::Fail(c.error());
      return std::unique_ptr<base::Conn>(std::move(*c));
    };
    shim_ = std::make_unique<Shim>(cfg, engine_, listener_, std::make_shared<PreambleRedirector>(listener_));
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    cancel_ = cancel;
    run_ = base::Task::Start([this, ctx] { shim_->Run(ctx); });

    // Port 0 lets the server choose its port, which is parsed from the line it prints once it is
    // serving.
    auto http = fixtures::Subprocess::Start(
        {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", (dir_ / "www").string()},
        {}, true);
    ASSERT_TRUE(http.has_value()) << http.error().Message();
    http_ = std::move(*http);
    auto line = http_->WaitLine("Serving HTTP on");
    ASSERT_TRUE(line.has_value());
    http_port_ = static_cast<uint16_t>(std::stoi(line->substr(line->find(" port ") + 6)));

    auto ca = base::testing::MakeTestCa();
    // The leaf certificate covers tls.test and 127.0.0.1.
    auto leaf = base::testing::IssueCert(ca, {"tls.test", "127.0.0.1"}, base::testing::CertUse::kServer);
    std::ofstream(dir_ / "cert.pem") << leaf.cert_pem;
    std::ofstream(dir_ / "key.pem") << leaf.key_pem;
    auto tls = fixtures::Subprocess::Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert",
                                            (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string()},
                                           {}, true);
    ASSERT_TRUE(tls.has_value());
    tls_ = std::move(*tls);
    auto accept = tls_->WaitLine("ACCEPT");
    ASSERT_TRUE(accept.has_value());
    // The port follows the last colon of the ACCEPT line.
    tls_port_ = static_cast<uint16_t>(std::stoi(accept->substr(accept->rfind(':') + 1)));
  }
  void TearDown() override {
    // The shim is stopped and joined before the listener is closed and the files are removed.
    if (cancel_) cancel_();
    if (run_.Joinable()) run_.Join();
    if (listener_) listener_->Close();
    fs::remove_all(dir_);
  }

  // A preamble writer standing in for the extension, for flows to `dst`.
  std::unique_ptr<fixtures::Subprocess> Writer(const std::string& dst, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {WriterPath(), "--shim", "127.0.0.1:" + std::to_string(shim_port_), "--dst", dst};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto w = fixtures::Subprocess::Start(argv);
    EXPECT_TRUE(w.has_value());
    auto line = (*w)->WaitLine("listening ");
    EXPECT_TRUE(line.has_value());
    // "listening " is 10 characters, so the rest of the line is the writer's address. Each call
    // overwrites writer_addr_.
    writer_addr_ = line->substr(10);
    return std::move(*w);
  }

  base::Result<base::ProcessResult> Curl(std::vector<std::string> args) {
    base::ProcessOptions o;
    // Silent but still showing errors, with a limit of 10 s per request.
    o.argv = {"/usr/bin/curl", "-sS", "--max-time", "10"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return base::RunProcess(Context::Background(), o);
  }

  fs::path dir_;
  conntrack::Hub hub_;
  uint16_t shim_port_ = 0, http_port_ = 0, tls_port_ = 0;
  std::string writer_addr_;
  std::shared_ptr<macosdriver::ExtensionPeerVerifier> verifier_;
  std::shared_ptr<macosdriver::PreambleListener> listener_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Shim> shim_;
  base::CancelFunc cancel_;
  base::Task run_;
  std::unique_ptr<fixtures::Subprocess> http_, tls_;
  std::mutex mu_;
  std::vector<std::string> upstream_;
};

TEST_F(ShimEndToEnd, HttpAndTlsFlows) {
  auto w = Writer("127.0.0.1:" + std::to_string(http_port_));
  // Unmanaged: straight to the original destination.
  auto direct = Curl({"-H", "Host: plain.test", "http://" + writer_addr_ + "/page.html"});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->out, "hello through the shim") << direct->err;
  // Managed: through the upstream dialer.
  auto managed = Curl({"-H", "Host: managed.test", "http://" + writer_addr_ + "/page.html"});
  ASSERT_TRUE(managed.has_value());
  EXPECT_EQ(managed->out, "hello through the shim") << managed->err;
  {
    std::lock_guard lock(mu_);
    // Only the managed flow reached the dialer, requested by host name with the preamble's
    // destination port rather than the writer's port that curl used.
    EXPECT_EQ(upstream_, std::vector<std::string>{"managed.test:" + std::to_string(http_port_)});
  }

  // TLS: the server name is read from the ClientHello; openssl's own client and curl.
  auto tw = Writer("127.0.0.1:" + std::to_string(tls_port_));
  // --connect-to sends tls.test:443 to the writer, so the server name in the ClientHello is
  // tls.test.
  auto via_curl = Curl({"-k", "--connect-to", "tls.test:443:" + writer_addr_, "https://tls.test/"});
  ASSERT_TRUE(via_curl.has_value());
  // s_server run with -www answers with a page that names s_server.
  EXPECT_NE(via_curl->out.find("s_server"), std::string::npos) << via_curl->err;
  base::ProcessOptions s_client;
  s_client.argv = {"/usr/bin/openssl", "s_client", "-connect", writer_addr_, "-servername", "tls.test", "-quiet"};
  s_client.stdin_data = "GET / HTTP/1.0\r\n\r\n";
  auto sc = base::RunProcess(Context::Background(), s_client);
  ASSERT_TRUE(sc.has_value());
  EXPECT_NE(sc->out.find("s_server"), std::string::npos) << sc->err;
}

TEST_F(ShimEndToEnd, OnlyTheExtensionIsServedAndBadPreamblesAreRefused) {
  // curl straight at the shim is not the extension: closed without an answer.
  auto stranger = Curl({"-H", "Host: plain.test", "http://127.0.0.1:" + std::to_string(shim_port_) + "/page.html"});
  ASSERT_TRUE(stranger.has_value());
  EXPECT_FALSE(stranger->Success());
  EXPECT_EQ(stranger->out, "");

  // A 5000-character hostname makes an overlong preamble line, and the next case is malformed
  // JSON. Both are sent raw, and both are refused.
  std::string long_line = "CORVANE/1 {\"dstIP\":\"127.0.0.1\",\"dstPort\":80,\"proto\":\"tcp\",\"hostname\":\"" +
                          std::string(5000, 'a') + "\"}";
  for (std::vector<std::string> extra : {std::vector<std::string>{"--raw", long_line},
                                         std::vector<std::string>{"--raw", "CORVANE/1 {not json"}}) {
    auto w = Writer("127.0.0.1:" + std::to_string(http_port_), extra);
    auto r = Curl({"http://" + writer_addr_ + "/page.html"});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Success());
    EXPECT_EQ(r->out, "");
  }

  // A writer that stays silent past the preamble limit is refused, and does not hold back a
  // good flow meanwhile.
  auto slow = Writer("127.0.0.1:" + std::to_string(http_port_), {"--delay-ms", "2500"});
  // Saved because the next Writer call overwrites writer_addr_.
  std::string slow_addr = writer_addr_;
  std::optional<base::Result<base::ProcessResult>> slow_result;
  // The slow client runs on its own thread so that the good flow is served in the meantime.
  std::thread slow_client([&] { slow_result = Curl({"http://" + slow_addr + "/page.html"}); });
  auto good = Writer("127.0.0.1:" + std::to_string(http_port_));
  auto ok = Curl({"http://" + writer_addr_ + "/page.html"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->out, "hello through the shim");
  slow_client.join();
  ASSERT_TRUE(slow_result.has_value() && slow_result->has_value());
  // The slow flow still fails after the good one has been served.
  EXPECT_FALSE((*slow_result)->Success());
}

}  // namespace
}  // namespace corvane::daemon::policy
