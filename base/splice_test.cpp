#include "base/splice.h"

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/context.h"
#include "base/testing/threads.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>> Pair() {
  auto ln = ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  CancelOnExit guard(cancel);
  auto a = DialTcp(ctx, (*ln)->Addr());
  auto b = (*ln)->Accept(ctx);
  EXPECT_TRUE(a && b);
  return {std::move(*a), std::move(*b)};
}

std::string ReadToEnd(Conn& c) {
  c.SetReadDeadline(std::chrono::system_clock::now() + 10s);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A keeps its side open; whether B's end closes the pair at once or only half-closes A is
// what the option decides.
TEST(Splice, DestinationEndEndsThePairOnlyWhenAsked) {
  for (bool end_with_b : {true, false}) {
    SCOPED_TRACE(end_with_b);
    auto [client_peer, client_end] = Pair();
    auto [dest_end, dest_peer] = Pair();
    Chan<SpliceResult> done(1);
    Splice(std::move(client_end), std::move(dest_end), [&done](const SpliceResult& r) { done.TrySend(r); },
           SpliceOptions{.linger = 300ms, .end_with_b = end_with_b});
    ASSERT_TRUE(client_peer->Write("ping"));
    char buf[4];
    ASSERT_TRUE(dest_peer->ReadFull(buf));
    ASSERT_TRUE(dest_peer->Write("pong!"));
    ASSERT_TRUE(dest_peer->CloseWrite());
    EXPECT_EQ(ReadToEnd(*client_peer), "pong!");
    if (!end_with_b) {
      // Half-closed: the client may still send after the destination's end.
      ASSERT_TRUE(client_peer->Write("more"));
      ASSERT_TRUE(dest_peer->ReadFull(buf));
      EXPECT_EQ(std::string(buf, 4), "more");
      client_peer->Close();
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    CancelOnExit guard(cancel);
    auto r = done.Recv(ctx);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->a_to_b_first);
    EXPECT_EQ(r->First().end, SpliceEnd::kB);
    EXPECT_FALSE(r->First().err.has_value());
    EXPECT_EQ(r->b_to_a.bytes, 5);
    EXPECT_EQ(r->a_to_b.bytes, end_with_b ? 4 : 8);
  }
}

// With no thread to be had, a splice ends its pair at once and reports why, instead of ending
// the process: one connection too many must not take every other one down. Runs in a child
// process, which exits with 0 when all went as it should.
int SpliceWithoutThreads() {
  auto client = Pair();
  auto dest = Pair();
  testing::ThreadShortage shortage;
  if (!shortage.Start()) return 3;
  Chan<SpliceResult> done(1);
  Splice(std::move(client.second), std::move(dest.first), [&done](const SpliceResult& r) { done.TrySend(r); });
  auto r = done.TryRecv();
  if (!r || !r->First().err || r->First().err->Message().find("thread") == std::string::npos) return 4;
  if (!ReadToEnd(*client.first).empty() || !ReadToEnd(*dest.second).empty()) return 5;
  // The same when the caller's task copies one direction.
  auto c2 = Pair();
  auto d2 = Pair();
  SpliceResult w = SpliceWait(std::move(c2.second), std::move(d2.first));
  if (!w.First().err || w.First().err->Message().find("thread") == std::string::npos) return 6;
  if (!ReadToEnd(*c2.first).empty() || !ReadToEnd(*d2.second).empty()) return 7;
  return 0;
}

TEST(SpliceDeathTest, WithoutThreadsThePairEndsAndTheProcessGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user with a thread limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(SpliceWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::base
