// One host decision against a realistic rule list: 50 excluded and 300 managed patterns,
// for a managed host near the end of the list and for an unlisted host (a full pass).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "daemon/internal/policy/engine.h"

namespace corvane::daemon::policy {
namespace {

Engine& Rules() {
  static Engine* e = [] {
    auto* engine = new Engine();
    std::vector<std::string> excluded, managed;
    for (int i = 0; i < 50; ++i) excluded.push_back("static" + std::to_string(i) + ".example.org");
    for (int i = 0; i < 300; ++i) managed.push_back("*.ai" + std::to_string(i) + ".example.com");
    if (!engine->Update(excluded, managed)) std::abort();
    return engine;
  }();
  return *e;
}

void BM_DecideManaged(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Rules().Decide("Chat.AI290.example.com:443"));
}
void BM_DecideUnlisted(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Rules().Decide("www.unlisted-site.net"));
}

BENCHMARK(BM_DecideManaged);
BENCHMARK(BM_DecideUnlisted);

}  // namespace
}  // namespace corvane::daemon::policy
