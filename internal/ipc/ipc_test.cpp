/*
 * Tests the IPC layer end to end over real sockets: a server and a client are started on one
 * channel, messages are written on one side and read on the other, and captured log output shows
 * the messages that were dropped or refused. The server side is read through ReadUntil, and the
 * client side through its two queues with RecvFor. The console user test runs its peer as another
 * user and needs root.
 */
#include "internal/ipc/ipc.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/select.h"
#include "internal/ipc/notifier.h"
#include "ipctransport/testutil.h"
#include "platform/consoleuser/consoleuser.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;
using ipctransport::Message;
using ipctransport::testing::IsData;
using ipctransport::testing::IsState;
using ipctransport::testing::LogCapture;
using ipctransport::testing::ReadUntil;
using ipctransport::testing::UniqueName;

// Waits at most limit for one value from ch and gives nullopt when the time runs out or the
// receive fails, so a test fails rather than hangs.
template <class T>
std::optional<T> RecvFor(base::Chan<T>& ch, std::chrono::milliseconds limit = 10s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::CancelOnExit guard(cancel);
  auto r = ch.Recv(ctx);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A started server and a started client on a fresh channel; the test owns the server's reads.
struct Channel {
  std::string name = UniqueName("ipc");
  Server server{name, false};
  Client client{name};
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  Channel() {
    // Server and client share one cancellable context, which the destructor cancels so the pump
    // and the transports stop with the test.
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    EXPECT_TRUE(server.Start(ctx));
    // The client lives on the context Start was given, so it must outlive the test.
    EXPECT_TRUE(client.Start(ctx));
    // Client Start returns once the client sees Connected; the server's own Connected event is
    // drained here so later reads on the server see only data.
    EXPECT_TRUE(ReadUntil(server, IsState("Connected")));
  }
  ~Channel() { cancel(); }
};

// Notifier keeps only the latest value and at most one pending wake-up, and Reset clears both.
TEST(NotifierTest, LatestValueOneWakeAndReset) {
  Notifier<std::string> n;
  EXPECT_EQ(n.Get(), std::make_pair(std::string(), false));
  n.Set("a");
  n.Set("b");
  // TrySelect does not block: 0 means the case was ready, -1 that none was.
  ASSERT_EQ(base::TrySelect(base::RecvCase(n.Notify())), 0);
  EXPECT_EQ(base::TrySelect(base::RecvCase(n.Notify())), -1) << "two Sets give one wake-up";
  EXPECT_EQ(n.Get(), std::make_pair(std::string("b"), true));
  n.Set("c");
  n.Reset();
  EXPECT_FALSE(n.Get().second);
  EXPECT_EQ(base::TrySelect(base::RecvCase(n.Notify())), -1);
}

TEST(IpcTest, ClientStartWaitsForAServerAndHonoursItsContext) {
  LogCapture logs;
  auto name = UniqueName("wait");
  {
    Client c(name);
    // No server ever listens on this name, so Start can end only through the 1.5 s deadline.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1500ms);
    auto r = c.Start(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
    // While it waits, Start logs the transport state each time it is woken.
    EXPECT_TRUE(logs.Has("Waiting for IPC to be connected status=Connecting"));
  }
  Client c(name);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  Server s(name, false);
  // The server appears 1.2 s after the client starts waiting, and the same Start call must still
  // connect to it.
  std::thread late([&] {
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(s.Start(ctx));
  });
  EXPECT_TRUE(c.Start(ctx));
  EXPECT_TRUE(c.Connected());
  late.join();
}

TEST(IpcTest, StatusDocumentsGoToTheirQueueAndOthersToTheStandardOne) {
  LogCapture logs;
  Channel ch;
  // SendStatus sends its payload as given, not as JSON, so the server sees the constant's plain
  // text.
  ASSERT_TRUE(ch.client.SendStatus(ch.ctx, kProvideFullStatus));
  auto poll = ReadUntil(ch.server, IsData());
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->msg_type, MsgStatus);
  EXPECT_EQ(poll->data, "ProvideFullStatus");

  Status st;
  st.code = StatusRunning;
  st.component = ComponentGateway;
  st.message = "Reachable";
  // A status written by the server is decoded by the pump and comes out on StatusCh, not StdCh;
  // comparing the two encodings checks every field.
  ASSERT_TRUE(ch.server.WriteWithCtx(ch.ctx, MsgStatus, *EncodeJSON(st)));
  auto got = RecvFor(ch.client.StatusCh());
  ASSERT_TRUE(got);
  EXPECT_EQ(*EncodeJSON(*got), *EncodeJSON(st));

  // A broken document is dropped with its log line; the next message still arrives.
  ASSERT_TRUE(ch.server.WriteWithCtx(ch.ctx, MsgStatus, "{not json"));
  // A popup that arrives after the broken document shows the pump kept running after the decode
  // error.
  ASSERT_TRUE(SendPopupMessage(ch.ctx, ch.server, "info", "hello"));
  auto popup = RecvFor(ch.client.StdCh());
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->msg_type, MsgPopup);
  // Empty fields are left out, and the two fields appear in the encoder's order.
  EXPECT_EQ(popup->data, R"({"severity":"info","message":"hello"})");
  EXPECT_TRUE(logs.Has("Unable to decode agent status"));
}

TEST(IpcTest, UntakenStandardMessageIsDroppedAfterTwoSeconds) {
  LogCapture logs;
  Channel ch;
  // Nobody reads StdCh, so the pump gives up on this popup after its 2 s hand-over; waiting 5 s
  // for the log line leaves room for that.
  ASSERT_TRUE(ch.server.WriteWithCtx(ch.ctx, MsgPopup, "{}"));
  EXPECT_TRUE(logs.Has("Dropping unknown message type type=12", 5s));
  // The next message is still delivered, so a dropped message does not stall the pump.
  ASSERT_TRUE(ch.server.WriteWithCtx(ch.ctx, MsgRunCommand, "{}"));
  auto m = RecvFor(ch.client.StdCh());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg_type, MsgRunCommand);
}

TEST(IpcTest, ClientCommandsCarryTheirTypes) {
  Channel ch;
  // An empty token is sent as an empty payload.
  ASSERT_TRUE(ch.client.Reinit(ch.ctx, ""));
  ASSERT_TRUE(ch.client.Shutdown(ch.ctx));
  ASSERT_TRUE(ch.client.Pause(ch.ctx));
  // The server reads the three commands in the order they were sent.
  for (auto want : {MsgReinit, MsgShutdown, MsgTogglePause}) {
    auto m = ReadUntil(ch.server, IsData());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_type, want);
    EXPECT_EQ(m->data, "");
  }
}

TEST(IpcTest, EveryMessageTypeTravelsWithItsPayloadBothWays) {
  Channel ch;
  UserInfo u;
  u.uid = std::to_string(::geteuid());
  u.mode = "Discovery";
  u.username = "alice";
  RunnerConfiguration rc;
  rc.api = "https://api.example";
  SaveLogsConfiguration sl;
  sl.upload_logs = true;
  PopupMessage pm;
  pm.severity = "error";
  pm.message = "x";
  // Payloads are compared byte for byte on arrival, whether they are JSON or plain text.
  const std::vector<std::pair<MessageType, std::string>> to_daemon = {
      {MsgStatus, ""},
      {MsgStartSession, *EncodeJSON(u)},
      {MsgSigningCertResult, "SignCertInstalled"},
      {MsgExtensionSetup, "ExtensionSetupSuccess"},
      {MsgLoginToken, *EncodeJSON(u)},
      {MsgUpgradeConfirmation, "true"},
      {MsgHelperConfiguration, ""},
      {MsgHealthCheck, ""},
      {MsgSaveLogs, *EncodeJSON(sl)},
      {MsgCheckForUpdates, ""},
      {MsgPopup, *EncodeJSON(pm)},
      {MsgRunnerConfiguration, *EncodeJSON(rc)},
      {MsgRunCommand, R"({"cmd":"id","args":[]})"},
      {MsgTogglePause, ""},
      {MsgForcedPauseCheck, ""},
      {MsgRenewedToken, "eyJhbGciOi"},
      {MsgExtensionDisconnects, "3"},
      {MsgReinit, ""},
      {MsgReload, ""},
      {MsgShutdown, ""},
  };
  for (const auto& [t, payload] : to_daemon) {
    ASSERT_TRUE(ch.client.WriteWithCtx(ch.ctx, t, payload));
    auto m = ReadUntil(ch.server, IsData());
    ASSERT_TRUE(m) << t;
    EXPECT_EQ(m->msg_type, t);
    EXPECT_EQ(m->data, payload);
    // The server takes the peer's uid from the socket, which here is our own effective uid.
    EXPECT_EQ(m->peer_uid, ::geteuid());
  }
  UserInfo decoded;
  // UserInfo encodes every field, even empty ones, so the decoded copy re-encodes to the same
  // text.
  ASSERT_TRUE(DecodeJSON(to_daemon[1].second, decoded));
  EXPECT_EQ(*EncodeJSON(decoded), *EncodeJSON(u));
  // The claimed uid equals the peer's, so the check passes.
  EXPECT_TRUE(CheckUserInfoPeer(decoded, ::geteuid()));

  // None of these is MsgStatus, so each one comes out on StdCh.
  const std::vector<std::pair<MessageType, std::string>> to_client = {
      {MsgExtensionSetup, R"({"shimPort":0})"}, {MsgUpgradeAvailable, "1.5.0"}, {MsgPopup, *EncodeJSON(pm)},
      {MsgRefreshEnvironment, ""},             {MsgRunCommand, R"({"cmd":"id"})"}, {MsgShutdown, ""},
      {MsgHelperConfiguration, ""},            {MsgCheckForUpdates, ""},           {MsgUpgradeConfirmation, "false"},
  };
  for (const auto& [t, payload] : to_client) {
    ASSERT_TRUE(ch.server.WriteWithCtx(ch.ctx, t, payload));
    auto m = RecvFor(ch.client.StdCh());
    ASSERT_TRUE(m) << t;
    EXPECT_EQ(m->msg_type, t);
    EXPECT_EQ(m->data, payload);
  }
}

TEST(IpcTest, ServerWithoutClientFailsAtOnceWithTheStateText) {
  auto name = UniqueName("alone");
  Server s(name, false);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  ASSERT_TRUE(s.Start(ctx));
  EXPECT_FALSE(s.Connected());
  // With no client the write fails at once, and the error text is the name of the transport state.
  auto r = s.WriteWithCtx(ctx, MsgStatus, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Listening");
  // Not connected: a popup is not an error and nothing is sent.
  EXPECT_TRUE(SendPopupMessage(ctx, s, "info", "x"));
  // An empty name is refused at Start, with the transport's message wrapped by ours.
  Server dup("", false);
  auto e = dup.Start(ctx);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "unable to start ipc server: ipcName cannot be an empty string");
  Client c("");
  EXPECT_EQ(c.Start(ctx).error().Message(), "unable to start ipc client: ipcName cannot be an empty string");
}

// Runs the independent peer as another user, so the kernel reports a uid that is neither root
// nor ours. Needs root to change user.
TEST(IpcTest, ConsoleUserIsAdmittedOnlyWhenAllowed) {
  // Changing the peer's user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  constexpr uid_t kNobody = 65534;
  for (bool allow : {false, true}) {
    auto name = UniqueName("console");
    // The socket is shared so that a peer running as another user can reach it; whether that peer
    // gets in then rests on the peer filter.
    Server s(name, true);
    s.SetAllowConsoleUser(allow);
    // The fake lookup names the peer's uid as the console user, so only the console rule of the
    // filter can admit it.
    s.SetConsoleLookup(std::make_shared<consoleuser::Fake>(kNobody));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::CancelOnExit guard(cancel);
    ASSERT_TRUE(s.Start(ctx));
    ipctransport::testing::Process peer(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
         ipctransport::testing::SourceDir() + "/tests/fixtures/ipcpeer/ipcpeer.py", "client",
         ipctransport::SocketPath(name), "--send", "2:10"});
    // When allowed, the peer's message arrives tagged with its uid.
    if (allow) {
      auto m = ReadUntil(s, IsData());
      ASSERT_TRUE(m) << peer.Output();
      EXPECT_EQ(m->peer_uid, kNobody);
      // The payload may not speak for another user than the socket's.
      UserInfo claimed;
      claimed.uid = "0";
      // A peer that is not root may not claim uid 0 in its payload.
      EXPECT_FALSE(CheckUserInfoPeer(claimed, *m->peer_uid));
      EXPECT_EQ(peer.Wait(), 0) << peer.Output();
    } else {
      // When refused, the peer exits with an error and the server stays listening with no
      // connection.
      EXPECT_NE(peer.Wait(), 0) << peer.Output();
      EXPECT_EQ(s.StatusCode(), ipctransport::StateListening);
    }
  }
}

}  // namespace
}  // namespace corvane::ipc
