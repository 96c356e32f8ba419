// Throughput and flow set-up latency through the extension and the daemon's shim, each
// against the direct path measured in the same run. Needs root (network namespaces):
//
//   cmake --preset release && cmake --build --preset release -j4 --target tests_e2e_extension_bench corvane.proxy
//   CORVANE_BINARY_DIR=$PWD/build/release build/release/tests/e2e/extension/tests_e2e_extension_bench
//
// Ports 5201 and 8081 are steered; 5202 and 8082 are the same servers' direct twins.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/extension/testbed.h"

namespace corvane::e2e {

using namespace std::chrono_literals;

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench.test\r\n\r\n";
constexpr std::string_view kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// One setting for every benchmark of the run.
struct Bench {
  std::unique_ptr<Testbed> bed;
  std::vector<std::unique_ptr<base::testing::ChildProcess>> iperf;
  std::vector<std::unique_ptr<base::Listener>> http;
  std::vector<base::Task> servers;
  std::string why;

  static std::unique_ptr<Bench>& Instance() {
    static std::unique_ptr<Bench> b;
    return b;
  }
  // Stops the servers and the extension and removes the namespaces.
  static void Reset() {
    if (auto& b = Instance()) {
      for (auto& l : b->http) l->Close();
      for (auto& t : b->servers) t.Join();
      b->iperf.clear();
      b->bed.reset();
    }
    Instance().reset();
  }
  static Bench& Get() {
    auto& instance = Instance();
    if (!instance) instance.reset([] {
      auto* b = new Bench();
      b->bed = Testbed::Make("bn", b->why);
      if (!b->bed) return b;
      for (const char* port : {"5201", "5202"}) {
        b->iperf.push_back(base::testing::ChildProcess::Start(b->bed->Peer().Exec({"iperf3", "-s", "-p", port})));
        b->iperf.back()->WaitForLine("Server listening");
      }
      // A tiny HTTP server in the peer namespace: reads one request, answers, closes.
      b->bed->Peer().Enter([b] {
        for (const char* addr : {"192.0.2.2:8081", "192.0.2.2:8082"}) {
          auto ln = base::ListenTcp(addr);
          if (!ln) return;
          base::Listener* l = ln->get();
          b->http.push_back(std::move(*ln));
          b->servers.push_back(base::Task::Start([l] {
            for (;;) {
              auto c = l->Accept(base::Context::Background());
              if (!c) return;
              std::shared_ptr<base::SocketConn> conn(std::move(*c));
              base::Task::Detached([conn] {
                conn->SetReadDeadline(std::chrono::system_clock::now() + 10s);
                std::string req;
                char buf[512];
                while (req.find("\r\n\r\n") == std::string::npos) {
                  auto n = conn->Read(buf);
                  if (!n || *n == 0) return;
                  req.append(buf, *n);
                }
                (void)conn->Write(kResponse);
                conn->Close();
              });
            }
          }));
        }
      });
      if (!b->bed->StartShim() || !b->bed->StartExtension() || !b->bed->Configure(b->bed->ShimPort(), {5201, 8081}).ok) {
        b->why = "the extension or the shim did not start: " + b->bed->ExtensionOutput();
        b->bed.reset();
      }
      return b;
    }());
    return *instance;
  }
};

void Iperf(benchmark::State& state, const char* port) {
  auto& b = Bench::Get();
  if (!b.bed) return state.SkipWithError(b.why.c_str());
  double bits = 0;
  for (auto _ : state) {
    auto out = steering::testing::Run(
        b.bed->Client().Exec({"iperf3", "-c", "192.0.2.2", "-p", port, "-t", "5", "-O", "2", "-J"}), 120s);
    if (!out) return state.SkipWithError("iperf3 failed");
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (j.is_discarded()) return state.SkipWithError("iperf3 printed no JSON");
    bits = j["end"]["sum_received"]["bits_per_second"].get<double>();
  }
  state.counters["Gbit/s"] = bits / 1e9;
}

// A connection made without the process's mark (which the shim's dials carry), so the
// kernel steers it as it steers any application's.
bool OneExchange(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "192.0.2.2", &a.sin_addr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size());
  std::size_t got = 0;
  char buf[256];
  while (ok) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && got == kResponse.size();
}

// Time from connect() to the whole answer of a short exchange: for a steered flow this
// covers the redirect, the owner lookup, the splice to the shim with its preamble, the
// shim's peer check and host sniffing, and its dial to the server.
void SetupLatency(benchmark::State& state, uint16_t port) {
  auto& b = Bench::Get();
  if (!b.bed) return state.SkipWithError(b.why.c_str());
  const int count = static_cast<int>(state.range(0));
  std::vector<double> us;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    us.clear();
    b.bed->Client().Enter([&] {
      for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (!OneExchange(port)) ++failures;
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["failures"] = failures.load();
}

BENCHMARK_CAPTURE(Iperf, direct, "5202")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Iperf, through_extension_and_shim, "5201")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(SetupLatency, direct, 8082)->Arg(std::getenv("BENCH_FLOWS") ? std::atoi(std::getenv("BENCH_FLOWS")) : 10000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(SetupLatency, through_extension_and_shim, 8081)->Arg(std::getenv("BENCH_FLOWS") ? std::atoi(std::getenv("BENCH_FLOWS")) : 10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace corvane::e2e

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  corvane::e2e::Bench::Reset();
  benchmark::Shutdown();
  return 0;
}
