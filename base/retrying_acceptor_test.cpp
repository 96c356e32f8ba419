/*
 * Tests RetryingAcceptor, which wraps an accept function together with an error callback.
 * Temporary errors such as EMFILE, ENFILE, ECONNABORTED and ENOBUFS reach the callback and are
 * retried until a connection arrives, while EBADF is returned at once. Accept also ends on a
 * cancelled context, on a timed-out context even while failures continue, and with ErrNetClosed
 * once the listener is closed.
 */
#include "base/accept.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/syserror.h"

namespace corvane::base {
namespace {

TEST(RetryingAcceptor, RetriesTemporaryFailures) {
  auto ln = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  // The client dials first, so the real Accept after the scripted failures finds a connection
  // waiting.
  auto client = DialTcp(Context::Background(), (*ln)->Addr());
  ASSERT_TRUE(client.has_value());
  // The listener fails the way an exhausted process does, then recovers.
  std::vector<int> script = {EMFILE, ENFILE, ECONNABORTED, ENOBUFS};
  std::vector<int> seen;
  RetryingAcceptor acceptor(
      [&](const Context& ctx) -> Result<std::unique_ptr<SocketConn>> {
        // Each call consumes one scripted errno, and seen must list them in order, each reported
        // once.
        if (!script.empty()) {
          int e = script.front();
          script.erase(script.begin());
          return Fail(SysError("accept", e));
        }
        return (*ln)->Accept(ctx);
      },
      [&](const Error& e) { seen.push_back(ErrnoOf(e)); });
  auto got = acceptor.Accept(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(seen, (std::vector<int>{EMFILE, ENFILE, ECONNABORTED, ENOBUFS}));

  // A permanent failure is returned at once.
  RetryingAcceptor broken([](const Context&) -> Result<std::unique_ptr<SocketConn>> { return Fail(SysError("accept", EBADF)); },
                          nullptr);
  // A null callback is accepted when no failure needs reporting.
  auto bad = broken.Accept(Context::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ErrnoOf(bad.error()), EBADF);
}

TEST(RetryingAcceptor, EndsOnCloseAndCancel) {
  auto ln = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  RetryingAcceptor acceptor(**ln);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is already cancelled and no client is waiting, so Accept must return rather than
  // block.
  cancel();
  EXPECT_FALSE(acceptor.Accept(ctx).has_value());
  // A listener that keeps failing temporarily still ends when the context does.
  RetryingAcceptor exhausted([](const Context&) -> Result<std::unique_ptr<SocketConn>> { return Fail(SysError("accept", EMFILE)); },
                             nullptr);
  // The 50 ms timeout is what ends an endless run of EMFILE failures.
  auto [tctx, tcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_FALSE(exhausted.Accept(tctx).has_value());
  tcancel();
  (*ln)->Close();
  // After Close the background context never ends, so only the closed listener can make Accept
  // return.
  auto closed = acceptor.Accept(Context::Background());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(Is(closed.error(), ErrNetClosed()));
}

}  // namespace
}  // namespace corvane::base
