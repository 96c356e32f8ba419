// The TCP relay on its own, over a socket pair with small buffers, so what the relay holds
// in memory shows in what the application can push through it.
#include "extension/dnsproxy/tcprelay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/net.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "extension/dnsproxy/testutil.h"

namespace corvane::extension::dnsproxy {
namespace {

using testing::Framed;
using testing::ReadN;

// An application that sends many queries the proxy answers itself and reads no answer must
// not make the relay hold them all: once enough answers wait, the relay stops reading the
// application. A query for the resolver sent last therefore reaches it only once the
// application has read nearly every answer before it.
TEST(DNSTCPRelayTest, StopsReadingAnApplicationThatDoesNotReadItsAnswers) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int small = 16 * 1024;
  for (int fd : pair) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const int app = pair[0];

  auto listener = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::atomic<bool> resolver_got_query{false};
  base::Chan<int> asked{1};
  base::Task resolver = base::Task::Start([&] {
    auto c = (*listener)->Accept(base::Context::Background());
    if (!c) return;
    char len[2];
    if ((*c)->ReadFull(std::span<char>(len, 2))) {
      resolver_got_query.store(true);
      asked.TrySend(1);
    }
    char rest[256];
    while (true) {
      auto n = (*c)->Read(rest);
      if (!n || *n == 0) return;
    }
  });

  base::FakeClock clock;  // the idle check never falls due
  const std::string local_query(40, 'L');
  const std::string resolver_query(40, 'R');
  auto relay = std::make_shared<DNSTCPRelay>(
      std::make_unique<base::SocketConn>(pair[1]),
      origdst::Endpoint{*base::ParseIp("127.0.0.1"), (*listener)->Port()}, [](LogLevel, std::string_view) {},
      [&](std::string_view q) -> std::optional<std::string> {
        if (q == local_query) return std::string(q);
        return std::nullopt;
      },
      nullptr, DNSTCPRelay::Options{.clock = &clock});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task runner = base::Task::Start([&, c = ctx] { relay->Run(c); });

  constexpr std::size_t kQueries = 100'000;  // about 4 MiB each way
  const std::string framed_local = Framed(local_query);
  base::Task sender = base::Task::Start([&] {
    std::string all;
    all.reserve(framed_local.size() * kQueries);
    for (std::size_t i = 0; i < kQueries; ++i) all += framed_local;
    all += Framed(resolver_query);
    for (std::size_t at = 0; at < all.size();) {
      ssize_t n = ::send(app, all.data() + at, all.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });

  // The application reads nothing until the resolver has the last query, or for half a
  // second: a relay that keeps reading gets there at once with every answer still unread, one
  // that stops never does. The wait decides only how long the test takes, not its outcome.
  (void)base::testing::Receive(asked, std::chrono::milliseconds(500));
  const std::size_t answers = framed_local.size() * kQueries;
  std::size_t read = 0;
  std::optional<std::size_t> unread_when_resolver_asked;
  char buf[4096];
  while (read < answers) {
    if (!unread_when_resolver_asked && resolver_got_query.load()) unread_when_resolver_asked = answers - read;
    ssize_t n = ::recv(app, buf, std::min(sizeof buf, answers - read), 0);
    ASSERT_GT(n, 0) << "the relay ended after " << read << " bytes of answers";
    read += static_cast<std::size_t>(n);
  }
  sender.Join();
  // What the relay may hold: its limit, one read's worth of answers, and the socket buffer.
  if (unread_when_resolver_asked) {
    EXPECT_LE(*unread_when_resolver_asked, std::size_t{512 * 1024})
        << "the relay read the last query while this many answer bytes were still unread";
  }
  ::shutdown(app, SHUT_WR);
  EXPECT_EQ(ReadN(app, 1), "") << "the relay did not end after the application and the resolver";
  EXPECT_TRUE(resolver_got_query.load());
  cancel();
  runner.Join();
  resolver.Join();
  ::close(app);
}

}  // namespace
}  // namespace corvane::extension::dnsproxy
