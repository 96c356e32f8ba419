// Decisions per second for a policy of 200 rules, on one thread and on 8 threads sharing one
// decider (and so one prepared query).
#include <benchmark/benchmark.h>

#include "internal/policy/bench_policy.h"
#include "internal/policy/decider.h"
#include "pellib/compile/compile.h"
#include "pellib/policy/policy.h"

namespace corvane::policy {
namespace {

// The function-local static builds the 200-rule text once, so every iteration and thread passes
// identical text and the decider's cache can reuse its compiled query.
const std::string& Policy() {
  static const std::string p = testing::Policy200();
  return p;
}

// One decider is shared by all threads, so the 8-thread run shares its cached query instead of
// compiling one per thread.
Decider& SharedDecider() {
  static std::unique_ptr<Decider> d = NewDecider();
  return *d;
}

void BM_EndpointDecision(benchmark::State& state) {
  Decider& d = SharedDecider();
  const char* hosts[] = {"api.svc3.example", "x.blocked42.example", "watch77.example", "other.example"};
  // thread_index sets each thread's starting host. With i % 4, threads t and t+4 begin on the same
  // one; for example, thread 5 starts at hosts[1].
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    EndpointDecision out;
    auto st = d.Endpoint(base::Context::Background(), Policy(), pellib::policy::kEndpointBaseLibrary,
                         EndpointInput{"", hosts[i++ % 4], ""}, &out);
    // A failed decision stops this thread's run with its message, so error paths are never timed
    // as decisions.
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the iteration count by elapsed time, which is wall time here because of
  // UseRealTime.
  state.counters["decisions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EndpointDecision)->Threads(1)->Threads(8)->UseRealTime();

void BM_PreparedQueryEval(benchmark::State& state) {
  // The query is compiled once from the same library and policy. Evaluating it directly leaves out
  // the decider's cache lookup and the conversion into EndpointDecision.
  static auto query = [] {
    auto lib = pellib::compile::ParseBaseLib(pellib::policy::kEndpointBaseLibrary);
    auto c = pellib::compile::Rego(Policy(), "endpoint", {*lib});
    return *pellib::compile::RegoQueryEndpoint(base::Context::Background(), *c);
  }();
  // The object holds the three keys that EndpointInput writes, with one fixed host.
  rego::Value in = rego::Value::Object({{rego::Value::String("command_line"), rego::Value::String("")},
                                        {rego::Value::String("host"), rego::Value::String("x.blocked42.example")},
                                        {rego::Value::String("process_name"), rego::Value::String("")}});
  for (auto _ : state) {
    auto r = query->Eval(in);
    benchmark::DoNotOptimize(r);
  }
  state.counters["decisions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreparedQueryEval)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace corvane::policy

BENCHMARK_MAIN();
