/*
 * Tests the driver failure counter, the rewriting of the shim's listen address to loopback, and
 * enforcement startup over the menu-bar channel. The end-to-end test has an IPC server on the
 * daemon's side, a scripted menu-bar client that records and answers each setup document, and a
 * reply server as the flow's destination. Through these it checks the setup handshake, a flow
 * relayed through the shim, the empty port list sent on pause, and the teardown document sent when
 * the session context ends.
 */
#include "daemon/internal/policy/enforcement.h"

#include <thread>

#include <gtest/gtest.h>

#include "daemon/internal/policy/macosdriver/controller.h"
#include "daemon/internal/policy/testing_server.h"
#include "ipctransport/testutil.h"

namespace corvane::daemon::policy {
namespace {

using base::Context;
using macosdriver::Config;
using std::chrono::seconds;

TEST(DriverFailures, ThreeWithin300sHoldBack) {
  using T = std::chrono::system_clock::time_point;
  T t0{};
  struct Step {
    int64_t at_s, count;
    bool want;
  };
  // Each case gets a fresh DriverFailures. Each step's Record result is collected, then paired
  // with HeldBack after the last step.
  auto run = [&](std::vector<Step> steps) {
    DriverFailures f;
    std::vector<bool> got;
    for (auto s : steps) got.push_back(f.Record(t0 + seconds(s.at_s), s.count));
    return std::pair{got, f.HeldBack()};
  };
  EXPECT_EQ(run({{0, 1, false}, {10, 1, false}, {20, 1, true}}), (std::pair{std::vector<bool>{false, false, true}, true}));
  EXPECT_EQ(run({{0, 5, true}}), (std::pair{std::vector<bool>{true}, true}));           // 5 counts as 3
  EXPECT_EQ(run({{0, 0, false}, {1, -7, false}}), (std::pair{std::vector<bool>{false, false}, false}));  // below 1 is 1
  // At 350 s the report at 0 is 350 s old and drops out, leaving only the reports at 100 and 350.
  EXPECT_EQ(run({{0, 1, false}, {100, 1, false}, {350, 1, false}}), (std::pair{std::vector<bool>{false, false, false}, false}));
  // At 300 s the report at 0 is exactly 300 s old and no longer counts, so only two reports fall
  // in the window.
  EXPECT_EQ(run({{0, 1, false}, {1, 1, false}, {300, 1, false}}), (std::pair{std::vector<bool>{false, false, false}, false}));
  // Once held back every report asks for the reload again.
  DriverFailures f;
  EXPECT_TRUE(f.Record(t0, 3));
  EXPECT_TRUE(f.Record(t0 + seconds(1000), 1));
  EXPECT_TRUE(f.HeldBack());
  EXPECT_EQ(LoopbackShimAddr(" 0.0.0.0:9000 "), "127.0.0.1:9000");
  EXPECT_EQ(LoopbackShimAddr("[::]:0"), "127.0.0.1:0");
  EXPECT_EQ(LoopbackShimAddr(""), "");
}

// With no Systray in the config, startup fails before doing anything else. The error is recognised
// as ErrDriverNotInstalled, and its message is that error's text followed by the detail.
TEST(StartEnforcement, NeedsTheMenuBarChannel) {
  auto r = StartEnforcement(Context::Background(), std::make_shared<Engine>(), nullptr, modes::NewPauser(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDriverNotInstalled()));
  EXPECT_EQ(r.error().Message(), "driver is not installed: no systray channel was provided");
}

// The menu-bar client's side of the channel: answers setup documents as the client does,
// first "pending approval", then success; teardown documents with a stop result.
class ScriptedMenuBar {
 public:
  explicit ScriptedMenuBar(const std::string& name) : client_(name) {}
  // A failed connect returns before any task starts, so the destructor has nothing to join.
  base::Status Start(const Context& ctx) {
    if (auto s = client_.Start(ctx); !s) return s;
    // The loop ends when Recv fails, at the context's end or after Close in the destructor.
    // Messages of other types are skipped unanswered.
    task_ = base::Task::Start([this, ctx] {
      for (;;) {
        auto m = client_.StdCh().Recv(ctx);
        if (!m) return;
        if (m->msg_type != ipc::MsgExtensionSetup) continue;
        auto doc = macosdriver::ParseConfig(m->data);
        std::string answer;
        {
          // docs_ and setups_ are shared with Await on the test thread; the notify wakes any Await
          // waiting for more documents.
          std::lock_guard lock(mu_);
          if (doc) docs_.push_back(*doc);
          cv_.notify_all();
          // A document that fails to parse is not recorded but is still answered. A zero shim port
          // is treated as teardown and answered with the stop result. Otherwise the first setup
          // gets pending approval and every later one gets success.
          if (!doc || doc->ShimPort == 0) {
            answer = macosdriver::kStopSuccess;
          } else {
            answer = setups_++ == 0 ? macosdriver::kSetupPendingApproval : macosdriver::kSetupSuccess;
          }
        }
        (void)client_.WriteWithCtx(ctx, ipc::MsgExtensionSetup, answer);
      }
    });
    return base::Ok();
  }
  // Close comes first so that a Recv blocked in the task returns; only then can the join finish.
  ~ScriptedMenuBar() {
    client_.Close();
    if (task_.Joinable()) task_.Join();
  }
  // Waits at most 20 s and returns a copy of every document so far. On timeout the copy may hold
  // fewer than n, which is why callers follow with ASSERT_GE.
  std::vector<Config> Await(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, seconds(20), [&] { return docs_.size() >= n; });
    return docs_;
  }

 private:
  ipc::Client client_;
  base::Task task_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Config> docs_;
  int setups_ = 0;
};

TEST(StartEnforcement, OverTheMenuBarChannel) {
  std::string name = ipctransport::testing::UniqueName("enforce");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto server = std::make_shared<ipc::Server>(name, false);
  ASSERT_TRUE(server->Start(ctx).has_value());
  auto results = std::make_shared<ipc::Notifier<std::string>>();
  // The daemon's dispatch: every setup result goes to the notifier.
  base::Task dispatch = base::Task::Start([server, results, ctx] {
    for (;;) {
      // Ends when the read fails, at cancel or at server->Close at the end of the test.
      auto m = server->ReadWithContext(ctx);
      if (!m) return;
      if (m->msg_type == ipc::MsgExtensionSetup) results->Set(m->data);
    }
  });
  ScriptedMenuBar menubar(name);
  ASSERT_TRUE(menubar.Start(ctx).has_value());

  testing::ReplyServer destination("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::shared_ptr<modes::Pauser> pauser = modes::NewPauser();
  EnforcementConfig cfg;
  cfg.BlockQUIC = true;
  // Port 0 leaves the port to the system, so the test learns the shim's real port only from the
  // setup document.
  cfg.ListeningHostPortShim = "0.0.0.0:0";
  cfg.Systray = server;
  cfg.WaitForEnforcementMessage = results;
  cfg.PeerVerifier = [](const base::Conn&, int32_t) { return base::Ok(); };  // the test is the extension
  cfg.NewDNSProxyChecker = [] {
    struct Off final : DNSProxyAvailability {
      bool Available() override { return false; }
    };
    return std::make_shared<Off>();
  };
  // The session lives shorter than the menu-bar channel, as in the daemon.
  auto [session, end_session] = base::WithCancel(ctx);
  auto done = StartEnforcement(session, std::make_shared<Engine>(), nullptr, pauser, cfg);
  ASSERT_TRUE(done.has_value()) << done.error().Message();

  // Pending approval, then success: the same document twice, on the shim's real port.
  auto docs = menubar.Await(2);
  ASSERT_GE(docs.size(), 2u);
  EXPECT_EQ(docs[0], docs[1]);
  uint16_t shim_port = docs[0].ShimPort;
  ASSERT_NE(shim_port, 0);
  EXPECT_EQ(*docs[0].Ports, (std::vector<uint16_t>{80, 443}));

  // A flow through the shim reaches its original destination.
  auto flow = base::DialTcp(Context::Background(), "127.0.0.1:" + std::to_string(shim_port));
  ASSERT_TRUE(flow.has_value());
  // The flow starts with one header line, CORVANE/1 followed by JSON naming the original
  // destination. The HTTP request after it should reach the reply server.
  ASSERT_TRUE((*flow)->Write("CORVANE/1 {\"dstIP\":\"127.0.0.1\",\"dstPort\":" + std::to_string(destination.Port()) +
                             ",\"proto\":\"tcp\"}\nGET / HTTP/1.1\r\nHost: plain.test\r\n\r\n"));
  std::string reply;
  char buf[256];
  (*flow)->SetReadDeadline(std::chrono::system_clock::now() + seconds(10));
  // Reads until the peer closes, an error occurs or the 10 s deadline passes.
  for (;;) {
    auto n = (*flow)->Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    reply.append(buf, *n);
  }
  EXPECT_NE(reply.find("200 OK"), std::string::npos);

  // Pausing sends an empty port list.
  pauser->Set(true, false);
  docs = menubar.Await(3);
  ASSERT_GE(docs.size(), 3u);
  // The port list is present but empty, which a check of has_value alone would not tell apart from
  // a normal setup.
  ASSERT_TRUE(docs[2].Ports.has_value());
  EXPECT_TRUE(docs[2].Ports->empty());

  // The session's end tears the extension down, and the done channel closes.
  end_session();
  // Recv gives no value once the done channel is closed.
  EXPECT_FALSE((*done)->Recv(Context::Background()).has_value());
  docs = menubar.Await(4);
  ASSERT_GE(docs.size(), 4u);
  EXPECT_TRUE(docs.back().IsTeardown());
  EXPECT_EQ(docs.back().ShimPort, 0);
  // Cancelling the context and closing the server both unblock the dispatch read, so the join can
  // return.
  cancel();
  server->Close();
  dispatch.Join();
}

}  // namespace
}  // namespace corvane::daemon::policy
