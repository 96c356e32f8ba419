// Throughput of 3 MiB frames and round-trip time of small messages over the local channel,
// plus the cost of sealing alone for comparison with `openssl speed -evp aes-256-gcm`, and the
// resident size a channel keeps after it carried large frames.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "ipctransport/client.h"
#include "ipctransport/crypto.h"
#include "ipctransport/server.h"
#include "ipctransport/testutil.h"

namespace corvane::ipctransport {
namespace {

using namespace std::chrono_literals;
using testing::IsState;
using testing::ReadUntil;

constexpr std::size_t kBig = kDefaultMaxMsgSize;
constexpr int64_t kStop = 99;

struct Bench {
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  explicit Bench(bool encrypted) {
    auto name = testing::UniqueName("bench");
    ServerOptions so;
    so.encryption = encrypted;
    server = std::move(*StartServer(base::Context::Background(), name, so));
    ClientOptions co;
    co.retry_timer = 1s;
    co.encryption_req = encrypted;
    client = std::move(*StartClient(base::Context::Background(), name, co));
    ReadUntil(*client, IsState("Connected"));
    ReadUntil(*server, IsState("Connected"));
  }
};

// Writes 3 MiB frames from one end while a task drains the other; frames are pipelined.
template <class From, class To>
void Throughput(benchmark::State& state, From& from, To& to) {
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    for (;;) {
      auto m = to.Read();
      if (!m) continue;
      if (m->msg_type == kStop) return;
      if (m->msg_type > 0) received.fetch_add(1);
    }
  });
  std::string payload(kBig, 'x');
  int64_t sent = 0;
  for (auto _ : state) {
    if (!from.Write(1, payload)) state.SkipWithError("write failed");
    ++sent;
  }
  (void)from.Write(kStop, "");
  reader.join();
  if (received.load() != sent) state.SkipWithError("frames lost");
  state.SetBytesProcessed(sent * static_cast<int64_t>(kBig));
}

// Client to server: the client's writer does not pause.
void BM_ThroughputClientToServer(benchmark::State& state) {
  Bench b(state.range(0) != 0);
  Throughput(state, *b.client, *b.server);
}
BENCHMARK(BM_ThroughputClientToServer)->Arg(1)->Arg(0)->ArgName("encrypted")->UseRealTime()->MinTime(2);

// Server to client: the server pauses 2 ms after each frame it writes.
void BM_ThroughputServerToClient(benchmark::State& state) {
  Bench b(state.range(0) != 0);
  Throughput(state, *b.server, *b.client);
}
BENCHMARK(BM_ThroughputServerToClient)->Arg(1)->ArgName("encrypted")->UseRealTime()->MinTime(2);

// Client request, server echo, client receives: one small message each way.
void BM_RoundTripSmall(benchmark::State& state) {
  Bench b(state.range(0) != 0);
  std::thread echo([&] {
    for (;;) {
      auto m = b.server->Read();
      if (!m) continue;
      if (m->msg_type == kStop) return;
      if (m->msg_type > 0) (void)b.server->Write(m->msg_type, m->data);
    }
  });
  std::string payload(64, 'p');
  for (auto _ : state) {
    if (!b.client->Write(2, payload)) state.SkipWithError("write failed");
    for (;;) {
      auto m = b.client->Read();
      if (m && m->msg_type == 2) break;
    }
  }
  (void)b.client->Write(kStop, "");
  echo.join();
}
BENCHMARK(BM_RoundTripSmall)->Arg(1)->Arg(0)->ArgName("encrypted")->UseRealTime()->MinTime(2);

// Resident memory of the whole process in KiB, as the kernel counts it.
int64_t RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// A pair that is idle, then carries one 3 MiB frame each way, then is idle again: how much
// larger the process stays (growth_kib). The loops give their frame buffers back once the
// channel is quiet, and large blocks go back to the system when freed, so the channel returns
// to its idle size.
void BM_IdleSizeAfterBigFrames(benchmark::State& state) {
  for (auto _ : state) {
    Bench b(true);
    // Warm: every thread and arena of the pair exists before the first reading.
    for (int i = 0; i < 3; ++i) {
      if (!b.client->Write(1, "warm") || !ReadUntil(*b.server, testing::IsData())) state.SkipWithError("warm-up");
      if (!b.server->Write(1, "warm") || !ReadUntil(*b.client, testing::IsData())) state.SkipWithError("warm-up");
    }
    int64_t idle = RssKiB();
    {
      std::string payload(kBig, 'x');
      if (!b.client->Write(2, payload)) state.SkipWithError("write failed");
      auto up = ReadUntil(*b.server, testing::IsData());
      if (!b.server->Write(2, payload)) state.SkipWithError("write failed");
      auto down = ReadUntil(*b.client, testing::IsData());
      if (!up || !down || up->data.size() != kBig || down->data.size() != kBig) state.SkipWithError("frames lost");
    }
    // Idle for a while: the loops give their buffers back after 100 ms of quiet.
    std::this_thread::sleep_for(300ms);
    int64_t after = RssKiB();
    state.counters["idle_kib"] = static_cast<double>(idle);
    state.counters["after_kib"] = static_cast<double>(after);
    state.counters["growth_kib"] = static_cast<double>(after - idle);
  }
}
BENCHMARK(BM_IdleSizeAfterBigFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sealing alone, on one core: the ceiling the channel can reach.
void BM_Seal3MiB(benchmark::State& state) {
  std::array<uint8_t, 32> key{};
  auto aead = std::move(*Aead::New(key));
  std::string payload(kBig, 'x');
  std::string out;
  out.reserve(kBig + 64);
  for (auto _ : state) {
    out.clear();
    if (!aead->Seal("type", payload, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_Seal3MiB);

}  // namespace
}  // namespace corvane::ipctransport

BENCHMARK_MAIN();
