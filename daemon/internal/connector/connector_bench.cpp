// CONNECT set-up rate and throughput through the local proxy next to a direct loopback
// connection measured in the same run.
//
//   direct: client -> TCP -> echo server
//   proxy:  client -> TCP -> [local proxy, CONNECT, splice] -> TCP -> echo server
//   tunnel: client -> TCP -> [local proxy, CONNECT] -> yamux tunnel -> test gateway -> echo server
//
// "vs_direct" is the rate divided by the direct rate of this run.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "daemon/internal/connector/connector.h"
#include "tests/fixtures/echo/echo.h"
#include "tests/fixtures/tunnelgw/gateway.h"

namespace corvane::daemon::connector {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTransfer = 64 << 20;  // bytes per throughput iteration
constexpr std::size_t kWrite = 128 << 10;

enum Path { kDirect = 0, kProxy = 1, kTunnel = 2 };

class ManagedLocalhost final : public PlatformInfoSource {
 public:
  vantry::Info Info() override { return vantry::Info{"", "", {}, {"localhost"}}; }
  std::shared_ptr<base::Signal> Subscribe() override { return std::make_shared<base::Signal>(); }
};

// The echo server, the tunnel endpoint and a running proxy, shared by every benchmark.
struct Setup {
  std::unique_ptr<fixtures::LoopbackServer> echo;
  std::unique_ptr<fixtures::TunnelGateway> gw;
  ManagedLocalhost manager;
  conntrack::Hub hub;
  std::unique_ptr<Connector> proxy;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread runner;

  Setup() {
    hub.SetEnabled(false);
    echo = std::move(*fixtures::LoopbackServer::StartEcho());
    fixtures::TunnelGatewayOptions go;
    go.token = "tok";
    gw = std::move(*fixtures::TunnelGateway::Start(go));
    Options o;
    o.manager = &manager;
    o.hub = &hub;
    o.gateway_url = gw->URL();
    o.token_func = [] { return std::string("tok"); };
    o.tunnel_enabled = true;
    proxy = std::move(*Connector::New(o));
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    runner = std::thread([this] { (void)proxy->Start(ctx); });
  }
  ~Setup() {
    cancel();
    runner.join();
  }

  std::unique_ptr<base::Conn> Open(Path path) {
    if (path == kDirect) return std::move(*base::DialTcp(base::Context::Background(), echo->Addr()));
    auto c = base::DialTcp(base::Context::Background(), proxy->ListenAddr());
    if (!c) std::abort();
    const std::string target = (path == kTunnel ? "localhost:" : "127.0.0.1:") + std::to_string(echo->Port());
    if (!(*c)->Write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) std::abort();
    std::string answer(39, '\0');
    if (!(*c)->ReadFull(answer) || !answer.starts_with("HTTP/1.0 200")) std::abort();
    return std::move(*c);
  }
};

Setup& Shared() {
  static Setup* s = new Setup();  // lives to the end of the process with its tasks
  return *s;
}

double g_direct_setup = 0;
double g_direct_rate = 0;

void BM_ConnectSetup(benchmark::State& state) {
  auto path = static_cast<Path>(state.range(0));
  auto& s = Shared();
  char b = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto c = s.Open(path);
    if (!c->Write("x") || !c->ReadFull(std::span<char>(&b, 1))) std::abort();
    c->Close();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(state.iterations()) / seconds;
  state.counters["setups_per_s"] = rate;
  if (path == kDirect) g_direct_setup = rate;
  if (g_direct_setup > 0) state.counters["vs_direct"] = rate / g_direct_setup;
}

void BM_Throughput(benchmark::State& state) {
  auto path = static_cast<Path>(state.range(0));
  auto& s = Shared();
  auto c = s.Open(path);
  static const std::string chunk(kWrite, 'x');
  std::string buf(kWrite, 0);
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
      for (std::size_t sent = 0; sent < kTransfer; sent += kWrite) {
        if (!c->Write(chunk)) std::abort();
      }
    });
    for (std::size_t got = 0; got < kTransfer;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) std::abort();
      got += *n;
    }
    sender.join();
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(sec);
    seconds += sec;
  }
  c->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  double rate = static_cast<double>(state.iterations() * kTransfer) / seconds;
  if (path == kDirect) g_direct_rate = rate;
  if (g_direct_rate > 0) state.counters["vs_direct"] = rate / g_direct_rate;
}

BENCHMARK(BM_ConnectSetup)->ArgName("path")->Arg(kDirect)->Arg(kProxy)->Arg(kTunnel)->UseRealTime();
BENCHMARK(BM_Throughput)->ArgName("path")->Arg(kDirect)->Arg(kProxy)->Arg(kTunnel)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace corvane::daemon::connector

BENCHMARK_MAIN();
