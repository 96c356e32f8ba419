// Throughput and flow set-up latency through the extension and the daemon's shim, each
// against the direct path measured in the same run. Needs root (network namespaces):
//
//   cmake --preset release && cmake --build --preset release -j4 --target tests_e2e_extension_bench corvane.proxy
//   CORVANE_BINARY_DIR=$PWD/build/release build/release/tests/e2e/extension/tests_e2e_extension_bench
//
// Ports 5201, 8081 and 8083 are steered; 5202, 8082 and 8084 are the same servers' direct
// twins. 8083/8084 accept connections and hold them open: the flows kept open beside the ones
// measured. BENCH_FLOWS sets the flows per latency row, BENCH_SECONDS the length of the
// connection-rate rows (1000 new connections a second).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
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
  std::mutex held_mu;
  std::vector<std::unique_ptr<base::SocketConn>> held;  // server ends of the flows kept open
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
      b->held.clear();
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
        for (const char* addr : {"192.0.2.2:8083", "192.0.2.2:8084"}) {
          auto ln = base::ListenTcp(addr);
          if (!ln) return;
          base::Listener* l = ln->get();
          b->http.push_back(std::move(*ln));
          b->servers.push_back(base::Task::Start([b, l] {
            for (;;) {
              auto c = l->Accept(base::Context::Background());
              if (!c) return;
              std::lock_guard lock(b->held_mu);
              b->held.push_back(std::move(*c));
            }
          }));
        }
      });
      if (!b->bed->StartShim() || !b->bed->StartExtension() ||
          !b->bed->Configure(b->bed->ShimPort(), {5201, 8081, 8083}).ok) {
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

sockaddr_in Server(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "192.0.2.2", &a.sin_addr);
  return a;
}

// Flows opened to a holding server and kept open (none of them sends anything); closed when
// this goes. Made from inside the client namespace.
class OpenFlows {
 public:
  OpenFlows(uint16_t port, int count) {
    sockaddr_in a = Server(port);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        ++failed;
        continue;
      }
      fds_.push_back(fd);
    }
  }
  ~OpenFlows() {
    for (int fd : fds_) ::close(fd);
  }
  int failed = 0;

 private:
  std::vector<int> fds_;
};

// The holding server has taken `count` connections in all (it keeps every one of the run).
bool AwaitHeld(Bench& b, std::size_t count) {
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(b.held_mu);
      if (b.held.size() >= count) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Time from connect() to the whole answer of a short exchange: for a steered flow this
// covers the redirect, the owner lookup, the splice to the shim with its preamble, the
// shim's peer check and host sniffing, and its dial to the server. The second argument is
// how many other flows are held open meanwhile (through the extension and the shim too when
// the measured port is steered).
void SetupLatency(benchmark::State& state, uint16_t port) {
  auto& b = Bench::Get();
  if (!b.bed) return state.SkipWithError(b.why.c_str());
  const int count = static_cast<int>(state.range(0));
  const int open = static_cast<int>(state.range(1));
  const uint16_t hold_port = port == 8081 ? 8083 : 8084;
  std::vector<double> us;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    us.clear();
    b.bed->Client().Enter([&] {
      std::size_t before;
      {
        std::lock_guard lock(b.held_mu);
        before = b.held.size();
      }
      OpenFlows kept(hold_port, open);
      failures += kept.failed;
      if (!AwaitHeld(b, before + static_cast<std::size_t>(open - kept.failed))) ++failures;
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

// Open-loop load: a new connection every millisecond (1000 a second) for BENCH_SECONDS, each
// a short exchange, whatever the earlier ones are doing. Reports the exchanges that failed
// (refused, reset, cut short or not done within 10 s), the most in flight at once, and the
// latency of the rest.
void ConnectionRate(benchmark::State& state, uint16_t port) {
  auto& b = Bench::Get();
  if (!b.bed) return state.SkipWithError(b.why.c_str());
  const int seconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 10;
  const int total = 1000 * seconds;
  struct Exchange {
    std::chrono::steady_clock::time_point start;
    std::size_t got = 0;
    bool sent = false;
  };
  std::vector<double> us;
  int failures = 0;
  std::size_t max_in_flight = 0;
  for (auto _ : state) {
    us.clear();
    failures = 0;
    max_in_flight = 0;
    b.bed->Client().Enter([&] {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::unordered_map<int, Exchange> live;
      const sockaddr_in a = Server(port);
      const auto t0 = std::chrono::steady_clock::now();
      int started = 0;
      auto finish = [&](int fd, bool ok) {
        auto it = live.find(fd);
        if (ok) {
          us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - it->second.start).count());
        } else {
          ++failures;
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        live.erase(it);
      };
      epoll_event evs[256];
      while (started < total || !live.empty()) {
        const auto now = std::chrono::steady_clock::now();
        // Every connection due by now is started, late ones at once.
        while (started < total && t0 + std::chrono::microseconds(1000LL * started) <= now) {
          ++started;
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          if (fd < 0) {
            ++failures;
            continue;
          }
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ++failures;
            ::close(fd);
            continue;
          }
          live[fd] = Exchange{now};
          epoll_event ev{};
          ev.events = EPOLLOUT | EPOLLIN;
          ev.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        max_in_flight = std::max(max_in_flight, live.size());
        // Exchanges that have taken 10 s are failures.
        for (auto it = live.begin(); it != live.end();) {
          if (now - it->second.start < 10s) {
            ++it;
            continue;
          }
          int fd = it->first;
          ++it;
          finish(fd, false);
        }
        const int n = ::epoll_wait(ep, evs, 256, 1);
        for (int i = 0; i < n; ++i) {
          const int fd = evs[i].data.fd;
          auto it = live.find(fd);
          if (it == live.end()) continue;
          Exchange& x = it->second;
          if ((evs[i].events & EPOLLOUT) && !x.sent) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
              finish(fd, false);
              continue;
            }
            x.sent = true;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
          }
          if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            char buf[512];
            for (;;) {
              ssize_t r = ::recv(fd, buf, sizeof buf, 0);
              if (r > 0) {
                x.got += static_cast<std::size_t>(r);
                continue;
              }
              if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
              finish(fd, r == 0 && x.got == kResponse.size());
              break;
            }
          }
        }
      }
      ::close(ep);
    });
  }
  std::sort(us.begin(), us.end());
  state.counters["connections"] = total;
  state.counters["failures"] = failures;
  state.counters["max_in_flight"] = static_cast<double>(max_in_flight);
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
  }
}

BENCHMARK_CAPTURE(Iperf, direct, "5202")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Iperf, through_extension_and_shim, "5201")->Iterations(1)->Unit(benchmark::kSecond);
int Flows() { return std::getenv("BENCH_FLOWS") ? std::atoi(std::getenv("BENCH_FLOWS")) : 10000; }
// Each count of open flows, direct and steered side by side.
BENCHMARK_CAPTURE(SetupLatency, direct, 8082)->ArgsProduct({{Flows()}, {0, 500, 2000}})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(SetupLatency, through_extension_and_shim, 8081)->ArgsProduct({{Flows()}, {0, 500, 2000}})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ConnectionRate, direct, 8082)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ConnectionRate, through_extension_and_shim, 8081)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace corvane::e2e

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  corvane::e2e::Bench::Reset();
  benchmark::Shutdown();
  return 0;
}
