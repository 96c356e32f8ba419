// What the DNS proxy costs: queries to dnsmasq straight and through the proxy, on loopback.
// The proxy's "original destination" is dnsmasq's address, as conntrack would give it after a
// redirect, so the benchmark needs no root. Latency is one query at a time; throughput keeps
// 64 queries in flight and reports queries per second.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/testing/childprocess.h"
#include "extension/dnsproxy/provider.h"
#include "extension/dnsproxy/testutil.h"

namespace corvane::extension::dnsproxy {
namespace {

using testing::FixedLookup;

struct Setup {
  std::unique_ptr<base::testing::ChildProcess> dnsmasq;
  testing::FakeSteering steering;
  std::unique_ptr<DNSProxyProvider> proxy;
  uint16_t direct_port = 0;
  uint16_t proxy_port = 0;
  bool ok = false;
};

uint16_t FreeUdpPort() {
  auto s = OpenSockets({"127.0.0.1"}, 0);
  if (!s) return 0;
  uint16_t p = s->port;
  CloseSockets(*s);
  return p;
}

Setup* g_setup = nullptr;

// The setup lives to the end of the run (the proxy's tasks may still be at work while the
// program ends), but dnsmasq must not outlive it.
void StopDnsmasq() {
  if (g_setup) g_setup->dnsmasq.reset();
}

Setup& Shared() {
  static Setup* s = [] {
    auto* st = new Setup;
    g_setup = st;
    std::atexit(StopDnsmasq);
    st->direct_port = FreeUdpPort();
    st->dnsmasq = base::testing::ChildProcess::Start(
        {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
         "--listen-address=127.0.0.1", "--port=" + std::to_string(st->direct_port), "--pid-file=", "--user=root",
         "--log-facility=-", "--cache-size=1000", "--host-record=bench.example.test,10.0.0.1"});
    if (st->dnsmasq->WaitForLine("started").empty()) return st;
    auto sockets = OpenSockets({"127.0.0.1"}, 0);
    if (!sockets) return st;
    st->proxy_port = sockets->port;
    DNSProxyProvider::Options o;
    o.sockets = *sockets;
    o.managed_hosts = &st->steering;
    o.direct_addresses = &st->steering;
    o.lookup = std::make_shared<FixedLookup>(origdst::Endpoint{*base::ParseIp("127.0.0.1"), st->direct_port});
    o.log = [](LogLevel, std::string_view) {};
    auto p = DNSProxyProvider::New(std::move(o));
    if (!p) return st;
    st->proxy = std::move(*p);
    st->ok = true;
    return st;
  }();
  return *s;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = origdst::ToSockaddr({*base::ParseIp("127.0.0.1"), port}, ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void Latency(benchmark::State& state, bool through_proxy) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("dnsmasq or the proxy did not start");
  int fd = Connect(through_proxy ? s.proxy_port : s.direct_port);
  uint16_t id = 0;
  char buf[4096];
  for (auto _ : state) {
    std::string q = testing::Query(++id, "bench.example.test", 1);
    ::send(fd, q.data(), q.size(), 0);
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      state.SkipWithError("a query went unanswered");
      break;
    }
  }
  ::close(fd);
}

void Throughput(benchmark::State& state, bool through_proxy) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("dnsmasq or the proxy did not start");
  constexpr int kInFlight = 64;
  int fd = Connect(through_proxy ? s.proxy_port : s.direct_port);
  uint16_t id = 0;
  char buf[4096];
  int64_t answered = 0;
  for (auto _ : state) {
    // One round: 64 queries out, 64 answers back.
    for (int i = 0; i < kInFlight; ++i) {
      std::string q = testing::Query(++id, "bench.example.test", 1);
      ::send(fd, q.data(), q.size(), 0);
    }
    for (int i = 0; i < kInFlight; ++i) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      ++answered;
    }
  }
  state.SetItemsProcessed(answered);
  ::close(fd);
}

BENCHMARK_CAPTURE(Latency, direct, false)->UseRealTime();
BENCHMARK_CAPTURE(Latency, proxy, true)->UseRealTime();
BENCHMARK_CAPTURE(Throughput, direct, false)->UseRealTime();
BENCHMARK_CAPTURE(Throughput, proxy, true)->UseRealTime();

}  // namespace
}  // namespace corvane::extension::dnsproxy

BENCHMARK_MAIN();
