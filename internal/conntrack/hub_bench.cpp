// Cost of tracking one connection through its usual stages (accepted, classified, dialing,
// dialed, splicing, closed), with no subscriber (stages are only stored) and with subscribers
// whose consumers drain their queues as fast as they can. Consumers slower than the publisher
// show as "dropped": the publisher never waits for them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/conntrack/conntrack.h"

namespace corvane::conntrack {
namespace {

void Lifecycle(Hub& hub) {
  Conn c = hub.Start(kEntryShim, "127.0.0.1:50000");
  Target t;
  t.host = "chat.example.com";
  t.port = 443;
  t.decision = "Proxy";
  c.Classified(t);
  c.Dial(kRouteVantryTunnel, "chat.example.com:443")(std::nullopt);
  c.Splicing();
  c.Finish(1000, 5000, kSideClient, std::nullopt);
}

void BM_TrackConnection(benchmark::State& state) {
  Hub hub;
  std::atomic<bool> stop{false};
  std::vector<std::shared_ptr<Subscription>> subs;
  std::vector<std::thread> consumers;
  for (int i = 0; i < state.range(0); ++i) {
    subs.push_back(hub.Subscribe(1024));
    consumers.emplace_back([&stop, s = subs.back()] {
      while (!stop) {
        if (!s->C().TryRecv()) std::this_thread::yield();
      }
    });
  }
  for (auto _ : state) Lifecycle(hub);
  stop = true;
  for (auto& t : consumers) t.join();
  uint64_t dropped = 0;
  for (auto& s : subs) dropped += s->Dropped();
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TrackConnection)->Arg(0)->Arg(1)->Arg(3);

}  // namespace
}  // namespace corvane::conntrack

BENCHMARK_MAIN();
