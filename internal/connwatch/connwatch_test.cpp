/*
 * Tests the connection-watch module in two layers: first MatchHost, Filter::Match and the JSON
 * wire forms on their own, then a live Serve over a Unix socket in a short temporary folder. The
 * ServerTest fixture runs Serve on a background task with its own hub and an authorizer the test
 * controls. Tests publish events through hub_ and read the server's newline-delimited JSON with
 * the Client helper. ListenTest adds root-only checks of Listen's ownership and modes, with socat
 * run as another user as a real peer.
 */
#include "internal/connwatch/connwatch.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/tempdir.h"
#include "base/process.h"
#include "base/task.h"
#include "internal/conntrack/json.h"
#include "ipctransport/message.h"

namespace corvane::connwatch {
namespace {

using namespace std::chrono_literals;
using conntrack::Event;

// A plain pattern matches the host itself, or a subdomain only across a dot, so "openai.com"
// rejects "notopenai.com"; a pattern holding "*", "?" or "[" must match the whole host. "[]a]" is
// malformed because a "]" cannot open a class, and "[a-]" because a range cannot end on "]". "x\\"
// holds no glob character, so it is compared as a plain name. The last case, 26 pattern characters
// against 200 letters with no "b", ends quickly because the matcher keeps a single backtracking
// point.
TEST(MatchHost, Table) {
  struct Case {
    std::string pattern;
    std::string host;
    bool want;
  } cases[] = {
      {"openai.com", "openai.com", true},
      {"openai.com", "chat.openai.com", true},
      {"openai.com", "notopenai.com", false},
      {"OpenAI.COM", "Chat.openai.com", true},
      {"chat.openai.com", "openai.com", false},
      {"*.openai.com", "chat.openai.com", true},
      {"*.openai.com", "openai.com", false},
      {"*openai.com", "notopenai.com", true},
      {"*.openai.*", "a.b.openai.com", true},
      {"chat.openai.co?", "chat.openai.com", true},
      {"chat.openai.co?", "chat.openai.co", false},
      {"*", "a/b", false},  // "*" never takes a "/"
      {"a?b", "a/b", false},
      {"[a-c]*.io", "b.io", true},
      {"[^a-c]*.io", "b.io", false},
      {"[^a-c]*.io", "d.io", true},
      {"\\*.io", "*.io", true},
      {"\\*.io", "x.io", false},
      {"[", "[", false},  // malformed patterns match nothing
      {"a[", "a", false},
      {"[]a]", "]", false},
      {"[a-]", "a", false},
      {"x\\", "x", false},
      {"*.ÖBB.at", "www.öbb.at", true},  // Unicode lower case
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchHost(c.pattern, c.host), c.want) << c.pattern << " ~ " << c.host;
}

// Sets only the fields Filter::Match reads; id, byte counts and the rest keep their defaults.
Event Ev(std::string stage, std::string entry, std::string host, int64_t port, std::string process = "",
         int64_t pid = 0, std::string client = "", std::string outcome = "") {
  Event e;
  e.stage = std::move(stage);
  e.record.entry = std::move(entry);
  e.record.host = std::move(host);
  e.record.port = port;
  e.record.process = std::move(process);
  e.record.pid = pid;
  e.record.client = std::move(client);
  e.record.outcome = std::move(outcome);
  return e;
}

// Match checks stage, then outcome, then remoteHost. For the "remote" entry a set remoteHost
// replaces every later check: the remote event has pid 99, yet a filter with pid 1 passes, and
// only host (exact, any case) and port decide. For other entries remoteHost is ignored and pid,
// port and the rest apply. Process names compare against the file name in any case, also with
// ".exe" added, so "curl" and "curl.exe" both match "Curl.EXE".
TEST(Filter, Match) {
  const Event shim = Ev("splicing", "shim", "chat.openai.com", 443, "/Applications/Chat.app/Contents/MacOS/Chat", 42,
                        "127.0.0.1:5000");
  const Event win = Ev("accepted", "proxy", "api.example.com", 443, "C:\\Tools\\Curl.EXE", 7);
  const Event closed_ok = Ev("closed", "shim", "a.io", 443, "", 0, "", "ok");
  const Event closed_bad = Ev("closed", "shim", "a.io", 443, "", 0, "", "dial-failed");
  const Event remote = Ev("dialed", "remote", "Inner.Example", 8443, "", 99);
  struct Case {
    const char* what;
    Filter f;
    const Event& ev;
    bool want;
  } cases[] = {
      {"empty filter", {}, shim, true},
      {"host and subdomain", {.host = "openai.com"}, shim, true},
      {"host suffix only", {.host = "ai.com"}, shim, false},
      {"port", {.port = 443}, shim, true},
      {"other port", {.port = 80}, shim, false},
      {"pid", {.pid = 42}, shim, true},
      {"other pid", {.pid = 43}, shim, false},
      {"client", {.client = "127.0.0.1:5000"}, shim, true},
      {"client is exact", {.client = "127.0.0.1"}, shim, false},
      {"process file name", {.process = "chat"}, shim, true},
      {"process with .exe and a backslash path", {.process = "curl"}, win, true},
      {"process exact with .exe", {.process = "curl.exe"}, win, true},
      {"process other", {.process = "Chat.app"}, shim, false},
      {"closed only", {.closed = true}, shim, false},
      {"closed", {.closed = true}, closed_ok, true},
      {"failed skips ok", {.failed = true}, closed_ok, false},
      {"failed", {.failed = true}, closed_bad, true},
      {"failed needs closed", {.failed = true}, shim, false},
      {"remoteHost for remote entries", {.pid = 1, .remote_host = "inner.example"}, remote, true},
      {"remoteHost with port", {.port = 8443, .remote_host = "INNER.example"}, remote, true},
      {"remoteHost other port", {.port = 443, .remote_host = "inner.example"}, remote, false},
      {"remoteHost other host", {.remote_host = "other.example"}, remote, false},
      {"remoteHost ignored for other entries, pid still checked", {.pid = 1, .remote_host = "x"}, shim, false},
      {"remoteHost ignored for other entries", {.pid = 42, .remote_host = "x"}, shim, true},
      {"closed before remoteHost", {.closed = true, .remote_host = "inner.example"}, remote, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.Match(c.ev), c.want) << c.what;
}

// Encoding writes all nine filter members in a fixed order, so this string changes with any new
// member. Decoding ignores key case and unknown members, even array-valued ones, and accepts "{}"
// and "null". It is strict about types: a quoted port, a fraction, a number beyond int64, a number
// for a bool and an array for the filter are each refused.
TEST(Wire, RequestsAndMessages) {
  Request req;
  req.filter.host = "*.openai.com";
  req.filter.port = 443;
  req.filter.open = true;
  EXPECT_EQ(EncodeRequest(req),
            R"({"filter":{"host":"*.openai.com","port":443,"process":"","pid":0,"client":"","closed":false,)"
            R"("failed":false,"remoteHost":"","open":true}})");
  auto back = DecodeRequest(EncodeRequest(req));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->filter.host, "*.openai.com");
  EXPECT_TRUE(back->filter.open);

  auto loose = DecodeRequest(R"({"Filter":{"PID":7,"remotehost":"r.example","failed":true,"extra":[1]},"x":1})");
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->filter.pid, 7);
  EXPECT_EQ(loose->filter.remote_host, "r.example");
  EXPECT_TRUE(loose->filter.failed);
  EXPECT_TRUE(DecodeRequest("{}").has_value());
  EXPECT_TRUE(DecodeRequest("null").has_value());
  for (const char* bad : {"", "{", "[]", "\"filter\"", R"({"filter":{"port":"443"}})", R"({"filter":{"port":1.5}})",
                          R"({"filter":{"port":18446744073709551615}})", R"({"filter":{"open":1}})",
                          R"({"filter":[]})"}) {
    EXPECT_FALSE(DecodeRequest(bad).has_value()) << bad;
  }

  // Each message carries only the member that is set; "event" and "open" embed conntrack::ToJson's
  // text unchanged, and decoding an "open" line fills open alone.
  EXPECT_EQ(EncodeMessage({.ready = true}), R"({"ready":true})");
  EXPECT_EQ(EncodeMessage({.dropped = 5}), R"({"dropped":5})");
  EXPECT_EQ(EncodeMessage({.error = std::string(kErrTooMany)}), R"({"error":"too many diagnostics running"})");
  Event ev = Ev("closed", "shim", "a.io", 443, "", 0, "", "ok");
  ev.record.id = 9;
  EXPECT_EQ(EncodeMessage({.event = ev}), "{\"event\":" + conntrack::ToJson(ev) + "}");
  EXPECT_EQ(EncodeMessage({.open = ev}), "{\"open\":" + conntrack::ToJson(ev) + "}");
  auto m = DecodeMessage(EncodeMessage({.open = ev}));
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->open.has_value());
  EXPECT_FALSE(m->event.has_value());
  EXPECT_EQ(m->open->record.id, 9u);
  EXPECT_EQ(DecodeMessage(R"({"dropped":3})")->dropped, 3u);
}

// A watch client over the socket: writes its request, reads one line at a time.
class Client {
 public:
  // Dials with a 10-second limit; a failed dial is recorded as a test failure and leaves conn_
  // empty, so Write and Ask then return false.
  explicit Client(const std::string& path) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::CancelOnExit guard(cancel);
    auto c = base::DialUnix(ctx, path);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) conn_ = std::move(*c);
  }
  bool Write(std::string_view s) { return conn_ && conn_->Write(s).has_value(); }
  bool Ask(const Filter& f) { return Write(EncodeRequest({f}) + "\n"); }
  // The next line, or nullopt at the end of the stream (or when the server reset it, as the
  // kernel does when a socket closes with bytes it did not read).
  std::optional<std::string> Line() {
    // The 20-second deadline is renewed on each call and lies well above the servers' request
    // timeouts; hitting it is reported as a failure, while end of stream or any other read error
    // returns nullopt.
    conn_->SetReadDeadline(std::chrono::system_clock::now() + 20s);
    for (;;) {
      // Bytes after the first newline stay in buf_ for the next call, since one read can carry
      // several messages.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      auto n = conn_->Read(std::span<char>(tmp, sizeof tmp));
      if (!n) {
        EXPECT_FALSE(base::Is(n.error(), base::ErrTimeout())) << "the server never answered";
        return std::nullopt;
      }
      if (*n == 0) return std::nullopt;
      buf_.append(tmp, *n);
    }
  }
  // On a missing or undecodable line the failure is recorded and an empty Message is returned, so
  // the caller's own asserts on a member fail next.
  Message Next() {
    auto line = Line();
    EXPECT_TRUE(line.has_value()) << "the server closed the watch";
    if (!line) return {};
    auto m = DecodeMessage(*line);
    EXPECT_TRUE(m.has_value()) << *line;
    return m ? *m : Message{};
  }
  base::SocketConn& Conn() { return *conn_; }

 private:
  std::unique_ptr<base::SocketConn> conn_;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short whatever TMPDIR is: the socket lives here.
    dir_ = base::testing::ShortTempDir("cw");
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "diag.sock").string();
    // Starts from a free path so binding the socket does not meet an old file.
    std::filesystem::remove(path_);
  }
  // Stop comes first so the server task has ended before its folder is deleted.
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  // ListenUnix is used directly rather than Listen, so these tests need neither root nor a group.
  // The authorizer reads refuse_ for each new peer, so a test can switch refusal on between
  // clients.
  void StartServer(ServeOptions opts = {}) {
    auto l = base::ListenUnix(path_);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    std::shared_ptr<base::Listener> listener = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // served_ is written by the task and read only after Stop has joined it.
    server_ = base::Task::Start([this, ctx, listener, opts] {
      served_ = Serve(
          ctx, listener, hub_,
          [this](base::SocketConn&) -> base::Status {
            if (refuse_) return base::Fail("not an administrator");
            return base::Ok();
          },
          opts);
    });
  }
  void Stop() {
    if (cancel_) cancel_();
    // Stop runs from tests and again from TearDown; the Joinable check keeps the second call from
    // joining twice.
    if (server_.Joinable()) server_.Join();
  }

  std::filesystem::path dir_;
  std::string path_;
  conntrack::Hub hub_;
  // Atomic because the server task reads it while the test thread writes it.
  std::atomic<bool> refuse_{false};
  base::CancelFunc cancel_;
  base::Task server_;
  base::Status served_ = base::Ok();
};

conntrack::Target Host(std::string host) {
  conntrack::Target t;
  t.host = std::move(host);
  t.port = 443;
  return t;
}

TEST_F(ServerTest, SnapshotThenLiveEvents) {
  StartServer();
  // "gone" finishes before the watch begins, so the snapshot holds only a and b, each at its
  // current stage, followed by "ready".
  auto gone = hub_.Start("shim", "127.0.0.1:1");
  gone.Finish(1, 1, "client", std::nullopt);
  auto a = hub_.Start("shim", "127.0.0.1:2");
  a.Classified(Host("a.example.com"));
  auto b = hub_.Start("proxy", "127.0.0.1:3");
  b.Classified(Host("b.example.com"));

  Client all(path_);
  ASSERT_TRUE(all.Ask({.open = true}));
  Message m1 = all.Next();
  Message m2 = all.Next();
  ASSERT_TRUE(m1.open && m2.open);
  EXPECT_EQ(m1.open->record.id, a.ID());
  EXPECT_EQ(m1.open->stage, "classified");
  EXPECT_EQ(m2.open->record.id, b.ID());
  EXPECT_TRUE(all.Next().ready);

  Client one(path_);
  ASSERT_TRUE(one.Ask({.host = "a.example.com"}));
  EXPECT_TRUE(one.Next().ready);  // without "open" the first message is "ready"

  // Both watches are ready, so each sees these events: the unfiltered one gets b's splicing and
  // a's close in that order, the host-filtered one only a's close. Finish's second count comes
  // back as bytes_received, and no error gives the outcome "ok".
  b.Splicing();
  a.Finish(10, 20, "destination", std::nullopt);
  Message e1 = all.Next();
  Message e2 = all.Next();
  ASSERT_TRUE(e1.event && e2.event);
  EXPECT_EQ(e1.event->record.id, b.ID());
  EXPECT_EQ(e1.event->stage, "splicing");
  EXPECT_EQ(e2.event->stage, "closed");
  Message only = one.Next();  // b's event did not pass this filter
  ASSERT_TRUE(only.event);
  EXPECT_EQ(only.event->record.id, a.ID());
  EXPECT_EQ(only.event->record.outcome, "ok");
  EXPECT_EQ(only.event->record.bytes_received, 20);

  Stop();  // the end of the context ends every watch
  EXPECT_EQ(all.Line(), std::nullopt);
  EXPECT_EQ(one.Line(), std::nullopt);
  EXPECT_TRUE(served_.has_value());
}

TEST_F(ServerTest, BadRequestsAndRefusedPeers) {
  // 300 ms is far below Client's 20-second deadline, so the silent client below sees the close,
  // not a timeout.
  StartServer({.request_timeout = 300ms});
  {
    Client c(path_);
    ASSERT_TRUE(c.Write("this is not json\n"));
    EXPECT_EQ(c.Line(), R"({"error":"invalid request"})");
    EXPECT_EQ(c.Line(), std::nullopt);
  }
  {
    Client c(path_);  // a line that never ends within 4096 bytes: closed without a reply
    ASSERT_TRUE(c.Write(std::string(5000, ' ')));
    EXPECT_EQ(c.Line(), std::nullopt);
  }
  {
    Client c(path_);  // says nothing: closed without a reply when the time for the request is up
    EXPECT_EQ(c.Line(), std::nullopt);
  }
  {
    Client c(path_);  // a request of exactly 4096 bytes with its newline is read
    std::string line = EncodeRequest({});
    // The last "}" moves after the padding, keeping the JSON valid: with an encoding of L bytes,
    // L-1 kept bytes plus 4096-L-1 spaces plus "}\n" make 4096, so the limit counts the newline.
    line = line.substr(0, line.size() - 1) + std::string(4096 - line.size() - 1, ' ') + "}\n";
    ASSERT_EQ(line.size(), 4096u);
    ASSERT_TRUE(c.Write(line));
    EXPECT_TRUE(c.Next().ready);
  }
  // The authorizer's own reason is not sent; the peer gets kErrNotPermitted and then the close.
  refuse_ = true;
  Client c(path_);
  ASSERT_TRUE(c.Ask({}));
  EXPECT_EQ(c.Line(), std::string(R"({"error":")") + std::string(kErrNotPermitted) + "\"}");
  EXPECT_EQ(c.Line(), std::nullopt);
}

TEST_F(ServerTest, SixteenWatchesAtMost) {
  StartServer();
  std::vector<std::unique_ptr<Client>> clients;
  // Each client waits for "ready" before the next connects, so all sixteen hold a slot before the
  // extra one asks.
  for (int i = 0; i < kMaxWatches; ++i) {
    clients.push_back(std::make_unique<Client>(path_));
    ASSERT_TRUE(clients.back()->Ask({}));
    ASSERT_TRUE(clients.back()->Next().ready) << i;
  }
  Client extra(path_);
  ASSERT_TRUE(extra.Ask({}));
  EXPECT_EQ(extra.Line(), R"({"error":"too many diagnostics running"})");
  EXPECT_EQ(extra.Line(), std::nullopt);

  // One more byte from a client ends its watch; once its connection closes, its slot is free.
  ASSERT_TRUE(clients[3]->Write("x"));
  EXPECT_EQ(clients[3]->Line(), std::nullopt);
  // A new watch fits again, so the ended watch released its slot.
  Client again(path_);
  ASSERT_TRUE(again.Ask({}));
  EXPECT_TRUE(again.Next().ready);
}

TEST_F(ServerTest, ARequestFollowedByAByteEndsAfterReady) {
  StartServer();
  Client c(path_);
  // Request and stray byte arrive in one write: the byte after the newline is not read as part of
  // the request, the watch still starts with "ready", and that byte then ends it.
  ASSERT_TRUE(c.Write(EncodeRequest({}) + "\nx"));
  EXPECT_TRUE(c.Next().ready);
  EXPECT_EQ(c.Line(), std::nullopt);
}

// A client that stops reading loses events, never the hub: publishing goes on at full speed
// while the watch's writes are stuck, and the loss is counted and reported after the next
// event the client gets.
TEST_F(ServerTest, SlowReaderGetsDroppedCounts) {
  // A long write timeout keeps the stuck writes blocked, not failing the watch, while events pile
  // up.
  StartServer({.write_timeout = 60s});
  Client c(path_);
  ASSERT_TRUE(c.Ask({.host = "slow.example"}));
  ASSERT_TRUE(c.Next().ready);
  auto conn = hub_.Start("shim", "127.0.0.1:9");
  // Far more than the watch's queue and the socket's buffer hold together.
  constexpr uint64_t kEvents = 20000;
  // The test thread publishes all 20000 before reading anything, so reaching the loop shows
  // publishing did not wait on the stuck watch.
  for (uint64_t i = 0; i < kEvents; ++i) conn.Classified(Host("slow.example"));
  uint64_t events = 0;
  uint64_t dropped = 0;
  // Reads until the first loss report; every message before it must be a matching event.
  while (dropped == 0) {
    Message m = c.Next();
    ASSERT_TRUE(m.event || m.dropped) << "unexpected message after " << events << " events";
    if (m.event) {
      ++events;
      EXPECT_EQ(m.event->record.host, "slow.example");
    }
    dropped += m.dropped;
  }
  // The first report comes right after the event whose write was stuck, so the sent and the
  // lost never exceed what was published.
  EXPECT_LT(events, kEvents);
  EXPECT_LE(events + dropped, kEvents);
}

// Listen and the administrators' check with real peers: socat run as another user.
class ListenTest : public ServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the socket and to run peers as other users";
    for (const char* tool : {"/usr/bin/socat", "/usr/bin/setpriv"}) {
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (::getgrnam("sudo") == nullptr) GTEST_SKIP() << "no sudo group on this system";
    ServerTest::SetUp();
    std::filesystem::remove_all(dir_);  // Listen makes the folder itself
  }

  // Runs socat as nobody with the given supplementary groups; its standard output.
  std::string Socat(const std::vector<std::string>& groups) {
    // With no groups given, --clear-groups keeps the peer from carrying the test process's
    // supplementary groups.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534"};
    if (groups.empty()) {
      argv.push_back("--clear-groups");
    } else {
      std::string g = "--groups=";
      for (std::size_t i = 0; i < groups.size(); ++i) g += (i ? "," : "") + groups[i];
      argv.push_back(g);
    }
    // socat copies standard input to the socket and, after input ends, waits up to 5 seconds for
    // the reply before exiting.
    argv.insert(argv.end(), {"/usr/bin/socat", "-t", "5", "-"});
    argv.push_back("UNIX-CONNECT:" + path_);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    base::CancelOnExit guard(cancel);
    base::ProcessOptions po;
    po.argv = argv;
    po.stdin_data = EncodeRequest({}) + "\n";
    auto r = base::RunProcess(ctx, po);
    EXPECT_TRUE(r.has_value());
    return r ? r->out + r->err : "";
  }
};

TEST_F(ListenTest, FolderAndSocketModesAndTheAdministratorsCheck) {
  auto l = Listen({.path = path_, .admin_group = "sudo"});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const gid_t sudo = ::getgrnam("sudo")->gr_gid;
  EXPECT_EQ(l->admin_gid, sudo);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, sudo);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, sudo);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  // The real AdminAuthorizer runs with the sudo gid. The socat peers below run as nobody: first
  // with that group only as a supplementary group, then with no group while the folder is closed,
  // then with no group after folder and socket are opened, where the check itself sends
  // kErrNotPermitted.
  server_ = base::Task::Start([this, ctx, listener = l->listener, gid = l->admin_gid] {
    served_ = Serve(ctx, listener, hub_, AdminAuthorizer(gid));
  });

  // A member of the group (here through a supplementary group only) is served.
  EXPECT_NE(Socat({std::to_string(sudo)}).find(R"({"ready":true})"), std::string::npos);
  // Anyone else cannot even reach the socket...
  EXPECT_EQ(Socat({}).find("ready"), std::string::npos);
  // ...and, were the folder opened up, is refused by the check itself.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  EXPECT_NE(Socat({}).find(std::string(kErrNotPermitted)), std::string::npos);
  // Root is always served.
  Client root(path_);
  ASSERT_TRUE(root.Ask({}));
  EXPECT_TRUE(root.Next().ready);

  // A second Listen replaces the socket left behind.
  Stop();
  // The first socket is still at path_ and is replaced; a group that does not exist yields gid 0,
  // and the folder still ends at 0750.
  auto again = Listen({.path = path_, .admin_group = "no-such-group"});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->admin_gid, 0u);  // the fallback when the group does not exist
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// The socket's folder is closed to all but the watchers, so it cannot be the folder the
// menu-bar client and the extension's clients reach their sockets in, nor may making it
// change that folder.
TEST_F(ListenTest, TheWatchFolderIsOneOfItsOwn) {
  // The parent of kSocketPath, with /var/run written as /run, must differ from
  // ipctransport::kSocketDir yet be its direct child.
  std::string folder = std::filesystem::path(std::string(kSocketPath)).parent_path().string();
  if (folder.starts_with("/var/run/")) folder.erase(0, 4);  // /var/run is /run
  EXPECT_NE(folder, ipctransport::kSocketDir);
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), ipctransport::kSocketDir);

  // The shared parent is made when missing, and an existing one keeps its mode and owner.
  const std::filesystem::path shared = dir_ / "shared";
  // Only dir_ is made, not "shared", so the first Listen must create "shared" with 0755 and
  // "watch" with 0750.
  ASSERT_TRUE(std::filesystem::create_directories(dir_));
  const std::string path = (shared / "watch" / "diag.sock").string();
  auto made = Listen({.path = path, .admin_group = "sudo"});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  made->listener->Close();
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A changed mode and group on "shared" let the second Listen show it leaves an existing parent
  // alone while "watch" keeps 0750 and the admin group.
  ASSERT_EQ(::chmod(shared.c_str(), 0711), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
  auto again = Listen({.path = path, .admin_group = "sudo"});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  again->listener->Close();
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat((shared / "watch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, ::getgrnam("sudo")->gr_gid);
}

TEST(ListenAndServe, FailsWhereTheFolderCannotBeMade) {
  conntrack::Hub hub;
  // No folder can be made under /proc/no-such, so ListenAndServe returns Listen's error under a
  // fixed prefix instead of serving.
  auto st = ListenAndServe(base::Context::Background(), hub, {.path = "/proc/no-such/dir/diag.sock"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("unable to listen for connection diagnostics: ")) << st.error().Message();
}

}  // namespace
}  // namespace corvane::connwatch
