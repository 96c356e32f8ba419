// Flow set-up through the shim next to a direct connection, measured in the same run: each
// iteration opens a connection, sends a small HTTP request and reads the answer to its end.
//
//   direct: client -> TCP -> server
//   shim:   client -> TCP -> [preamble listener | peer check | Shim | splice] -> TCP -> server
//
// The benchmark process writes the preamble itself and is registered as the extension, so the
// real peer check (sock_diag and /proc) runs for every flow, with 0, 500 or 2000 other
// sockets held by the "extension". Rates are flows per second; the
// added latency is the difference of the mean times per flow.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/task.h"
#include "daemon/internal/policy/macosdriver/listener.h"
#include "daemon/internal/policy/shim.h"
#include "daemon/internal/policy/testing_server.h"

namespace corvane::daemon::policy {
namespace {

using base::Context;

constexpr const char* kRequest = "GET / HTTP/1.1\r\nHost: bench.test\r\n\r\n";

// `first(fd)` is what the client sends first, given its own descriptor of the connection.
template <class First>
void Exchange(const std::string& addr, const First& first) {
  auto c = base::DialTcp(Context::Background(), addr);
  if (!c || !(*c)->Write(first((*c)->Fd()))) std::abort();
  char buf[512];
  for (;;) {
    auto n = (*c)->Read(std::span<char>(buf, sizeof buf));
    if (!n) std::abort();
    if (*n == 0) break;
  }
}

class PreambleLookup final : public ConnInfoSource {
 public:
  explicit PreambleLookup(std::shared_ptr<macosdriver::PreambleListener> l) : l_(std::move(l)) {}
  std::optional<ConnInfo> LookupConnInfo(const base::Conn& c) const override {
    auto m = l_->Lookup(&c);
    if (!m) return std::nullopt;
    return ConnInfo{.IP = m->dst, .Port = m->DstPort, .ProcessName = "bench", .PID = m->PID};
  }
  void ExcludeAddress(const base::Conn&, int64_t) override {}

 private:
  std::shared_ptr<macosdriver::PreambleListener> l_;
};

// Sockets the benchmark process (the extension, as far as the peer check knows) holds
// besides the flow being set up, as it holds some for every flow open.
class HeldSockets {
 public:
  explicit HeldSockets(int64_t count) {
    for (int64_t i = 0; i < count; ++i) fds_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  ~HeldSockets() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

void BM_FlowDirect(benchmark::State& state) {
  testing::ReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  HeldSockets held(state.range(0));
  std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  for (auto _ : state) Exchange(addr, [](int) { return std::string(kRequest); });
  state.SetItemsProcessed(state.iterations());
}

void BM_FlowThroughShim(benchmark::State& state) {
  testing::ReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto verifier = std::make_shared<macosdriver::ExtensionPeerVerifier>(std::filesystem::read_symlink("/proc/self/exe"));
  auto listener = macosdriver::PreambleListener::New(std::move(*base::ListenTcp("127.0.0.1:0")),
                                                     [verifier](const base::Conn& c, int32_t peer_fd) { return verifier->Verify(c, peer_fd); });
  auto engine = std::make_shared<Engine>();
  Shim shim(ShimConfig{}, engine, listener, std::make_shared<PreambleLookup>(listener));
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  base::Task run = base::Task::Start([&shim, ctx] { shim.Run(ctx); });
  std::string shim_addr = "127.0.0.1:" + std::to_string(listener->Port());
  HeldSockets held(state.range(0));
  const std::string head = "CORVANE/1 {\"dstIP\":\"127.0.0.1\",\"dstPort\":" + std::to_string(server.Port()) +
                           ",\"proto\":\"tcp\",\"pid\":1";
  // As the extension writes it: with its descriptor of the connection, for the peer check.
  for (auto _ : state) Exchange(shim_addr, [&](int fd) { return head + ",\"fd\":" + std::to_string(fd) + "}\n" + kRequest; });
  state.SetItemsProcessed(state.iterations());
  cancel();
  run.Join();
}

// The argument is the count of other sockets held open meanwhile.
BENCHMARK(BM_FlowDirect)->Arg(0)->Arg(500)->Arg(2000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FlowThroughShim)->Arg(0)->Arg(500)->Arg(2000)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace corvane::daemon::policy
