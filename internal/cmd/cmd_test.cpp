/*
 * Tests the command runner on three levels: DoRunCommand on /bin/sh scripts, DecodeUTF16 and the
 * JSON form on fixed inputs, and Execute both locally and relayed. The relayed tests use
 * FakeClient, which queues what the daemon sends and lets the test answer by Setting the relay's
 * notifier. They show that a late answer to a cancelled request and answers naming another command
 * are not taken, that a second command waits for the first, and that answer_limit frees the relay.
 * The last test uses a real ipc server and client, with two threads playing the menu-bar client
 * and the daemon core.
 */
#include "internal/cmd/cmd.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/select.h"
#include "internal/ipc/messages.h"
#include "ipctransport/testutil.h"

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;
using ipctransport::testing::IsData;
using ipctransport::testing::IsState;
using ipctransport::testing::LogCapture;
using ipctransport::testing::ReadUntil;
using ipctransport::testing::UniqueName;

// Has no relay, so Execute on the result always runs it locally.
RunCommand Sh(const std::string& script) { return NewRunCommand("/bin/sh", {"-c", script}, nullptr); }

TEST(DoRunCommandTest, ExitStatusesOutputsAndLimits) {
  struct Case {
    RunCommand c;
    std::string out, err_out, err;
  };
  const std::vector<Case> cases = {
      {Sh("printf x; exit 1"), "x", "", ""},
      {Sh("printf 'a b'; printf warn >&2"), "a b", "warn", ""},
      {Sh("printf out; printf bad >&2; exit 2"), "", "", "exit status 2"},
      {Sh("kill -9 $$"), "", "", "signal: killed"},
      {Sh("printf 'h\\000i\\000'"), "hi", "", ""},
  };
  for (const auto& tc : cases) {
    RunOutput o = DoRunCommand(base::Context::Background(), tc.c);
    EXPECT_EQ(o.stdout_text, tc.out) << tc.c.args[1];
    EXPECT_EQ(o.stderr_text, tc.err_out) << tc.c.args[1];
    EXPECT_EQ(o.err, tc.err) << tc.c.args[1];
  }
  RunOutput missing = DoRunCommand(base::Context::Background(), NewRunCommand("/no/such/program", {}, nullptr));
  // A program that does not exist fails when the process is started, and the system's error text
  // is kept.
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;

  // The 100 ms limit ends the 30 s sleep long before it finishes, and the expired deadline is
  // reported as the error.
  RunOutput slow = DoRunCommand(base::Context::Background(), Sh("sleep 30"), 100ms);
  EXPECT_NE(slow.err.find("context deadline exceeded"), std::string::npos) << slow.err;
  EXPECT_EQ(slow.stdout_text, "");
}

TEST(DecodeUTF16Test, OnlyMostlyNulOutputIsDecoded) {
  using namespace std::string_literals;
  EXPECT_EQ(DecodeUTF16("h\0i\0"s), "hi");
  EXPECT_EQ(DecodeUTF16("ab\0cd\0ef"s), "ab\0cd\0ef"s) << "8 bytes with 2 NULs stay as they are";
  EXPECT_EQ(DecodeUTF16("\xff\xfeh\0i\0"s), "\xef\xbb\xbfhi") << "the byte-order mark is a character";
  EXPECT_EQ(DecodeUTF16("\x3d\xd8\x00\xde"s + "\0\0"s), "\xf0\x9f\x98\x80"s + "\0"s) << "a surrogate pair";
  EXPECT_EQ(DecodeUTF16("\x00\xdc\0\0"s), "\xef\xbf\xbd"s + "\0"s) << "a lone low surrogate";
  EXPECT_EQ(DecodeUTF16("a\0\0"s), "a\xef\xbf\xbd") << "an odd byte at the end";
  EXPECT_EQ(DecodeUTF16(""), "");
}

TEST(RunCommandJSONTest, EmptyMembersAreLeftOut) {
  RunCommand c = NewRunCommand("security", {"find-certificate", "-a"}, nullptr);
  // Shows the fixed key order, and that empty err and outputs are left out of the JSON.
  EXPECT_EQ(EncodeRunCommand(c), R"({"cmd":"security","args":["find-certificate","-a"]})");
  EXPECT_EQ(EncodeRunCommand(RunCommand{}), "{}");
  auto d = DecodeRunCommand(R"({"cmd":"x","args":["1"],"err":"e","stdout":"o","stderr":"s"})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->args, std::vector<std::string>{"1"});
  EXPECT_EQ(d->err, "e");
  EXPECT_EQ(d->stdout_text, "o");
  EXPECT_EQ(d->stderr_text, "s");
  EXPECT_FALSE(DecodeRunCommand(R"({"args":[1]})").has_value());
  EXPECT_FALSE(DecodeRunCommand("[]").has_value());
  EXPECT_FALSE(DecodeRunCommand("{").has_value());
}

TEST(ExecuteTest, LocalFailureCarriesTheOutputs) {
  RunCommand c = Sh("echo x >&2; exit 2");
  auto st = c.Execute(base::Context::Background(), nullptr);
  ASSERT_FALSE(st.has_value());
  // Both outputs are empty in the message because DoRunCommand drops output on failure.
  EXPECT_EQ(st.error().Message(), "unable to run command (stdout: ) (stderr: ): exit status 2");
  RunCommand ok = Sh("printf fine");
  ASSERT_TRUE(ok.Execute(base::Context::Background(), nullptr).has_value());
  EXPECT_EQ(ok.stdout_text, "fine");
}

// The menu-bar side of the relay as an endpoint the test drives: every message the daemon
// writes is queued for the test, which answers through the relay's notifier.
class FakeClient : public ipc::Endpoint {
 public:
  bool Connected() const override { return true; }
  base::Status WriteWithCtx(const base::Context&, ipc::MessageType type, std::string payload) override {
    EXPECT_EQ(type, ipc::MsgRunCommand);
    sent.TrySend(std::move(payload));
    return base::Ok();
  }
  std::string NextSent() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::CancelOnExit guard(cancel);
    auto r = sent.Recv(ctx);
    return r ? *r : std::string("<none>");
  }
  base::Chan<std::string> sent{16};
};

TEST(ExecuteTest, RelayedCommandsAreSerialisedAndLateAnswersIgnored) {
  RunCommandChan relay;
  FakeClient client;
  // A request that gives up leaves its answer to arrive late.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    RunCommand first = NewRunCommand("first", {}, &relay);
    auto f = std::async(std::launch::async, [&] { return first.Execute(ctx, &client); });
    EXPECT_EQ(client.NextSent(), R"({"cmd":"first"})");
    // Cancels while first is waiting for its answer; Execute reports the caller's cancellation,
    // not the deadline.
    cancel();
    auto st = f.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
    EXPECT_EQ(first.stdout_text, "");
    // Set after first has returned. The next Execute resets the notifier before sending, so "late"
    // must never reach a.
    relay.WaitForRunCommand.Set(RunCommand{"first", {}, "", "late", "", nullptr});
  }
  RunCommand a = NewRunCommand("a", {"1"}, &relay);
  RunCommand b = NewRunCommand("b", {"2"}, &relay);
  auto fa = std::async(std::launch::async, [&] { return a.Execute(base::Context::Background(), &client); });
  EXPECT_EQ(client.NextSent(), R"({"cmd":"a","args":["1"]})");
  // b blocks on the relay mutex while a waits, so its request cannot be sent before a's answer is
  // taken.
  auto fb = std::async(std::launch::async, [&] { return b.Execute(base::Context::Background(), &client); });
  // An answer naming another command is not taken.
  relay.WaitForRunCommand.Set(RunCommand{"zzz", {}, "", "wrong", "", nullptr});
  relay.WaitForRunCommand.Set(RunCommand{"a", {"1"}, "", "A", "", nullptr});
  ASSERT_TRUE(fa.get().has_value());
  EXPECT_EQ(a.stdout_text, "A");
  // b sends only after a has returned.
  EXPECT_EQ(client.NextSent(), R"({"cmd":"b","args":["2"]})");
  // The answer carries a failure, so b's status holds "exit status 3" with its stderr.
  relay.WaitForRunCommand.Set(RunCommand{"b", {"2"}, "exit status 3", "", "oops", nullptr});
  auto st = fb.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to run command (stdout: ) (stderr: oops): exit status 3");
}

TEST(ExecuteTest, ASilentClientDoesNotHoldTheRelay) {
  RunCommandChan relay;
  relay.answer_limit = 50ms;
  FakeClient client;
  RunCommand c = NewRunCommand("x", {}, &relay);
  auto st = c.Execute(base::Context::Background(), &client);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no run command results within 50ms: context deadline exceeded");
  RunCommand next = NewRunCommand("y", {}, &relay);
  auto f = std::async(std::launch::async, [&] { return next.Execute(base::Context::Background(), &client); });
  // The first read takes x's request. The second can only be y's, which shows the relay was free
  // again after x's 50 ms limit.
  client.NextSent();
  EXPECT_EQ(client.NextSent(), R"({"cmd":"y"})");
  relay.WaitForRunCommand.Set(RunCommand{"y", {}, "", "ok", "", nullptr});
  EXPECT_TRUE(f.get().has_value());
}

TEST(ExecuteTest, OverTheIPCChannelToARealClient) {
  const std::string name = UniqueName("cmd");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  ipc::Server server(name, false);
  ASSERT_TRUE(server.Start(ctx).has_value());
  RunCommandChan relay;

  // Not connected: fails at once with the send message.
  RunCommand early = NewRunCommand("/bin/true", {}, &relay);
  auto st = early.Execute(ctx, &server);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("unable to send message to run remote comamnd: ", 0), 0u) << st.error().Message();

  ipc::Client client(name);
  ASSERT_TRUE(client.Start(ctx).has_value());
  // Execute is started only once the server reports the client connected.
  ASSERT_TRUE(ReadUntil(server, IsState("Connected")));
  // The menu-bar client runs what it receives and answers with the filled record.
  std::thread menubar([&] {
    auto m = client.StdCh().Recv(ctx);
    if (!m || m->msg_type != ipc::MsgRunCommand) return;
    auto c = DecodeRunCommand(m->data);
    if (!c) return;
    RunOutput o = DoRunCommand(ctx, *c);
    c->stdout_text = o.stdout_text;
    c->stderr_text = o.stderr_text;
    c->err = o.err;
    (void)client.WriteWithCtx(ctx, ipc::MsgRunCommand, EncodeRunCommand(*c));
  });
  // The daemon core's side: answers from the client go into the relay.
  std::thread core([&] {
    // The first data message the server sees is the menu-bar client's answer, which is decoded and
    // handed to the relay.
    auto m = ReadUntil(server, IsData());
    if (!m) return;
    if (auto c = DecodeRunCommand(m->data)) relay.WaitForRunCommand.Set(*c);
  });
  // With sh -c, "$0" is the first argument after the script, so "from-the-session" is printed only
  // if the args survive the JSON round trip in order.
  RunCommand c = NewRunCommand("/bin/sh", {"-c", "printf \"$0\"", "from-the-session"}, &relay);
  st = c.Execute(ctx, &server);
  // Both helper threads return after one message each, so they finish once Execute has its answer.
  menubar.join();
  core.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(c.stdout_text, "from-the-session");
  EXPECT_EQ(c.err, "");
}

}  // namespace
}  // namespace corvane::cmd
