// Throughput of our multiplexer over loopback TCP, one stream and sixteen streams, next to the
// reference Go implementation measured in the same run (its own client and server, same
// sizes). Counters: MiB_s for ours, go_MiB_s for Go, ratio = ours / Go. YAMUX_BENCH_WINDOW sets
// our receiving window in bytes, to tell latency-bound runs from throughput-bound ones.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>

#include "base/net.h"
#include "base/task.h"
#include "tests/fixtures/yamuxpeer/peer.h"
#include "yamux/session.h"

namespace corvane::yamux {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Bytes per second of the Go implementation for n streams of m bytes each.
double GoThroughput(int n, std::size_t m) {
  static std::map<std::pair<int, std::size_t>, double> cache;
  auto key = std::make_pair(n, m);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto bin = fixtures::BuildGoYamuxPeer();
  if (!bin) return 0;
  auto p = fixtures::Subprocess::Start({*bin});
  if (!p) return 0;
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    if (!(*p)->WriteLine("bench " + std::to_string(n) + " " + std::to_string(m))) return 0;
    auto line = (*p)->WaitLine("bench ", std::chrono::seconds(120));
    if (!line) return 0;
    std::istringstream in(line->substr(6));
    double bytes = 0, ns = 0;
    in >> bytes >> ns;
    if (ns > 0) best = std::max(best, bytes / (ns / 1e9));
  }
  cache[key] = best;
  return best;
}

void BM_Throughput(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::size_t m = static_cast<std::size_t>(state.range(1));
  auto l = base::ListenTcp("127.0.0.1:0");
  auto dialed = base::DialTcp(base::Context::Background(), (*l)->Addr());
  auto accepted = (*l)->Accept(base::Context::Background());
  auto client = Session::Client(std::move(*dialed));
  Config cfg;
  if (const char* w = std::getenv("YAMUX_BENCH_WINDOW")) cfg.max_stream_window_size = static_cast<uint32_t>(std::atoi(w));
  auto server = Session::Server(std::move(*accepted), cfg);
  const std::string chunk(kChunk, 'x');
  std::size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<base::Task> sinks, sources;
    for (int k = 0; k < n; ++k) {
      sources.push_back(base::Task::Start([&] {
        auto s = (*client)->Open();
        if (!s) return;
        for (std::size_t sent = 0; sent < m; sent += kChunk) {
          if (!(*s)->Write(chunk)) return;
        }
        (void)(*s)->CloseWrite();
      }));
      sinks.push_back(base::Task::Start([&] {
        auto s = (*server)->Accept(base::Context::Background());
        if (!s) return;
        std::vector<char> buf(kChunk);
        for (;;) {
          auto r = (*s)->Read(buf);
          if (!r || *r == 0) break;
        }
      }));
    }
    sources.clear();
    sinks.clear();
    total += static_cast<std::size_t>(n) * m;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ours = static_cast<double>(total) / secs;
  state.SetBytesProcessed(static_cast<int64_t>(total));
  const double go = GoThroughput(n, m);
  state.counters["MiB_s"] = ours / (1 << 20);
  state.counters["go_MiB_s"] = go / (1 << 20);
  state.counters["ratio"] = go > 0 ? ours / go : 0;
}

BENCHMARK(BM_Throughput)->Args({1, 256 << 20})->Args({16, 16 << 20})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace corvane::yamux

BENCHMARK_MAIN();
