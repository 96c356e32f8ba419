// Cost of a watch's filter, which runs inside the hub's publishing for every event while a
// watch is open: a plain host rule, a wildcard pattern and a process rule.
#include <benchmark/benchmark.h>

#include "internal/connwatch/connwatch.h"

namespace corvane::connwatch {
namespace {

conntrack::Event Sample() {
  conntrack::Event ev;
  ev.stage = "splicing";
  ev.record.entry = "shim";
  ev.record.host = "chat.openai.com";
  ev.record.port = 443;
  ev.record.process = "/Applications/Chat.app/Contents/MacOS/Chat";
  return ev;
}

void Run(benchmark::State& state, const Filter& f) {
  const conntrack::Event ev = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(f.Match(ev));
}

void BM_FilterHost(benchmark::State& state) { Run(state, {.host = "openai.com"}); }
void BM_FilterPattern(benchmark::State& state) { Run(state, {.host = "*.openai.*"}); }
void BM_FilterProcess(benchmark::State& state) { Run(state, {.process = "chat"}); }
BENCHMARK(BM_FilterHost);
BENCHMARK(BM_FilterPattern);
BENCHMARK(BM_FilterProcess);

}  // namespace
}  // namespace corvane::connwatch

BENCHMARK_MAIN();
