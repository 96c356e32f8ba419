// One host decision against a realistic rule list: 50 excluded and 300 managed patterns,
// for a managed host near the end of the list and for an unlisted host (a full pass). Then
// hostile hosts: names of up to 36 KiB (about what a Host header can carry) that pass the
// literal prefix and suffix checks of patterns with many stars and alternatives, so the
// whole name goes through the matcher; time per decision grows with the name's length only.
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

Engine& HostileRules() {
  static Engine* e = [] {
    auto* engine = new Engine();
    std::vector<std::string> managed = {
        "*a*a*a*a*a*a*b*.example.com",        // 7 stars
        "*{a,aa}*{a,aa}*{a,aa}*{a,aa}*b*.example.com",
        "*[a-z]*?*[!b]*a*a*?*b*.example.com",
    };
    if (!engine->Update({}, managed)) std::abort();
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
// Every rule fails only at the end of the name, after the whole of it was matched.
void BM_DecideHostile(benchmark::State& state) {
  const std::string host = std::string(static_cast<std::size_t>(state.range(0)), 'a') + ".example.com";
  for (auto _ : state) benchmark::DoNotOptimize(HostileRules().Decide(host));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_DecideManaged);
BENCHMARK(BM_DecideUnlisted);
BENCHMARK(BM_DecideHostile)->Arg(94)->Arg(1024)->Arg(36 * 1024);

}  // namespace
}  // namespace corvane::daemon::policy
