// Splice throughput on loopback next to a direct loopback copy and a Go relay of io.Copy
// calls (tests/fixtures/yamuxpeer/relay), measured in the same run with rounds interleaved,
// and the memory, threads and descriptors one idle splice holds. Every figure is measured.
//
//   direct:  sender -> TCP -> receiver
//   splice:  sender -> TCP -> [client end | Splice | destination end] -> TCP -> receiver
//   go:      sender -> TCP -> [Go relay: io.Copy each way] -> TCP -> receiver
//
// A relay's bytes cross the loopback stack twice, a direct copy's once. Medians of the rounds
// are reported; "ratio" = splice / Go relay, "vs_direct" = splice / direct.
// SPLICE_BENCH_SCALE (e.g. 0.1) shrinks the transfers; SPLICE_BENCH_ROUNDS sets the rounds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "base/testing/procstatus.h"
#include "daemon/internal/policy/splice.h"
#include "daemon/internal/policy/testing_conn.h"
#include "tests/fixtures/yamuxpeer/peer.h"

namespace corvane::daemon::policy {
namespace {

using namespace std::chrono_literals;
using testing::ConnPtr;
using testing::NoFdConn;
using testing::TcpPair;
using base::testing::OpenDescriptors;
using base::testing::ProcStatus;

constexpr std::size_t kWrite = 128 << 10;

std::size_t Transferred() {
  const char* s = std::getenv("SPLICE_BENCH_SCALE");
  const double scale = s ? std::max(0.001, std::atof(s)) : 1.0;
  return std::max(kWrite, static_cast<std::size_t>(static_cast<double>(std::size_t{1} << 30) * scale) / kWrite * kWrite);
}
int Rounds() {
  const char* s = std::getenv("SPLICE_BENCH_ROUNDS");
  return s ? std::max(1, std::atoi(s)) : 3;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Sends `total` bytes into `in` and reads them from `out`; returns bytes per second.
double Transfer(base::Conn& in, base::Conn& out, std::size_t total) {
  static const std::string chunk(kWrite, 'x');
  std::string buf(kWrite, 0);
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < total; sent += kWrite) {
      if (!in.Write(chunk)) std::abort();
    }
  });
  std::size_t got = 0;
  while (got < total) {
    auto n = out.Read(buf);
    if (!n || *n == 0) std::abort();
    got += *n;
  }
  sender.join();
  return static_cast<double>(total) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Direct(std::size_t total) {
  auto [a, b] = TcpPair();
  return Transfer(*a, *b, total);
}

double Spliced(std::size_t total, bool kernel) {
  auto [sender, client_end] = TcpPair();
  auto [dest_end, receiver] = TcpPair();
  ConnPtr c = std::move(client_end), d = std::move(dest_end);
  if (!kernel) {
    c = std::make_unique<NoFdConn>(std::move(c));
    d = std::make_unique<NoFdConn>(std::move(d));
  }
  Splice(std::move(c), std::move(d), conntrack::Conn(), 0);
  const double rate = Transfer(*sender, *receiver, total);
  sender->Close();
  receiver->Close();
  return rate;
}

// The Go relay in front of a listener of ours; one relay process for the whole run.
struct GoRelay {
  std::unique_ptr<base::Listener> receiver;
  std::unique_ptr<fixtures::Subprocess> process;
  std::string addr;
};

GoRelay* Relay() {
  static std::unique_ptr<GoRelay> relay = []() -> std::unique_ptr<GoRelay> {
    auto r = std::make_unique<GoRelay>();
    auto l = base::ListenTcp("127.0.0.1:0");
    auto bin = fixtures::BuildGoRelay();
    if (!l || !bin) return nullptr;
    r->receiver = std::move(*l);
    auto p = fixtures::Subprocess::Start({*bin, "-connect", r->receiver->Addr()});
    if (!p) return nullptr;
    r->process = std::move(*p);
    auto line = r->process->WaitLine("listening ", 30s);
    if (!line) return nullptr;
    r->addr = line->substr(std::string_view("listening ").size());
    return r;
  }();
  return relay.get();
}

double ThroughGo(std::size_t total) {
  GoRelay* relay = Relay();
  if (!relay) return 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::CancelOnExit guard(cancel);
  auto sender = base::DialTcp(ctx, relay->addr);
  if (!sender) return 0;
  auto receiver = relay->receiver->Accept(ctx);
  if (!receiver) return 0;
  const double rate = Transfer(**sender, **receiver, total);
  (*sender)->Close();
  (*receiver)->Close();
  return rate;
}

void BM_Relay(benchmark::State& state) {
  const std::size_t total = Transferred();
  std::vector<double> direct, spliced, go, ratio, vs_direct;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const double d = Direct(total);
      const double s = Spliced(total, true);
      const double g = ThroughGo(total);
      direct.push_back(d);
      spliced.push_back(s);
      go.push_back(g);
      ratio.push_back(g > 0 ? s / g : 0);
      vs_direct.push_back(s / d);
    }
  }
  if (!Relay()) state.SkipWithError("the Go relay could not be built or started");
  state.counters["MiB_s"] = Median(spliced) / (1 << 20);
  state.counters["go_MiB_s"] = Median(go) / (1 << 20);
  state.counters["direct_MiB_s"] = Median(direct) / (1 << 20);
  state.counters["ratio"] = Median(ratio);
  state.counters["vs_direct"] = Median(vs_direct);
}

// The user-space copy, for streams without a descriptor (TLS, tunnel streams).
void BM_SpliceCopy(benchmark::State& state) {
  const std::size_t total = Transferred();
  std::vector<double> direct, copied, vs_direct;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const double d = Direct(total);
      const double c = Spliced(total, false);
      direct.push_back(d);
      copied.push_back(c);
      vs_direct.push_back(c / d);
    }
  }
  state.counters["MiB_s"] = Median(copied) / (1 << 20);
  state.counters["direct_MiB_s"] = Median(direct) / (1 << 20);
  state.counters["vs_direct"] = Median(vs_direct);
}



// Memory of idle splices: resident memory, threads and descriptors per splice (measured from
// /proc/self/status and /proc/self/fd), with the bytes of one short exchange moved through
// each so that every path has been used once.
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
    // The peers' own wake-up descriptors are made on their first wait; make them now, so that
    // only the splices' count below.
    char b[4];
    for (std::size_t i = 1; i < peers.size(); i += 2) {
      peers[i]->SetReadDeadline(std::chrono::system_clock::now() + 1ms);
      (void)peers[i]->Read(b);
      peers[i]->SetReadDeadline(std::nullopt);
    }
    std::this_thread::sleep_for(50ms);
    const long rss0 = ProcStatus("VmRSS:");
    const long threads0 = ProcStatus("Threads:");
    // The splice's own ends are counted as its descriptors: they are open before it too.
    const long fds0 = OpenDescriptors() - 2 * n;
    for (auto& [c, d] : ends) {
      ConnPtr cc = std::move(c), dd = std::move(d);
      if (!kernel) {
        cc = std::make_unique<NoFdConn>(std::move(cc));
        dd = std::make_unique<NoFdConn>(std::move(dd));
      }
      Splice(std::move(cc), std::move(dd), conntrack::Conn(), 0);
    }
    for (std::size_t i = 0; i < peers.size(); i += 2) {
      if (!peers[i]->Write("ping") || !peers[i + 1]->ReadFull(b)) std::abort();
    }
    std::this_thread::sleep_for(100ms);
    state.counters["rss_KiB_per_splice"] = static_cast<double>(ProcStatus("VmRSS:") - rss0) / n;
    state.counters["threads_per_splice"] = static_cast<double>(ProcStatus("Threads:") - threads0) / n;
    state.counters["fds_per_splice"] = static_cast<double>(OpenDescriptors() - fds0) / n;
    for (auto& p : peers) p->Close();
    // Let the splices end before the next measurement: their threads and descriptors go.
    for (int i = 0; i < 100 && ProcStatus("Threads:") > threads0; ++i) std::this_thread::sleep_for(20ms);
  }
}

BENCHMARK(BM_Relay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpliceCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_IdleSpliceMemory, kernel, true)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdleSpliceMemory, copy, false)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::daemon::policy

BENCHMARK_MAIN();
