// Decisions per second for a policy of 200 rules, on one thread and on 8 threads sharing one
// decider (and so one prepared query).
#include <benchmark/benchmark.h>

#include "internal/policy/decider.h"
#include "pellib/compile/compile.h"
#include "pellib/policy/policy.h"

namespace corvane::policy {
namespace {

std::string Policy200() {
  std::string p = "package main\nimport rego.v1\n\ndomains := [";
  for (int i = 0; i < 50; ++i) p += fmt::format("{}\"svc{}.example\"", i ? ", " : "", i);
  p += "]\n\n";
  // 100 exception rules and 100 detection rules, each a test of the base library.
  for (int i = 0; i < 100; ++i) {
    p += fmt::format("exceptions contains \"blocked host {0}\" if data.main.endpoint.contains_host([\"blocked{0}.example\", \"evil{0}.example\"])\n", i);
  }
  for (int i = 0; i < 100; ++i) {
    p += fmt::format("detections contains msg if {{\n  data.main.endpoint.is_host([\"watch{0}.example\"])\n  msg := sprintf(\"host %s watched by rule {0}\", [input.host])\n}}\n", i);
  }
  p += "policies := [{\"identity\": \"policy\", \"id\": \"1\", \"ns\": \"/orgs/a\", \"name\": \"p\", \"port\": 443}]\n";
  return p;
}

const std::string& Policy() {
  static const std::string p = Policy200();
  return p;
}

Decider& SharedDecider() {
  static std::unique_ptr<Decider> d = NewDecider();
  return *d;
}

void BM_EndpointDecision(benchmark::State& state) {
  Decider& d = SharedDecider();
  const char* hosts[] = {"api.svc3.example", "x.blocked42.example", "watch77.example", "other.example"};
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    EndpointDecision out;
    auto st = d.Endpoint(base::Context::Background(), Policy(), pellib::policy::kEndpointBaseLibrary,
                         EndpointInput{"", hosts[i++ % 4], ""}, &out);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["decisions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EndpointDecision)->Threads(1)->Threads(8)->UseRealTime();

void BM_PreparedQueryEval(benchmark::State& state) {
  static auto query = [] {
    auto lib = pellib::compile::ParseBaseLib(pellib::policy::kEndpointBaseLibrary);
    auto c = pellib::compile::Rego(Policy(), "endpoint", {*lib});
    return *pellib::compile::RegoQueryEndpoint(base::Context::Background(), *c);
  }();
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
