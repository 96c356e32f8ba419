/*
 * Tests the watch client against a scripted Unix-socket server. Each ScriptedServer accepts
 * clients one at a time, reads the request line byte by byte, passes it to the test through a
 * channel and then runs the test's script on the connection. The tests cover request encoding, the
 * open-then-ready handshake, replies that end Open, the kMaxOpen cap, cancellation and Close, and
 * failed or refused dials. Each test points SetSocketPath at its own server, and the fixture's
 * TearDown restores the default so the global does not carry over.
 */
#include "diag/internal/watch/watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/task.h"
#include "internal/connwatch/connwatch.h"
#include "platform/fsuser/fsuser.h"

namespace corvane::diag::watch {
namespace {

// A daemon stand-in on a real Unix socket: for each client it reads the request line, hands
// it to the test and runs the script on the connection.
class ScriptedServer {
 public:
  using Script = std::function<void(base::Conn&)>;

  // The pid and a static counter make each server's path distinct, including the several servers
  // one test's loop creates. The stale file is removed first so ListenUnix can bind.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    path_ = ::testing::TempDir() + "/watch_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".sock";
    std::filesystem::remove(path_);
    auto l = base::ListenUnix(path_);
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    task_ = base::Task::Start([this] { Serve(); });
  }
  // Closing the listener makes the blocked Accept fail, so Serve returns and Join can finish;
  // joining first would wait for ever.
  ~ScriptedServer() {
    listener_->Close();
    task_.Join();
    std::filesystem::remove(path_);
  }
  const std::string& Path() const { return path_; }
  // The request line of the next client, newline included.
  std::string Request() { return requests_.Recv(base::Context::Background()).value_or(""); }

 private:
  // Clients are served one after another, so a script that blocks holds back the next accept. The
  // request is read one byte at a time so that nothing past its newline is consumed, and at most
  // 4096 bytes are read.
  void Serve() {
    for (;;) {
      auto c = listener_->Accept(base::Context::Background());
      if (!c) return;
      std::string line;
      char ch;
      while (line.size() < 4096) {
        auto n = (*c)->Read(std::span<char>(&ch, 1));
        if (!n || *n == 0) break;
        line += ch;
        if (ch == '\n') break;
      }
      (void)requests_.Send(base::Context::Background(), line);
      script_(**c);
    }
  }

  static inline int counter_ = 0;
  Script script_;
  std::string path_;
  std::unique_ptr<base::Listener> listener_;
  base::Chan<std::string> requests_{16};
  base::Task task_;
};

// A failed ASSERT here returns only from this helper, but gtest still records the failure.
void Send(base::Conn& c, std::string_view s) { ASSERT_TRUE(c.Write(s)); }

// An "open" reply whose record has id 3, entry "remote" and bytesSent 10, the values the handshake
// test checks.
constexpr std::string_view kOpenLine =
    R"({"open":{"stage":"splicing","time":"2025-03-05T14:03:07.250+01:00","record":{"host":"a.test","port":443,"id":3,"entry":"remote","bytesSent":10,"start":"2025-03-05T14:03:00+01:00","end":"0001-01-01T00:00:00Z"}}})"
    "\n";
// A closed event with an extra "unknown" member, which ParseMessage must ignore.
constexpr std::string_view kEventLine =
    R"({"event":{"stage":"closed","time":"2025-03-05T14:03:08+01:00","record":{"host":"b.test","port":8443,"id":9,"entry":"shim","process":"/usr/bin/curl","pid":77,"outcome":"ok","start":"2025-03-05T14:03:07+01:00","end":"2025-03-05T14:03:08+01:00"}},"unknown":1})"
    "\n";

class WatchTest : public ::testing::Test {
 protected:
  void TearDown() override { SetSocketPath(std::string(kDefaultSocketPath)); }
};

TEST_F(WatchTest, RequestLeavesOutEmptyMembers) {
  EXPECT_EQ(RequestJson({}), R"({"filter":{}})");
  EXPECT_EQ(RequestJson({.closed = true, .failed = true}), R"({"filter":{"closed":true,"failed":true}})");
  // Positional initialization follows Filter's declaration order, and so does the expected JSON.
  EXPECT_EQ(RequestJson({"h", 443, "curl", 12, "127.0.0.1:5", true, true, "r.test", true}),
            R"({"filter":{"host":"h","port":443,"process":"curl","pid":12,"client":"127.0.0.1:5","closed":true,)"
            R"("failed":true,"remoteHost":"r.test","open":true}})");
}

TEST_F(WatchTest, CollectsOpenConnectionsThenStreams) {
  ScriptedServer srv([](base::Conn& c) {
    Send(c, kOpenLine);
    Send(c, kOpenLine);
    Send(c, "{\"ready\":true}\n");
    Send(c, kEventLine);
    // The "\r\n" line checks that ReadLine strips the carriage return; the next write has no
    // newline and checks the line left over at end of stream.
    Send(c, "{\"dropped\":5}\r\n");
    // The last line may come without its newline.
    Send(c, "{\"dropped\":1}");
  });
  SetSocketPath(srv.Path());
  auto w = Open(base::Context::Background(), {.port = 443, .pid = 42, .remote_host = "a.test", .open = true});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(srv.Request(), R"({"filter":{"port":443,"pid":42,"remoteHost":"a.test","open":true}})"
                           "\n");
  ASSERT_EQ((*w)->open.size(), 2u);
  EXPECT_EQ((*w)->open[0].record.id, 3u);
  EXPECT_EQ((*w)->open[0].record.entry, "remote");
  EXPECT_EQ((*w)->open[0].record.bytes_sent, 10);

  auto m = (*w)->Next();
  ASSERT_TRUE(m && m->event);
  EXPECT_EQ(m->event->stage, "closed");
  EXPECT_EQ(m->event->record.process, "/usr/bin/curl");
  EXPECT_EQ(m->event->record.port, 8443);
  m = (*w)->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dropped, 5u);
  m = (*w)->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dropped, 1u);
  // After the unterminated last line has been returned, the stream is at its end.
  m = (*w)->Next();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrEof()));
}

TEST_F(WatchTest, RepliesThatEndTheOpen) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;
    bool not_permitted = false;
  };
  // Each reply must make Open fail. want is compared as a prefix, so decode errors need only match
  // their fixed start. "closed at once" gets no bytes before the close and so ends with the EOF
  // error. The 1 MiB case has no newline at all, and the nested case is refused by the depth check
  // before parsing.
  std::vector<Case> cases = {
      {"event before ready", std::string(kEventLine), "unexpected reply from the service"},
      {"refused", R"({"error":"not permitted to watch connections: run corvane-diag as an administrator, or with sudo"})"
                  "\n",
       "not permitted to watch connections: run corvane-diag as an administrator, or with sudo", true},
      {"busy", "{\"error\":\"too many diagnostics running\"}\n", "too many diagnostics running"},
      {"not json", "hello\n", "unable to decode message: "},
      {"wrong type", "{\"ready\":\"yes\"}\n", "unable to decode message: "},
      {"closed at once", "", "EOF"},
      {"line over 1 MiB", std::string(kMaxLine + 10, 'x'), "reply line too long"},
      {"nested deeply", "{\"event\":{\"record\":{\"x\":" + std::string(500000, '[') + "}}}\n",
       "unable to decode message: message nested too deeply"},
  };
  for (const auto& c : cases) {
    // The script captures c by reference; srv is destroyed at the end of each iteration, which
    // joins its task before c moves on.
    ScriptedServer srv([&](base::Conn& conn) {
      if (!c.reply.empty()) (void)conn.Write(c.reply);
      conn.Close();
    });
    SetSocketPath(srv.Path());
    auto w = Open(base::Context::Background(), {});
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().Message().substr(0, c.want.size()), c.want) << c.name << ": " << w.error().Message();
    EXPECT_EQ(base::Is(w.error(), ErrNotPermitted()), c.not_permitted) << c.name;
    // The request is read after Open has failed, so it is checked even for replies that end the
    // open early.
    EXPECT_EQ(srv.Request(), "{\"filter\":{}}\n") << c.name;
  }
}

// A service that keeps sending open connections and never says ready must not hold the client
// for ever nor grow its memory without end: past kMaxOpen the open ends with an error.
TEST_F(WatchTest, EndlessOpenConnectionsEndTheOpen) {
  // With kMaxOpen at 4096, the loop sends while sent is 0, 1024, 2048, 3072 and 4096, so five
  // batches give 5120 lines, past the cap. A failed Write means the client has already closed,
  // which ends the script.
  std::string batch;
  for (int i = 0; i < 1024; ++i) batch += kOpenLine;
  ScriptedServer srv([&](base::Conn& conn) {
    for (std::size_t sent = 0; sent <= kMaxOpen; sent += 1024) {
      if (!conn.Write(batch)) return;
    }
    (void)conn.Write("{\"ready\":true}\n");
    conn.Close();
  });
  SetSocketPath(srv.Path());
  auto w = Open(base::Context::Background(), {.open = true});
  // On an unexpected success the message reports how many open connections were taken.
  ASSERT_FALSE(w) << (*w)->open.size() << " open connections taken";
  EXPECT_EQ(w.error().Message(), "too many open connections reported by the service");
}

TEST_F(WatchTest, ContextAndCloseEndTheStream) {
  // Each script blocks on release after "ready", so the connection stays open without data. Each
  // Send below frees one script so the server can accept the next client.
  base::Chan<int> release(1);
  ScriptedServer srv([&](base::Conn& c) {
    Send(c, "{\"ready\":true}\n");
    (void)release.Recv(base::Context::Background());
  });
  SetSocketPath(srv.Path());
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto w = Open(ctx, {});
    ASSERT_TRUE(w) << w.error().Message();
    base::Task t = base::Task::Start([&] {
      auto m = (*w)->Next();
      EXPECT_FALSE(m);
      if (!m) {
        EXPECT_TRUE(base::Is(m.error(), base::ErrEof())) << m.error().Message();
      }
    });
    // Cancelling the context closes the connection through the Watch's callback, so the Next
    // blocked in the task returns ErrEof; the two Close calls then check that closing again is
    // harmless.
    cancel();
    t.Join();
    (*w)->Close();
    (*w)->Close();
  }
  ASSERT_TRUE(release.Send(base::Context::Background(), 1));
  {
    auto w = Open(base::Context::Background(), {});
    ASSERT_TRUE(w) << w.error().Message();
    // Whether Next starts before or after the Close below, closed_ is set by then, so the failed
    // Read is reported as ErrEof.
    base::Task t = base::Task::Start([&] { EXPECT_TRUE(base::Is((*w)->Next().error(), base::ErrEof())); });
    (*w)->Close();
    t.Join();
  }
  ASSERT_TRUE(release.Send(base::Context::Background(), 1));
}

// The tool dials where the daemon serves.
TEST(WatchSocket, IsWhereTheDaemonServes) { EXPECT_EQ(kDefaultSocketPath, connwatch::kSocketPath); }

TEST_F(WatchTest, DialFailures) {
  // No file exists at this path, so the dial fails with an error other than EACCES and is reported
  // as unreachable.
  SetSocketPath(::testing::TempDir() + "/no_such_diagnostics.sock");
  auto w = Open(base::Context::Background(), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message().rfind("unable to reach the service: ", 0), 0u) << w.error().Message();
  EXPECT_FALSE(base::Is(w.error(), ErrNotPermitted()));
}

// A socket the user may not open is reported as the permission problem it is.
TEST_F(WatchTest, SocketOfAdministratorsOnly) {
  // Switching to uid 65534 needs root. Mode 0660 leaves the socket only to its root owner and
  // group, so connecting as that user fails with EACCES. The message must begin with the
  // not-permitted text and ": ", and keep the dial's "permission denied".
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto nobody = fsuser::Lookup(65534);
  if (!nobody) GTEST_SKIP() << "no user nobody on this machine";
  ScriptedServer srv([](base::Conn& c) { Send(c, "{\"ready\":true}\n"); });
  ASSERT_EQ(::chmod(srv.Path().c_str(), 0660), 0);
  SetSocketPath(srv.Path());
  base::Result<std::unique_ptr<Watch>> w = base::Fail("not run");
  ASSERT_TRUE(fsuser::RunAs(*nobody, [&] { w = Open(base::Context::Background(), {}); }));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrNotPermitted()));
  EXPECT_EQ(w.error().Message().rfind(ErrNotPermitted().Message() + ": ", 0), 0u) << w.error().Message();
  EXPECT_NE(w.error().Message().find("permission denied"), std::string::npos) << w.error().Message();
}

}  // namespace
}  // namespace corvane::diag::watch
