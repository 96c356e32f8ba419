/*
 * Tests the broker end to end. Each test starts a real broker on a short temporary socket path
 * with fake providers, then talks to it through Client or through raw sockets. CallSync turns
 * Client's callback into a blocking call through a one-slot channel, and Recv reads the fakes'
 * channels, so provider calls and status events are checked in order. The tests cover tunnel
 * states, preferences across restarts, DNS start failures and retries on a fake clock, hostile
 * frames, malformed answers and admission by peer credentials.
 */
#include "platform/netext/broker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/clock.h"
#include "base/testing/tempdir.h"
#include "base/net.h"
#include "base/testing/eventually.h"
#include "base/process.h"
#include "base/task.h"
#include "platform/netext/client.h"
#include "platform/netext/fake.h"

namespace corvane::netext {
namespace {

using namespace std::chrono_literals;

// A thin wrapper so that a test can write Recv(ch) for a channel of any element type.
template <class T>
std::optional<T> Recv(base::Chan<T>& ch) {
  return base::testing::Receive(ch);
}

base::Result<nlohmann::json> CallSync(Client& c, std::string method, nlohmann::json params = nlohmann::json::object()) {
  // One slot keeps the single answer until Recv reads it, and TrySend does not hold up the
  // client's thread.
  base::Chan<base::Result<nlohmann::json>> ch{1};
  c.Call(std::move(method), std::move(params), [&ch](base::Result<nlohmann::json> r) { ch.TrySend(std::move(r)); });
  auto r = Recv(ch);
  if (!r) return base::Fail("no answer");
  return *r;
}

// Used wherever a tunnel must be startable. Saved, it also makes a restarted broker start the
// tunnel on demand.
TunnelConfiguration Enabled() {
  return {std::string(kProviderBundleIdentifier), "localhost", "Brantle AI Security", true, true, {OnDemandRule{}}};
}

class BrokerTest : public ::testing::Test {
 protected:
  // Unix socket paths must fit the short sun_path field of sockaddr_un, which a long TMPDIR could
  // exceed.
  void SetUp() override {
    // Short whatever TMPDIR is: the broker's socket lives here.
    dir_ = base::testing::ShortTempDir("cvbroker");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fake clock lets a test release scheduled DNS retries by advancing time. The preferences sit
  // in a folder that does not exist yet, so the broker must create it when it saves.
  void StartBroker(base::Clock* clock = nullptr) {
    BrokerOptions o;
    o.clock = clock;
    o.socket_path = (dir_ / "broker.sock").string();
    o.preferences_path = (dir_ / "prefs" / "extension.json").string();
    o.tunnel = &tunnel_;
    o.dns = &dns_;
    auto b = Broker::Start(o);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    broker_ = std::move(*b);
  }

  std::filesystem::path dir_;
  FakeTunnelProvider tunnel_;
  FakeDNSProvider dns_;
  std::unique_ptr<Broker> broker_;
};

// Walks one tunnel from invalid through disconnected, connecting, connected and disconnecting back
// to disconnected, checking each event, the options the provider received and a message round
// trip.
TEST_F(BrokerTest, RunsTheTunnelThroughItsStates) {
  StartBroker();
  base::Chan<TunnelState> seen{64};  // outlives the client that feeds it
  Client c(broker_->SocketPath());
  c.AddObserver([&](const TunnelState& s) { seen.TrySend(s); });

  // Nothing saved: the tunnel cannot start.
  auto r = CallSync(c, "start", {{"options", nullptr}});
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(base::As<BrokerError>(r.error()), nullptr);
  EXPECT_EQ(base::As<BrokerError>(r.error())->code, kVPNConfigurationInvalid);
  // With nothing saved, Client reports the broker's initial kInvalid state.
  EXPECT_EQ(c.State().status, TunnelStatus::kInvalid);

  ASSERT_TRUE(CallSync(c, "save", {{"configuration", ToJSON(Enabled())}}).has_value());
  // The first event is the save moving kInvalid to kDisconnected.
  EXPECT_EQ(Recv(seen)->status, TunnelStatus::kDisconnected);
  auto all = CallSync(c, "loadAll");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ((*all)["configurations"].size(), 1u);
  EXPECT_EQ(*TunnelConfigurationFromJSON((*all)["configurations"][0]), Enabled());

  // The start options travel as a JSON object, members and types kept.
  ASSERT_TRUE(CallSync(c, "start", {{"options", {{"version", 2}, {"blockQUIC", true}, {"extra", "x"}}}}).has_value());
  // The options are parsed before comparing, so only members and types count, not formatting.
  auto opts = nlohmann::json::parse(*Recv(tunnel_.started));
  EXPECT_EQ(opts, nlohmann::json({{"version", 2}, {"blockQUIC", true}, {"extra", "x"}}));
  // The connecting event from StartTunnel comes before the connected event from the provider's
  // completion.
  EXPECT_EQ(Recv(seen)->status, TunnelStatus::kConnecting);
  auto up = Recv(seen);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->status, TunnelStatus::kConnected);
  ASSERT_TRUE(up->connected_date.has_value());

  auto reply = CallSync(c, "message", {{"data", R"({"op":"status"})"}});
  ASSERT_TRUE(reply.has_value());
  // The fake's reply comes back unchanged as the reply string.
  EXPECT_EQ((*reply)["reply"], R"({"ok":true,"steering":true})");
  EXPECT_EQ(*Recv(tunnel_.messages), R"({"op":"status"})");

  ASSERT_TRUE(CallSync(c, "stop").has_value());
  EXPECT_EQ(*Recv(tunnel_.stopped), kStopReasonUserInitiated);
  EXPECT_EQ(Recv(seen)->status, TunnelStatus::kDisconnecting);
  EXPECT_EQ(Recv(seen)->status, TunnelStatus::kDisconnected);
  // After stop the state is kDisconnected, so the broker refuses the message with its own error.
  EXPECT_FALSE(CallSync(c, "message", {{"data", "{}"}}).has_value()) << "a message reached a stopped tunnel";
}

// With a failing fake, the start itself is answered Ok. The failure shows only as the state
// falling back to kDisconnected.
TEST_F(BrokerTest, AFailedStartFallsBackToDisconnected) {
  StartBroker();
  tunnel_.SetStart(FakeTunnelProvider::Start::kFail);
  Client c(broker_->SocketPath());
  ASSERT_TRUE(CallSync(c, "save", {{"configuration", ToJSON(Enabled())}}).has_value());
  ASSERT_TRUE(CallSync(c, "start", {{"options", nlohmann::json::object()}}).has_value());
  // Events come before the answers that follow them.
  ASSERT_TRUE(CallSync(c, "load").has_value());
  EXPECT_EQ(c.State().status, TunnelStatus::kDisconnected);
}

TEST_F(BrokerTest, SavedConfigurationsOutliveTheServiceAndStartOnDemand) {
  StartBroker();
  {
    Client c(broker_->SocketPath());
    ASSERT_TRUE(CallSync(c, "save", {{"configuration", ToJSON(Enabled())}}).has_value());
    DNSProxyConfiguration dns{std::string(kProviderBundleIdentifier), "localhost", "Brantle AI Security", true};
    ASSERT_TRUE(CallSync(c, "dnsSave", {{"configuration", ToJSON(dns)}}).has_value());
    EXPECT_EQ(*Recv(dns_.events), "start");
    // Saving it enabled again changes nothing.
    ASSERT_TRUE(CallSync(c, "dnsSave", {{"configuration", ToJSON(dns)}}).has_value());
  }
  // The new broker uses the same dir_, so it reads the preferences the first broker wrote.
  broker_.reset();
  StartBroker();  // the service starts again
  // The fake records the start without options as an empty string.
  EXPECT_EQ(*Recv(tunnel_.started), "") << "the on-demand start carries no options";
  EXPECT_EQ(*Recv(dns_.events), "start");
  Client c(broker_->SocketPath());
  auto dns = CallSync(c, "dnsLoad");
  ASSERT_TRUE(dns.has_value());
  EXPECT_TRUE((*dns)["configuration"]["enabled"].get<bool>());
  EXPECT_EQ(broker_->State().status, TunnelStatus::kConnected);

  DNSProxyConfiguration off{std::string(kProviderBundleIdentifier), "localhost", "Brantle AI Security", false};
  ASSERT_TRUE(CallSync(c, "dnsSave", {{"configuration", ToJSON(off)}}).has_value());
  // Saving the configuration disabled stops the running DNS provider.
  EXPECT_EQ(*Recv(dns_.events), "stop");
}

// With two failing starts: the first dnsSave fails and schedules a retry in 5 s. The second
// dnsSave fails too but schedules nothing, because a retry is pending. Advancing 5 s runs the
// retry, which is the third start and succeeds.
TEST_F(BrokerTest, AFailedDNSProxyStartIsReportedAndTriedAgain) {
  base::FakeClock clock;
  StartBroker(&clock);
  dns_.failing_starts = 2;
  Client c(broker_->SocketPath());
  DNSProxyConfiguration dns{std::string(kProviderBundleIdentifier), "localhost", "Brantle AI Security", true};
  auto saved = CallSync(c, "dnsSave", {{"configuration", ToJSON(dns)}});
  ASSERT_FALSE(saved.has_value()) << "a failed start was answered as success";
  // The provider's error text survives the broker's wrapping and ErrorJSON.
  EXPECT_NE(saved.error().Message().find("address already in use"), std::string::npos) << saved.error().Message();
  EXPECT_EQ(*Recv(dns_.events), "start");
  auto loaded = CallSync(c, "dnsLoad");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE((*loaded)["configuration"]["enabled"].get<bool>());
  // Enabled but not running tells a client the start has not yet succeeded.
  EXPECT_FALSE((*loaded)["running"].get<bool>());

  // Saving the same configuration again tries the start again.
  EXPECT_FALSE(CallSync(c, "dnsSave", {{"configuration", ToJSON(dns)}}).has_value());
  EXPECT_EQ(*Recv(dns_.events), "start");
  // And so does the service by itself, a while later.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(*Recv(dns_.events), "start");
  loaded = CallSync(c, "dnsLoad");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE((*loaded)["running"].get<bool>());
  // Running: saving it enabled again starts nothing.
  ASSERT_TRUE(CallSync(c, "dnsSave", {{"configuration", ToJSON(dns)}}).has_value());
  // Already on, so ApplyDNS answers at once and starts nothing.
  EXPECT_FALSE(dns_.events.TryRecv().has_value());
}

TEST_F(BrokerTest, ADroppedServiceReadsAsDisconnectedAndIsFoundAgain) {
  StartBroker();
  base::Chan<TunnelState> seen{64};  // outlives the client that feeds it
  Client c(broker_->SocketPath());
  c.AddObserver([&](const TunnelState& s) { seen.TrySend(s); });
  ASSERT_TRUE(CallSync(c, "save", {{"configuration", ToJSON(Enabled())}}).has_value());
  ASSERT_TRUE(CallSync(c, "start", {{"options", nlohmann::json::object()}}).has_value());
  // Skips the connecting event to reach the connected one.
  TunnelState s;
  while (s.status != TunnelStatus::kConnected) s = *Recv(seen);
  const double first = *s.connected_date;

  broker_.reset();
  // Client turns the lost connection into a kDisconnected event.
  EXPECT_EQ(Recv(seen)->status, TunnelStatus::kDisconnected);
  EXPECT_FALSE(CallSync(c, "load").has_value());

  // The same Client finds the new broker at the same path without being recreated.
  StartBroker();  // on demand: connected again, at a new time
  while (s.status != TunnelStatus::kConnected) s = *Recv(seen);
  ASSERT_TRUE(s.connected_date.has_value());
  // At least, not strictly after: two readings of the system clock may be equal.
  EXPECT_GE(*s.connected_date, first);
  EXPECT_TRUE(CallSync(c, "load").has_value());
}

// The silent peer's task waits in ReadFrame for the rest of its header. Because every peer has its
// own task, another client is still answered.
TEST_F(BrokerTest, ASilentPeerDoesNotHoldOthers) {
  StartBroker();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::CancelOnExit guard(cancel);
  auto silent = base::DialUnix(ctx, broker_->SocketPath());
  ASSERT_TRUE(silent.has_value());
  (void)(*silent)->Write(std::string("\x00\x00\x10", 3));  // half a frame header, then nothing
  Client c(broker_->SocketPath());
  EXPECT_TRUE(CallSync(c, "loadAll").has_value());
  // A frame larger than allowed ends only that peer.
  auto big = base::DialUnix(ctx, broker_->SocketPath());
  ASSERT_TRUE(big.has_value());
  (void)(*big)->Write(std::string("\x7F\xFF\xFF\xFF", 4));
  char b;
  // Passes only if the read reports end of stream; a byte or a read error fails it.
  EXPECT_FALSE((*big)->Read({&b, 1}).value_or(1) > 0);
  EXPECT_TRUE(CallSync(c, "loadAll").has_value());
}

TEST_F(BrokerTest, DeeplyNestedRequestsEndOnlyTheirPeer) {
  StartBroker();
  Client c(broker_->SocketPath());
  ASSERT_TRUE(CallSync(c, "save", {{"configuration", ToJSON(Enabled())}}).has_value());
  // Copying or writing out JSON recurses once per level: a request nested hundreds of
  // thousands deep in any member the broker copies or echoes must not take the service down.
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  // Each body is a single frame whose id, params or start options hold the deep nesting.
  const std::string cases[] = {
      R"({"id":)" + deep + R"(,"method":"loadAll"})",
      R"({"id":1,"method":"loadAll","params":{"x":)" + deep + "}}",
      R"({"id":1,"method":"start","params":{"options":{"x":)" + deep + "}}}",
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::CancelOnExit guard(cancel);
  for (const auto& body : cases) {
    auto peer = base::DialUnix(ctx, broker_->SocketPath());
    ASSERT_TRUE(peer.has_value());
    // The header is the body's length as four big-endian bytes, built by the shifts below.
    const auto n = static_cast<uint32_t>(body.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    ASSERT_TRUE((*peer)->Write(frame + body).has_value());
    char b;
    // The broker must drop this peer without answering, and the next call shows the broker is
    // still serving.
    EXPECT_FALSE((*peer)->Read({&b, 1}).value_or(1) > 0) << "a nested request was answered: " << body.substr(0, 40);
    EXPECT_TRUE(CallSync(c, "loadAll").has_value()) << "the broker stopped answering";
  }
  // The third case must be refused before StartProxy is ever called.
  EXPECT_TRUE(tunnel_.started.TryRecv() == std::nullopt) << "a nested start reached the provider";
}

// A server in place of the broker answers each call with four frames of the wrong shape in turn,
// and answers subscribe with a status event whose fields have the wrong types.
TEST_F(BrokerTest, AnswersOfTheWrongShapeFailOnlyTheirRequest) {
  // A stand-in for the broker that answers each request with a frame of the wrong shape.
  const std::string path = (dir_ / "odd.sock").string();
  auto l = base::ListenUnix(path);
  ASSERT_TRUE(l.has_value());
  std::vector<nlohmann::json> odd = {
      {{"id", 0}, {"error", {{"domain", 5}, {"code", "x"}, {"message", nullptr}}}},
      {{"id", 0}, {"result", "not an object"}},
      {{"id", 0}},
      {{"event", "status"}, {"params", {{"status", 99}, {"connectedDate", "yesterday"}}}},
  };
  base::Task server = base::Task::Start([&] {
    auto conn = (*l)->Accept(base::Context::Background());
    if (!conn) return;
    for (;;) {
      auto req = ReadFrame(**conn);
      if (!req) return;
      const auto id = (*req)["id"];
      if ((*req)["method"] == "subscribe") {
        (void)WriteFrame(**conn, odd[3]);
        continue;
      }
      for (auto j : odd) {
        // Every odd answer gets the pending request's id so that the client tries to match it.
        if (j.contains("id")) j["id"] = id;
        (void)WriteFrame(**conn, j);
      }
    }
  });
  Client c(path);
  auto r = CallSync(c, "loadAll");
  ASSERT_FALSE(r.has_value());
  // An error answer with wrongly typed fields reaches the caller as a generic BrokerError with
  // code 0.
  EXPECT_EQ(r.error().Message(), "the extension service failed");
  ASSERT_NE(base::As<BrokerError>(r.error()), nullptr);
  EXPECT_EQ(base::As<BrokerError>(r.error())->code, 0);
  auto second = CallSync(c, "loadAll");
  EXPECT_FALSE(second.has_value());
  // The malformed status event leaves the client's state at kInvalid.
  EXPECT_EQ(c.State().status, TunnelStatus::kInvalid);
  // Closing both sides makes the server's ReadFrame fail, so its task returns and Join does not
  // hang.
  c.Close();
  (*l)->Close();
  server.Join();
}

// Runs only as root, since it must connect as other users.
TEST_F(BrokerTest, AdmitsOnlyRootTheConsoleUserAndTheClientGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  BrokerOptions o;
  o.socket_path = (dir_ / "broker.sock").string();
  o.preferences_path = (dir_ / "prefs.json").string();
  o.tunnel = &tunnel_;
  o.dns = &dns_;
  o.client_group = 4242;  // a group the test gives one peer and not the other
  std::atomic<uid_t> console{65533};
  o.console_user = [&console]() -> std::optional<uid_t> { return console.load(); };
  auto b = Broker::Start(o);
  ASSERT_TRUE(b.has_value());
  // The other user needs access to the folder to reach the socket inside it.
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  ::chmod(o.socket_path.c_str(), 0666);  // let the file mode pass both; the peer check decides
  // A peer of its own: python as user nobody, with or without the group, sends one request.
  const std::string peer = R"(
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
body = json.dumps({"id": 1, "method": "loadAll", "params": {}}).encode()
s.sendall(struct.pack(">I", len(body)) + body)
head = s.recv(4)
sys.exit(0 if len(head) == 4 else 1)
)";
  // Runs the peer under the other uid and gid, with one extra group or with none. The result is 0
  // when an answer header arrived, 1 when the connection was closed first, and -1 when the process
  // could not run.
  auto try_as = [&](gid_t extra) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534"};
    argv.push_back(extra != 0 ? "--groups=" + std::to_string(extra) : "--clear-groups");
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", peer, o.socket_path});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    base::CancelOnExit guard(cancel);
    auto r = base::RunProcess(ctx, {argv});
    return r ? r->exit_code : -1;
  };
  EXPECT_EQ(try_as(4242), 0) << "a member of the client group was refused";
  // Not root, not in the group and not the console user, so the peer is refused.
  EXPECT_EQ(try_as(0), 1) << "a stranger was answered";
  // The user at the console is admitted while it is at the console.
  console = 65534;
  // console_user is asked at each connection, so changing its answer admits that user without
  // restarting the broker.
  EXPECT_EQ(try_as(0), 0) << "the console user was refused";
  console = 65533;
  EXPECT_EQ(try_as(0), 1) << "a user who left the console was answered";
}

}  // namespace
}  // namespace corvane::netext
