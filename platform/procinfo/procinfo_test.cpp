/*
 * Tests the socket lookup on a loopback connection inside this process. It checks that the lookup
 * finds the client's socket, that the descriptor scans find this process, and that near-miss
 * four-tuples fail. It also covers the executable scan and the endpoint parser's refusals.
 */
#include "platform/procinfo/procinfo.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/net.h"

namespace corvane::procinfo {
namespace {

TEST(ProcInfo, FindsTheProcessBehindALoopbackConnection) {
  auto ln = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  auto client = base::DialTcp(base::Context::Background(), (*ln)->Addr());
  ASSERT_TRUE(client.has_value());
  auto server = (*ln)->Accept(base::Context::Background());
  ASSERT_TRUE(server.has_value());

  // From the accepting side: the peer's socket has local = our remote and remote = our local.
  auto local = ParseEndpoint((*server)->LocalAddr());
  auto remote = ParseEndpoint((*server)->RemoteAddr());
  ASSERT_TRUE(local.has_value() && remote.has_value());
  // Swapping the server's ends names the client's socket, which this process holds as well.
  auto sock = LookupTcpSocket(*remote, *local);
  // Hosts without sock_diag skip the test rather than fail it.
  if (!sock) GTEST_SKIP() << "sock_diag is not available here: " << sock.error().Message();
  EXPECT_EQ(sock->uid, ::geteuid());
  EXPECT_TRUE(ProcessHoldsSocket(::getpid(), sock->inode));
  EXPECT_EQ(SocketHolders(sock->inode), std::vector<pid_t>{::getpid()});
  EXPECT_EQ(FirstSocketHolder(sock->inode), ::getpid());
  EXPECT_EQ(sock->state, 1);  // established

  // Ports swapped or a different address do not match.
  EXPECT_FALSE(LookupTcpSocket(*local, Endpoint{remote->ip, static_cast<uint16_t>(remote->port + 1)}).has_value());
  auto other = *remote;
  other.ip = *base::ParseIp("127.0.0.2");
  EXPECT_FALSE(LookupTcpSocket(other, *local).has_value());

  auto exe = Executable(::getpid());
  ASSERT_TRUE(exe.has_value());
  auto pids = ProcessesByExecutable(*exe);
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_TRUE(ProcessesByExecutable("/no/such/program").empty());
}

TEST(ProcInfo, ParseEndpoint) {
  EXPECT_EQ(ParseEndpoint("127.0.0.1:8082")->port, 8082);
  EXPECT_FALSE(ParseEndpoint("[::1]:8082")->ip.v4);
  // Covers a missing port, a port above 65535, a host name, a non-digit port and an address with a
  // zone suffix.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:70000", "host:80", "127.0.0.1:x", "[fe80::1%eth0]:80"}) {
    EXPECT_FALSE(ParseEndpoint(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvane::procinfo
