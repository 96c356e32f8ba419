// The watch client against the daemon's own connection-watch service, on a socket of the test.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"
#include "diag/internal/watch/watch.h"
#include "internal/connwatch/connwatch.h"
#include "internal/conntrack/conntrack.h"

namespace corvane::diag::watch {
namespace {

using base::Context;

class AgainstService : public ::testing::Test {
 protected:
  // Binds at a per-process path under the test temp dir after removing any stale file, and runs
  // connwatch::Serve on a task until stop_ cancels its context. Call it before Open, because it
  // also points the client at this socket.
  void Serve(connwatch::Authorizer authorizer) {
    path_ = ::testing::TempDir() + "/diag-watch-" + std::to_string(::getpid()) + ".sock";
    std::filesystem::remove(path_);
    auto ln = base::ListenUnix(path_);
    ASSERT_TRUE(ln.has_value()) << ln.error().Message();
    std::shared_ptr<base::Listener> listener = std::move(*ln);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    stop_ = cancel;
    server_ = base::Task::Start([this, ctx, listener, authorizer] {
      (void)connwatch::Serve(ctx, listener, hub_, authorizer);
    });
    SetSocketPath(path_);
  }
  // Cancel, then join, so the server task that uses hub_ and this fixture has ended before they
  // are destroyed. Restoring the default path keeps later tests from dialing a removed socket.
  void TearDown() override {
    if (stop_) stop_();
    if (server_.Joinable()) server_.Join();
    SetSocketPath(std::string(kDefaultSocketPath));
    std::filesystem::remove(path_);
  }

  conntrack::Hub hub_;
  std::string path_;
  base::CancelFunc stop_;
  base::Task server_;
};

TEST_F(AgainstService, ClosedConnectionsThenTheServiceEnds) {
  Serve([](base::SocketConn&) { return base::Ok(); });
  auto w = Open(Context::Background(), Filter{.closed = true});
  ASSERT_TRUE(w.has_value()) << w.error().Message();

  // One connection through its stages: only its close reaches a --closed watch.
  auto c = hub_.Start("shim", "127.0.0.1:50000");
  c.Classified(conntrack::Target{.host = "chat.example", .port = 443, .decision = "Proxy"});
  c.Dial("vantry-tunnel", "gw.example:443")(std::nullopt);
  c.Finish(1200, 3400, "client", std::nullopt);
  auto m = (*w)->Next();
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_TRUE(m->event.has_value());
  EXPECT_EQ(m->event->stage, conntrack::kStageClosed);
  EXPECT_EQ(m->event->record.host, "chat.example");
  EXPECT_EQ(m->event->record.bytes_received, 3400);

  // The service going away ends the watch at the end of its stream.
  stop_();
  server_.Join();
  // Events still queued in the stream are skipped; only the first failure is checked, and it must
  // be ErrEof.
  for (;;) {
    auto next = (*w)->Next();
    if (!next) {
      EXPECT_TRUE(base::Is(next.error(), base::ErrEof())) << next.error().Message();
      break;
    }
  }
}

TEST_F(AgainstService, ARefusedWatcherIsToldSo) {
  // The refusal reaches the client as an "error" message. Next matches its text and returns
  // ErrNotPermitted.
  Serve([](base::SocketConn&) -> base::Status { return base::Fail("not an administrator"); });
  auto w = Open(Context::Background(), Filter{});
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), ErrNotPermitted())) << w.error().Message();
}

}  // namespace
}  // namespace corvane::diag::watch
