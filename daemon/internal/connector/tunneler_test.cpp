#include "daemon/internal/connector/tunneler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/testca.h"
#include "base/testing/threads.h"
#include "internal/logging/log.h"
#include "daemon/internal/connector/testing.h"
#include "tests/fixtures/tunnelgw/gateway.h"

namespace corvane::daemon::connector {
namespace {

using namespace std::chrono_literals;
using pellib::tunnel::Client;

class FakeClient final : public Client {
 public:
  void Close() override {
    closed = true;
    ch.Close();
  }
  base::Chan<std::monostate>& CloseChannel() override { return ch; }
  base::Result<std::unique_ptr<base::Conn>> Dial() override { return base::Fail("unused"); }
  base::Result<std::unique_ptr<base::Conn>> DialConnect(const base::Context&, std::string_view) override {
    ++dials;
    if (dial_error) return base::Fail(*dial_error);
    auto pair = base::SocketPair();
    return std::unique_ptr<base::Conn>(std::move(pair->first));
  }
  std::shared_ptr<pellib::tunnel::StreamHTTPClient> HTTPClient() override { return nullptr; }
  base::Status UpdateToken(const base::Context&, std::string_view token) override {
    std::lock_guard lock(mu);
    tokens.emplace_back(token);
    return base::Ok();
  }

  std::atomic<bool> closed{false};
  std::atomic<int> dials{0};
  std::optional<base::Error> dial_error;
  std::mutex mu;
  std::vector<std::string> tokens;
  base::Chan<std::monostate> ch{1};
};

// A factory whose answers the test scripts; it records when (on the fake clock) it was called.
struct Factory {
  explicit Factory(base::FakeClock& c) : clock(c) {}
  base::FakeClock& clock;
  std::mutex mu;
  std::deque<bool> script;  // true: succeed; empty: fail
  std::vector<base::Clock::TimePoint> calls;
  std::vector<std::shared_ptr<FakeClient>> made;
  std::atomic<int> auth_checks{0};

  TunnelFactory Fn() {
    return [this](const base::Context&, const std::string& token) -> base::Result<std::shared_ptr<Client>> {
      std::lock_guard lock(mu);
      calls.push_back(clock.Now());
      EXPECT_EQ(token, "tok");
      bool ok = !script.empty() && script.front();
      if (!script.empty()) script.pop_front();
      if (!ok) return base::Fail("failed to connect to endpoint: connection refused");
      auto c = std::make_shared<FakeClient>();
      made.push_back(c);
      return std::shared_ptr<Client>(c);
    };
  }
  std::size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  std::shared_ptr<FakeClient> Made(std::size_t i) {
    std::lock_guard lock(mu);
    return i < made.size() ? made[i] : nullptr;
  }
};

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

struct Fixture {
  base::FakeClock clock;
  Factory factory{clock};
  std::atomic<bool> paused{false};
  std::unique_ptr<Tunneler> t;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  explicit Fixture(std::deque<bool> script) {
    factory.script = std::move(script);
    TunnelerOptions o;
    o.new_client = factory.Fn();
    o.token_func = [] { return std::string("tok"); };
    o.check_auth_func = [this](const base::Error&) {
      ++factory.auth_checks;
      return false;
    };
    o.paused = [this] { return paused.load(); };
    o.clock = &clock;
    t = std::make_unique<Tunneler>(std::move(o));
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }
  ~Fixture() {
    cancel();
    t.reset();
  }

  // Lets the supervisor's timer fire (after `pending` scheduled calls exist) and waits for the
  // next connect attempt; returns the fake time it waited.
  std::chrono::nanoseconds NextAttempt(std::size_t pending = 1) {
    std::size_t before = factory.Calls();
    auto start = clock.Now();
    for (int i = 0; i < 10 && factory.Calls() == before; ++i) {
      EXPECT_TRUE(clock.AwaitPending(pending));
      clock.AdvanceToNext();
      Eventually([&] { return factory.Calls() > before; });
    }
    EXPECT_GT(factory.Calls(), before);
    return clock.Now() - start;
  }
};

TEST(Tunneler, BackOffDoublesToSixtySecondsAndResumeResetsIt) {
  Fixture f({false, false, false, false, false, false, false, false});
  f.t->Start(f.ctx);
  EXPECT_EQ(f.factory.Calls(), 1u);  // the first connect runs in Start
  EXPECT_EQ(f.factory.auth_checks.load(), 1);
  std::vector<std::chrono::nanoseconds> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(f.NextAttempt());
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_FALSE(f.t->Dial(f.ctx, "example.com:443").used);

  // Resuming connects at once; its failure cuts the supervisor's 60 s wait short, and the
  // delay starts again at 1 s. Resume only once the supervisor waits on its 60 s timer, so the
  // resume cannot land between the last failure and the choice of the next delay.
  ASSERT_TRUE(f.clock.AwaitPending(1));
  f.t->Pause(false);
  EXPECT_GE(f.factory.Calls(), 10u);
  EXPECT_TRUE(Eventually([&] { return f.factory.Calls() == 11u; }));
  EXPECT_EQ(f.NextAttempt(), 1s);
}

TEST(Tunneler, ClosedTunnelIsRetriedByItsLifetime) {
  Fixture f({true, true, true});
  f.t->Start(f.ctx);
  auto first = f.factory.Made(0);
  ASSERT_TRUE(first);
  auto d = f.t->Dial(f.ctx, "example.com:443");
  EXPECT_TRUE(d.used);
  EXPECT_TRUE(d.conn);

  // Lived ten minutes: retried after 1 s. The retired client is closed 30 s later.
  f.clock.Advance(10min);
  first->ch.Close();
  EXPECT_EQ(f.NextAttempt(2), 1s);  // the retry timer and the delayed close
  auto second = f.factory.Made(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(Eventually([&] { return f.t->Dial(f.ctx, "x:1").used; }));

  // Dropped after 10 s: the doubling continues where it stood.
  f.clock.Advance(10s);
  second->ch.Close();
  EXPECT_EQ(f.NextAttempt(3), 2s);
  f.clock.Advance(30s);
  EXPECT_TRUE(first->closed.load());
}

// A long session reconnects many times; the watch task of every closed client is joined,
// so what the supervisor holds stays the same however often the tunnel dropped.
TEST(Tunneler, FinishedWatchTasksAreJoined) {
  constexpr int kReconnects = 20;
  Fixture f(std::deque<bool>(kReconnects + 1, true));
  f.t->Start(f.ctx);
  for (int i = 0; i < kReconnects; ++i) {
    auto c = f.factory.Made(static_cast<std::size_t>(i));
    ASSERT_TRUE(c);
    f.clock.Advance(10min);  // long-lived, so each retry waits 1 s
    c->ch.Close();
    EXPECT_EQ(f.NextAttempt(2), 1s) << "reconnect " << i;
    ASSERT_TRUE(Eventually([&] { return f.t->Dial(f.ctx, "x:1").used; }));
  }
  EXPECT_EQ(f.factory.Calls(), static_cast<std::size_t>(kReconnects + 1));
  EXPECT_EQ(f.t->HeldTasks(), 2u) << "the supervisor and the current client's watch";
}

TEST(Tunneler, ConcurrentTunnelDownDialsRetireOnce) {
  Fixture f({true, true});
  f.t->Start(f.ctx);
  auto c = f.factory.Made(0);
  c->dial_error = base::Errorf("{}: {}", pellib::tunnel::ErrTunnelDown(), base::MakeError("session shutdown"));
  std::vector<base::Task> dials;
  std::atomic<int> unused{0};
  for (int i = 0; i < 2; ++i) {
    dials.push_back(base::Task::Start([&] {
      if (!f.t->Dial(f.ctx, "x:1").used) ++unused;
    }));
  }
  dials.clear();
  EXPECT_EQ(unused.load(), 2);
  EXPECT_FALSE(c->closed.load());  // retired, not closed yet
  // One retry only: after it succeeds nothing else is pending but the delayed close.
  EXPECT_EQ(f.NextAttempt(2), 1s);
  EXPECT_EQ(f.factory.Calls(), 2u);
  f.clock.Advance(30s);
  EXPECT_TRUE(c->closed.load());
  EXPECT_EQ(f.factory.Calls(), 2u);
}

TEST(Tunneler, PauseClosesAndSkipsReconnects) {
  Fixture f({true, true, true});
  f.t->Start(f.ctx);
  auto c = f.factory.Made(0);
  f.paused = true;
  f.t->Pause(true);
  EXPECT_TRUE(c->closed.load());
  EXPECT_FALSE(f.t->Dial(f.ctx, "x:1").used);
  f.t->RetryNow();  // paused: nothing happens
  EXPECT_EQ(f.clock.Pending(), 0u);

  // A client made while paused is closed at once and never becomes current.
  f.t->Pause(false);
  EXPECT_EQ(f.factory.Calls(), 2u);
  EXPECT_TRUE(f.factory.Made(1)->closed.load());
  EXPECT_FALSE(f.t->Dial(f.ctx, "x:1").used);

  f.paused = false;
  f.t->Pause(false);
  EXPECT_TRUE(f.t->Dial(f.ctx, "x:1").used);
}

TEST(Tunneler, UpdateTokenHandsOverOrRetries) {
  Fixture f({false, true});
  f.t->Start(f.ctx);
  ASSERT_EQ(f.factory.Calls(), 1u);
  // No client: an immediate retry is requested and the update reports success. Once the
  // supervisor waits out its first delay, the request cuts that wait short.
  ASSERT_TRUE(f.clock.AwaitPending(1));
  auto start = f.clock.Now();
  EXPECT_TRUE(f.t->UpdateToken(f.ctx));
  EXPECT_TRUE(Eventually([&] { return f.factory.Calls() == 2u; }));
  EXPECT_EQ(f.clock.Now(), start);
  auto c = f.factory.Made(0);
  ASSERT_TRUE(c);
  EXPECT_TRUE(Eventually([&] { return f.t->Dial(f.ctx, "x:1").used; }));
  EXPECT_TRUE(f.t->UpdateToken(f.ctx));
  std::lock_guard lock(c->mu);
  EXPECT_EQ(c->tokens, std::vector<std::string>{"tok"});
}

// A token renewed while the tunnel is being opened with the old one reaches the new tunnel,
// even when the renewal found no tunnel up and asked for a retry instead.
TEST(Tunneler, TokenRenewedDuringConnectReachesTheNewClient) {
  std::mutex mu;
  std::string token = "old";
  base::Chan<std::string> entered{1};
  base::Chan<std::monostate> release{1};
  std::shared_ptr<FakeClient> made;
  TunnelerOptions o;
  o.new_client = [&](const base::Context&, const std::string& t) -> base::Result<std::shared_ptr<Client>> {
    entered.TrySend(t);
    (void)release.Recv(base::Context::Background());
    auto c = std::make_shared<FakeClient>();
    std::lock_guard lock(mu);
    if (!made) made = c;
    return std::shared_ptr<Client>(c);
  };
  o.token_func = [&] {
    std::lock_guard lock(mu);
    return token;
  };
  Tunneler t(std::move(o));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);

  const logging::Level level = logging::CurrentLevel();
  logging::StoreLevel(logging::Level::kDebug);
  testing_rig::LogTap tap;
  base::Task starter = base::Task::Start([&, c = ctx] { t.Start(c); });
  auto [wait, stop] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_EQ(entered.Recv(wait).value_or(""), "old");
  {
    std::lock_guard lock(mu);
    token = "new";
  }
  base::Task renewer = base::Task::Start([&, c = ctx] { EXPECT_TRUE(t.UpdateToken(c)); });
  // The renewal saw no tunnel and asked for a retry; only then does the connect finish.
  EXPECT_TRUE(tap.WaitFor("Tunnel client down, retrying now"));
  release.TrySend({});
  starter.Join();
  renewer.Join();
  logging::StoreLevel(level);
  stop();
  std::lock_guard lock(mu);
  ASSERT_TRUE(made);
  std::lock_guard client_lock(made->mu);
  EXPECT_EQ(made->tokens, std::vector<std::string>{"new"});
}

// A reconnect that finds no thread to watch its new client closes that client and tries again
// later, instead of ending the process. Runs in a child process, which exits with 0 when all
// went as it should.
int ReconnectWithoutThreads() {
  Fixture f({true, true, true});
  f.t->Start(f.ctx);
  auto first = f.factory.Made(0);
  if (!first) return 3;
  base::testing::ThreadShortage shortage;
  if (!shortage.Start()) return 4;
  f.clock.Advance(10min);
  first->ch.Close();
  if (!f.clock.AwaitPending(2)) return 5;  // the retry timer and the delayed close
  f.clock.AdvanceToNext();
  if (!Eventually([&] { return f.factory.Made(1) && f.factory.Made(1)->closed.load(); })) return 6;
  if (f.t->Dial(f.ctx, "x:1").used) return 7;
  shortage.Allow();
  f.NextAttempt(2);
  if (!Eventually([&] { return f.t->Dial(f.ctx, "x:1").used; })) return 8;
  return 0;
}

TEST(TunnelerDeathTest, ReconnectWithoutAThreadRetriesLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user with a thread limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ReconnectWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

TEST(Tunneler, InertWithoutFactory) {
  Tunneler t(TunnelerOptions{});
  t.Start(base::Context::Background());
  EXPECT_FALSE(t.Dial(base::Context::Background(), "x:1").used);
  t.Pause(true);
  t.RetryNow();
  EXPECT_TRUE(t.UpdateToken(base::Context::Background()));
}

// The real tunnel: killing the gateway shows the back-off, restarting it the recovery.
TEST(Tunneler, GatewayKilledAndRestarted) {
  if (std::getenv("TUNNELER_DEBUG")) logging::StoreLevel(logging::Level::kDebug);
  auto ca = base::testing::MakeTestCa();
  auto cert = base::testing::IssueCert(ca, {"127.0.0.1"}, base::testing::CertUse::kServer);
  const std::string ca_file = std::filesystem::temp_directory_path() / ("tunneler-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca_file) << ca.cert_pem;
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  fixtures::TunnelGatewayOptions go;
  go.certificate = base::TlsCertificate{cert.cert_pem, cert.key_pem};
  auto gw = fixtures::TunnelGateway::Start(go);
  ASSERT_TRUE(gw);
  auto echo_l = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(echo_l);
  base::Task echo = base::Task::Start([&] {
    for (;;) {
      auto c = (*echo_l)->Accept(base::Context::Background());
      if (!c) return;
      char b[2];
      if ((*c)->ReadFull(b)) (void)(*c)->Write(std::string_view(b, 2));
    }
  });

  base::FakeClock clock;
  std::mutex mu;
  std::vector<base::Clock::TimePoint> attempts;
  TunnelerOptions o;
  o.clock = &clock;
  o.token_func = [] { return std::string("test-token"); };
  o.new_client = [&](const base::Context& ctx, const std::string& token) {
    auto when = clock.Now();
    auto c = pellib::tunnel::NewClient(ctx, (*gw)->URL(), token, nullptr);
    std::lock_guard lock(mu);
    attempts.push_back(when);  // counted once finished, so a restart cannot overtake it
    return c;
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return attempts.size();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    Tunneler t(o);
    t.Start(ctx);
    auto roundtrip = [&] {
      auto d = t.Dial(ctx, (*echo_l)->Addr());
      if (!d.used || !d.conn || !d.conn->Write("ok")) return false;
      char b[2];
      d.conn->SetReadDeadline(std::chrono::system_clock::now() + 5s);
      return d.conn->ReadFull(b).has_value() && std::string_view(b, 2) == "ok";
    };
    ASSERT_TRUE(roundtrip());

    (*gw)->Stop();
    // The watch notices the closed session, retires the client and requests one retry
    // (dialing here would request more: every tunnel-down dial asks for a retry).
    ASSERT_TRUE(clock.AwaitPending(2));
    std::vector<std::chrono::nanoseconds> waits;
    for (int i = 0; i < 3; ++i) {
      std::size_t before = count();
      auto start = clock.Now();
      // Pending: the retry timer and the retired client's delayed close.
      ASSERT_TRUE(clock.AwaitPending(2));
      clock.AdvanceToNext();
      ASSERT_TRUE(Eventually([&] { return count() > before; }, 5s));
      waits.push_back(clock.Now() - start);
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));

    ASSERT_TRUE((*gw)->Restart());
    std::size_t before = count();
    ASSERT_TRUE(clock.AwaitPending(2));
    clock.AdvanceToNext();
    ASSERT_TRUE(Eventually([&] { return count() > before; }, 5s));
    EXPECT_TRUE(Eventually(roundtrip, 10s));
    cancel();
  }
  (*echo_l)->Close();
  echo.Join();
  std::filesystem::remove(ca_file);
}

}  // namespace
}  // namespace corvane::daemon::connector
