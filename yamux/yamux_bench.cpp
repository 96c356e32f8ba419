// Our multiplexer next to the reference Go implementation (Debian's
// golang-github-hashicorp-yamux-dev), measured in the same run with rounds interleaved, so
// that a busy machine slows both alike. Every figure is measured here; none is assumed.
//
//   OneStream      1 stream, 4 GiB, ours to ours over loopback TCP vs Go to Go
//   SixteenStreams 16 streams of 256 MiB
//   (both also report CPU time, user and system, and context switches per GiB moved)
//   WideWindow     256 streams of 4 MiB sent by our session to the Go peer, whose receive
//                  window is 16 MiB or the default 256 KiB ("wide_vs_default": no slower is 1);
//                  and the Go peer driving 256 streams of 4 MiB through our echo, each written
//                  in one call (so its frames grow with the window), with our receive window
//                  16 MiB or the default ("echo_wide_vs_default"); and ours to ours, the
//                  receiving session's window 16 MiB or the default ("ours_wide_vs_default")
//   IdlePairs      200 session pairs that exchanged one stream each and went idle: resident
//                  memory and threads (goroutines for Go) per pair
//
// Each round moves 64 KiB writes. The median of the rounds is reported; ratio = ours / Go.
// YAMUX_BENCH_SCALE (e.g. 0.1) shrinks the transfers for a quick look; YAMUX_BENCH_ROUNDS
// sets the rounds (default 3); YAMUX_BENCH_WINDOW sets our receiving window in OneStream and
// SixteenStreams, to tell latency-bound runs from throughput-bound ones; YAMUX_BENCH_OURS_ONLY
// leaves out the Go side there (for profiling ours alone).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/task.h"
#include "base/testing/procstatus.h"
#include "tests/fixtures/yamuxpeer/peer.h"
#include "yamux/session.h"
#include "yamux/frame.h"
#include "yamux/testing.h"

namespace corvane::yamux {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 64 * 1024;
constexpr double kGiB = 1024.0 * 1024 * 1024;

double Scale() {
  const char* s = std::getenv("YAMUX_BENCH_SCALE");
  return s ? std::max(0.001, std::atof(s)) : 1.0;
}
int Rounds() {
  const char* s = std::getenv("YAMUX_BENCH_ROUNDS");
  return s ? std::max(1, std::atoi(s)) : 3;
}
std::size_t Scaled(std::size_t bytes) {
  return std::max(kChunk, static_cast<std::size_t>(static_cast<double>(bytes) * Scale()) / kChunk * kChunk);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Context switches of the whole process so far: every sleep and wake-up of a task.
double Switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}


struct Run {
  double rate = 0;         // bytes per second
  double cpu_per_gib = 0;  // CPU seconds per GiB
  double switches_per_gib = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::pair<std::unique_ptr<base::Conn>, std::unique_ptr<base::Conn>> Loopback() {
  auto l = base::ListenTcp("127.0.0.1:0");
  if (!l) std::abort();
  auto dialed = base::DialTcp(base::Context::Background(), (*l)->Addr());
  auto accepted = (*l)->Accept(base::Context::Background());
  if (!dialed || !accepted) std::abort();
  return {std::move(*dialed), std::move(*accepted)};
}

// Writes m bytes on s in 64 KiB pieces and half-closes it.
void Source(Stream& s, std::size_t m) {
  static const std::string chunk(kChunk, 'x');
  for (std::size_t sent = 0; sent < m; sent += kChunk) {
    if (!s.Write(chunk)) return;
  }
  (void)s.CloseWrite();
}

// Reads s to its end.
void Sink(Stream& s) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto r = s.Read(buf);
    if (!r || *r == 0) break;
  }
}

// Ours to ours: n streams of m bytes each, client to server.
Run Ours(int n, std::size_t m, uint32_t window = 0) {
  auto [a, b] = Loopback();
  Config cfg;
  if (const char* w = std::getenv("YAMUX_BENCH_WINDOW"); w && !window) window = static_cast<uint32_t>(std::atol(w));
  if (window) cfg.max_stream_window_size = window;
  auto client = Session::Client(std::move(a));
  auto server = Session::Server(std::move(b), cfg);
  if (!client || !server) std::abort();
  const double cpu = CpuSeconds();
  const double switches = Switches();
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<base::Task> tasks;
    for (int k = 0; k < n; ++k) {
      tasks.push_back(base::Task::Start([&] {
        auto s = (*client)->Open();
        if (s) Source(**s, m);
      }, base::kSmallStack));
      tasks.push_back(base::Task::Start([&] {
        auto s = (*server)->Accept(base::Context::Background());
        if (s) Sink(**s);
      }, base::kSmallStack));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(n) * static_cast<double>(m);
  return {bytes / secs, (CpuSeconds() - cpu) / (bytes / kGiB), (Switches() - switches) / (bytes / kGiB)};
}

// Go to Go in the peer's own process, the same shape.
Run Go(fixtures::Subprocess& peer, int n, std::size_t m, uint32_t window = 0) {
  if (!peer.WriteLine(fmt::format("bench {} {} {}", n, m, window))) return {};
  auto line = peer.WaitLine("bench ", 600s);
  if (!line) return {};
  std::istringstream in(line->substr(6));
  double bytes = 0, ns = 0, cpu_ns = 0, switches = 0;
  in >> bytes >> ns >> cpu_ns >> switches;
  if (ns <= 0 || bytes <= 0) return {};
  return {bytes / (ns / 1e9), (cpu_ns / 1e9) / (bytes / kGiB), switches / (bytes / kGiB)};
}

fixtures::Subprocess* GoPeer() {
  static std::unique_ptr<fixtures::Subprocess> peer = [] {
    auto bin = fixtures::BuildGoYamuxPeer();
    if (!bin) return std::unique_ptr<fixtures::Subprocess>();
    auto p = fixtures::Subprocess::Start({*bin});
    return p ? std::move(*p) : std::unique_ptr<fixtures::Subprocess>();
  }();
  return peer.get();
}

// Rounds of ours and Go alternating; reports medians and the median of the round ratios.
void Compare(benchmark::State& state, int n, std::size_t m) {
  auto* peer = GoPeer();
  if (!peer) {
    state.SkipWithError("the Go peer could not be built or started");
    return;
  }
  std::vector<double> ours, go, ratio, ours_cpu, go_cpu, ours_sw, go_sw;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      Run o = Ours(n, m);
      Run g = std::getenv("YAMUX_BENCH_OURS_ONLY") ? Run{} : Go(*peer, n, m);
      ours.push_back(o.rate);
      go.push_back(g.rate);
      ratio.push_back(g.rate > 0 ? o.rate / g.rate : 0);
      ours_cpu.push_back(o.cpu_per_gib);
      go_cpu.push_back(g.cpu_per_gib);
      ours_sw.push_back(o.switches_per_gib);
      go_sw.push_back(g.switches_per_gib);
    }
  }
  state.counters["MiB_s"] = Median(ours) / (1 << 20);
  state.counters["go_MiB_s"] = Median(go) / (1 << 20);
  state.counters["ratio"] = Median(ratio);
  state.counters["cpu_s_per_GiB"] = Median(ours_cpu);
  state.counters["go_cpu_s_per_GiB"] = Median(go_cpu);
  state.counters["switches_per_GiB"] = Median(ours_sw);
  state.counters["go_switches_per_GiB"] = Median(go_sw);
}

void BM_OneStream(benchmark::State& state) { Compare(state, 1, Scaled(std::size_t{4} << 30)); }
void BM_SixteenStreams(benchmark::State& state) { Compare(state, 16, Scaled(std::size_t{256} << 20)); }

// Our session sends n streams of m bytes to a Go peer that drains them; returns bytes/s.
double ToGoPeer(const std::vector<std::string>& flags, int n, std::size_t m) {
  std::string addr;
  auto peer = fixtures::StartGoYamuxPeer("server", "127.0.0.1:0", "", &addr, true, flags);
  if (!peer) return 0;
  auto conn = base::DialTcp(base::Context::Background(), addr);
  if (!conn) return 0;
  auto session = Session::Client(std::move(*conn));
  if (!session || !(*peer)->WaitLine("ready", 30s)) return 0;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<base::Task> tasks;
    for (int k = 0; k < n; ++k) {
      tasks.push_back(base::Task::Start([&] {
        auto s = (*session)->Open();
        if (!s) return;
        Source(**s, m);
        Sink(**s);  // the peer closes once it has read everything
      }, base::kSmallStack));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(n) * static_cast<double>(m) / secs;
}

// The Go peer opens n streams, writes m bytes on each in one call and reads the echo back
// from our session, whose receive window is `window`; returns bytes per second both ways.
double GoDrivesOurEcho(uint32_t window, int n, std::size_t m) {
  auto l = base::ListenTcp("127.0.0.1:0");
  if (!l) return 0;
  auto peer = fixtures::StartGoYamuxPeer("client", "", (*l)->Addr());
  if (!peer) return 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::CancelOnExit guard(cancel);
  auto conn = (*l)->Accept(ctx);
  if (!conn) return 0;
  Config cfg;
  cfg.max_stream_window_size = window;
  auto session = Session::Server(std::move(*conn), cfg);
  if (!session || !(*peer)->WaitLine("ready", 30s)) return 0;
  testing::EchoServer echo(**session);
  if (!(*peer)->WriteLine(fmt::format("drive {} {}", n, m))) return 0;
  auto line = (*peer)->WaitLine("drive ", 600s);
  if (!line || !line->starts_with("drive ok ")) return 0;
  const double ns = std::atof(line->c_str() + 9);
  return ns > 0 ? 2.0 * n * static_cast<double>(m) / (ns / 1e9) : 0;
}

void BM_WideWindow(benchmark::State& state) {
  const int n = 256;
  const std::size_t m = Scaled(std::size_t{4} << 20);
  std::vector<double> wide, narrow, ratio, echo_wide, echo_narrow, echo_ratio, ours_ratio;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const double w = ToGoPeer({"-sink", "-window=16777216"}, n, m);
      const double d = ToGoPeer({"-sink"}, n, m);
      wide.push_back(w);
      narrow.push_back(d);
      ratio.push_back(d > 0 ? w / d : 0);
      const double ew = GoDrivesOurEcho(16u << 20, n, m);
      const double ed = GoDrivesOurEcho(kInitialStreamWindow, n, m);
      echo_wide.push_back(ew);
      echo_narrow.push_back(ed);
      echo_ratio.push_back(ed > 0 ? ew / ed : 0);
      const double ow = Ours(n, m, 16u << 20).rate;
      const double od = Ours(n, m, kInitialStreamWindow).rate;
      ours_ratio.push_back(od > 0 ? ow / od : 0);
    }
  }
  state.counters["wide_MiB_s"] = Median(wide) / (1 << 20);
  state.counters["default_MiB_s"] = Median(narrow) / (1 << 20);
  state.counters["wide_vs_default"] = Median(ratio);
  state.counters["echo_wide_MiB_s"] = Median(echo_wide) / (1 << 20);
  state.counters["echo_default_MiB_s"] = Median(echo_narrow) / (1 << 20);
  state.counters["echo_wide_vs_default"] = Median(echo_ratio);
  state.counters["ours_wide_vs_default"] = Median(ours_ratio);
}

// Pairs that each carried one short stream, then idle with keep-alive on, as a tunnel waits.
void BM_IdlePairs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto* peer = GoPeer();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Session>> sessions;
    std::this_thread::sleep_for(100ms);
    const long rss0 = base::testing::ProcStatus("VmRSS:");
    const long threads0 = base::testing::ProcStatus("Threads:");
    for (int i = 0; i < n; ++i) {
      auto [a, b] = Loopback();
      auto client = Session::Client(std::move(a));
      auto server = Session::Server(std::move(b));
      if (!client || !server) std::abort();
      auto opened = (*client)->Open();
      auto accepted = (*server)->Accept(base::Context::Background());
      if (!opened || !accepted) std::abort();
      char c = 'x';
      if (!(*opened)->Write(std::string_view(&c, 1)) || !(*accepted)->ReadFull(std::span<char>(&c, 1)) ||
          !(*accepted)->Write(std::string_view(&c, 1)) || !(*opened)->ReadFull(std::span<char>(&c, 1))) {
        std::abort();
      }
      (*opened)->Close();
      (*accepted)->Close();
      sessions.push_back(std::move(*client));
      sessions.push_back(std::move(*server));
    }
    std::this_thread::sleep_for(200ms);
    state.counters["KiB_per_pair"] = static_cast<double>(base::testing::ProcStatus("VmRSS:") - rss0) / n;
    state.counters["threads_per_pair"] = static_cast<double>(base::testing::ProcStatus("Threads:") - threads0) / n;
    if (peer && peer->WriteLine(fmt::format("idle {}", n))) {
      if (auto line = peer->WaitLine("idle ", 120s)) {
        std::istringstream in(line->substr(5));
        double bytes = 0, goroutines = 0;
        in >> bytes >> goroutines;
        state.counters["go_KiB_per_pair"] = bytes / 1024;
        state.counters["go_goroutines_per_pair"] = goroutines;
      }
    }
  }
}

BENCHMARK(BM_OneStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SixteenStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WideWindow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdlePairs)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::yamux

BENCHMARK_MAIN();
