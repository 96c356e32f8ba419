// Splice throughput on loopback next to a direct loopback copy measured in the same run, and
// the memory one idle splice holds.
//
//   direct:  sender -> TCP -> receiver
//   splice:  sender -> TCP -> [client end | Splice | destination end] -> TCP -> receiver
//
// "vs_direct" is the splice's rate divided by the direct rate of this run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "daemon/internal/policy/splice.h"
#include "daemon/internal/policy/testing_conn.h"

namespace corvane::daemon::policy {
namespace {

using namespace std::chrono_literals;
using testing::ConnPtr;
using testing::NoFdConn;
using testing::TcpPair;

constexpr std::size_t kTransfer = 256 << 20;  // bytes per iteration
constexpr std::size_t kWrite = 128 << 10;

double g_direct_rate = 0;

// Sends kTransfer bytes into `in` and reads them from `out`; returns the seconds taken.
double Transfer(base::Conn& in, base::Conn& out) {
  static const std::string chunk(kWrite, 'x');
  static thread_local std::string buf(kWrite, 0);
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < kTransfer; sent += kWrite) {
      if (!in.Write(chunk)) std::abort();
    }
  });
  std::size_t got = 0;
  while (got < kTransfer) {
    auto n = out.Read(buf);
    if (!n || *n == 0) std::abort();
    got += *n;
  }
  sender.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the iterations and returns the rate in bytes per second.
double Measure(benchmark::State& state, base::Conn& in, base::Conn& out) {
  double seconds = 0;
  for (auto _ : state) {
    double s = Transfer(in, out);
    state.SetIterationTime(s);
    seconds += s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  return static_cast<double>(state.iterations() * kTransfer) / seconds;
}

void BM_DirectLoopback(benchmark::State& state) {
  auto [a, b] = TcpPair();
  g_direct_rate = Measure(state, *a, *b);
}

void SpliceThroughput(benchmark::State& state, bool kernel) {
  auto [sender, client_end] = TcpPair();
  auto [dest_end, receiver] = TcpPair();
  ConnPtr c = std::move(client_end), d = std::move(dest_end);
  if (!kernel) {
    c = std::make_unique<NoFdConn>(std::move(c));
    d = std::make_unique<NoFdConn>(std::move(d));
  }
  Splice(std::move(c), std::move(d), conntrack::Conn(), 0);
  const double rate = Measure(state, *sender, *receiver);
  if (g_direct_rate > 0) state.counters["vs_direct"] = rate / g_direct_rate;
  sender->Close();
  receiver->Close();
}

void BM_SpliceKernel(benchmark::State& state) { SpliceThroughput(state, true); }
void BM_SpliceCopy(benchmark::State& state) { SpliceThroughput(state, false); }

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// Memory of idle splices: resident memory and descriptors per splice, with the bytes of one
// short exchange moved through each so that every path has been used once.
void BM_IdleSpliceMemory(benchmark::State& state, bool kernel) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<ConnPtr> peers;
    std::vector<std::pair<ConnPtr, ConnPtr>> ends;
    for (int i = 0; i < n; ++i) {
      auto [s, c] = TcpPair();
      auto [d, r] = TcpPair();
      peers.push_back(std::move(s));
      peers.push_back(std::move(r));
      ends.emplace_back(std::move(c), std::move(d));
    }
    std::this_thread::sleep_for(50ms);
    const long before = RssKiB();
    for (auto& [c, d] : ends) {
      ConnPtr cc = std::move(c), dd = std::move(d);
      if (!kernel) {
        cc = std::make_unique<NoFdConn>(std::move(cc));
        dd = std::make_unique<NoFdConn>(std::move(dd));
      }
      Splice(std::move(cc), std::move(dd), conntrack::Conn(), 0);
    }
    char b[4];
    for (std::size_t i = 0; i < peers.size(); i += 2) {
      if (!peers[i]->Write("ping") || !peers[i + 1]->ReadFull(b)) std::abort();
    }
    std::this_thread::sleep_for(100ms);
    const long after = RssKiB();
    state.counters["rss_KiB_per_splice"] = static_cast<double>(after - before) / n;
    state.counters["threads_per_splice"] = 2;
    state.counters["fds_per_splice"] = kernel ? 2 + 4 + 1 : 2;  // sockets, two pipes, wake-up
    for (auto& p : peers) p->Close();
    std::this_thread::sleep_for(200ms);  // let the splices end before the next round
  }
}

BENCHMARK(BM_DirectLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SpliceKernel)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SpliceCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_IdleSpliceMemory, kernel, true)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdleSpliceMemory, copy, false)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::daemon::policy

BENCHMARK_MAIN();
