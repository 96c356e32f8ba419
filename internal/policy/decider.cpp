#include "internal/policy/decider.h"

#include <algorithm>
#include <atomic>

#include "internal/logging/log.h"
#include "lrucache/lrucache.h"
#include "pellib/compile/compile.h"
#include "pellib/policy/policy.h"
#include "rego/compiler.h"

namespace corvane::policy {
namespace {

using pellib::policy::TypeName;
using rego::Kind;
using rego::Value;

constexpr size_t kPreparedQueries = 1024;
constexpr size_t kBaseLibraries = 3;

bool IsList(const Value& v) { return v.kind() == Kind::kArray || v.kind() == Kind::kSet; }

Value Str(const std::string& s) { return Value::String(s); }

Value StringList(const std::vector<std::string>& list) {
  std::vector<Value> out;
  for (const auto& s : list) out.push_back(Str(s));
  return Value::Array(std::move(out));
}

// The binding's strings, sorted; repeats stay.
base::Result<std::vector<std::string>> Strings(const Value* v, std::string_view name) {
  Value val = v ? *v : Value::Null();
  if (!IsList(val)) return base::Fail(fmt::format("invalid endpoint.{}: must be a []any but got {}", name, TypeName(val)));
  std::vector<std::string> out;
  out.reserve(val.Elements().size());
  for (const auto& e : val.Elements()) {
    if (e.kind() != Kind::kString) {
      return base::Fail(fmt::format("invalid endpoint.{}: item must be a string but got {}", name, TypeName(e)));
    }
    out.push_back(e.AsString());
  }
  // A set's strings are in order already.
  if (val.kind() != Kind::kSet) std::sort(out.begin(), out.end());
  return out;
}

// A list read from a result, kept with the value it came from: policies name their domains
// and processes as constants, so the next decision usually finds the very same value and
// skips checking and sorting it again.
struct SortedList {
  Value from;
  std::vector<std::string> sorted;

  base::Status Read(const Value* v, std::string_view name, std::vector<std::string>& out) {
    if (v && from.SameRep(*v)) {
      out = sorted;
      return base::Ok();
    }
    auto list = Strings(v, name);
    if (!list) return base::Fail(list.error());
    from = v ? *v : Value();
    sorted = *list;
    out = std::move(*list);
    return base::Ok();
  }
};

// How often one thread stores a query it keeps using in the cache again.
constexpr std::chrono::seconds kRenewEvery{1};

std::atomic<uint64_t> next_decider_id{1};

// What this thread last decided with, per decider: the texts, their cache key and the query.
struct ThreadLast {
  uint64_t decider = 0;
  std::string policy;
  std::string base_lib;
  std::string key;
  std::shared_ptr<const rego::PreparedQuery> query;
  base::Clock::TimePoint stored;
  SortedList domains;
  SortedList process_names;
};

thread_local ThreadLast thread_last;

class RegoDecider : public Decider {
 public:
  explicit RegoDecider(DeciderOptions opts)
      : id_(next_decider_id.fetch_add(1)),
        clock_(opts.clock ? *opts.clock : base::SystemClock()),
        on_compile_(std::move(opts.on_compile)),
        cache_(kPreparedQueries, clock_),
        base_libs_(kBaseLibraries, clock_) {}

  base::Status Endpoint(const base::Context& ctx, std::string_view policy, std::string_view base_lib,
                        const EndpointInput& input, EndpointDecision* out) override {
    // Nothing a policy does may end the calling task: whatever is thrown becomes the error.
    try {
      return Decide(ctx, policy, base_lib, input, out);
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("unable to eval rego endpoint policy: {}", e.what()));
    }
  }

 private:
  base::Status Decide(const base::Context& ctx, std::string_view policy, std::string_view base_lib,
                      const EndpointInput& input, EndpointDecision* out) {
    *out = EndpointDecision{};
    // Comparing the texts with the ones this thread used last is far cheaper than hashing them
    // (a policy runs to tens of kilobytes), and the query found then is still the one.
    ThreadLast& last = thread_last;
    bool same = last.decider == id_ && last.policy == policy && last.base_lib == base_lib;
    if (!same) {
      last = ThreadLast{};
      last.decider = id_;
      last.policy = policy;
      last.base_lib = base_lib;
      std::string key_text = "endpoint-";
      key_text.append(base_lib);
      key_text.push_back('\0');
      key_text.append(policy);
      last.key = pellib::policy::HashKey(key_text);
    }
    base::Clock::TimePoint now = clock_.Now();
    // The entry is stored again (its life renewed) at most once a second per thread: storing on
    // every decision would make all request tasks queue on the cache's lock.
    if (!same || !last.query || now - last.stored >= kRenewEvery || now < last.stored) {
      std::shared_ptr<const rego::PreparedQuery> query;
      if (auto hit = cache_.Get(last.key)) {
        query = *hit;
      } else {
        // Compiled outside any lock: two tasks missing together both compile; the later store wins.
        auto lib = pellib::policy::BaseLibModule(base_lib, base_libs_);
        if (!lib) return base::Fail(lib.error());
        auto compiler = pellib::compile::Rego(policy, "endpoint", {*lib});
        if (!compiler) return base::Fail(compiler.error());
        auto prepared = pellib::compile::RegoQueryEndpoint(ctx, *compiler);
        if (!prepared) return base::Fail(prepared.error());
        query = *prepared;
        if (on_compile_) on_compile_();
      }
      cache_.Set(last.key, query, pellib::policy::kCacheLifetime);
      last.query = std::move(query);
      last.stored = now;
    }
    const rego::PreparedQuery& query = *last.query;

    Value in = Value::Object({{Str("command_line"), Str(input.CommandLine)},
                              {Str("host"), Str(input.Host)},
                              {Str("process_name"), Str(input.ProcessName)}});
    auto results = query.Eval(in);
    if (!results) return base::Fail(base::Errorf("unable to eval rego endpoint policy: {}", results.error()));
    if (results->size() != 1) {
      return base::Fail(
          fmt::format("invalid rego endpoint results: results length must be exactly 1, got {}", results->size()));
    }
    const rego::QueryResult& r = (*results)[0];

    if (auto st = last.domains.Read(r.Binding("domains"), "domains", out->Domains); !st) return st;
    if (auto st = last.process_names.Read(r.Binding("process_names"), "process_names", out->ProcessNames); !st) {
      return st;
    }

    const Value* decision = r.Binding("decision");
    Value d = decision ? *decision : Value::Null();
    if (d.kind() != Kind::kObject) {
      return base::Fail(fmt::format("invalid endpoint.decision: must be a map[string]any but got {}", TypeName(d)));
    }
    const Value* action = d.Find(Str("action"));
    if (!action || action->kind() != Kind::kString) {
      return base::Fail(fmt::format("invalid endpoint.decision.action: must be a string but got {}",
                                    action ? TypeName(*action) : "<nil>"));
    }
    if (const Value* reasons = d.Find(Str("reasons")); reasons && IsList(*reasons)) {
      const auto& items = reasons->Elements();
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind() != Kind::kString) {
          return base::Fail(fmt::format("invalid endpoint.decision.reasons[{}]: must be a string, but got {}", i,
                                        TypeName(items[i])));
        }
        out->Messages.push_back(items[i].AsString());
      }
      std::sort(out->Messages.begin(), out->Messages.end());
    }
    if (const Value* policies = r.Binding("policies")) {
      if (!IsList(*policies)) {
        return base::Fail(fmt::format("invalid endpoint.policies: must be a []any but got {}", TypeName(*policies)));
      }
      std::vector<backend::PolicyRef> refs;
      auto st = pellib::policy::ToPolicyRef(policies->Elements(), refs);
      if (!st) return base::Fail(base::Errorf("unable to convert endpoint.policies to Ref: {}", st.error()));
      out->Policies.insert(out->Policies.end(), refs.begin(), refs.end());
    }

    const std::string& act = action->AsString();
    base::Status result = base::Ok();
    if (act == kActionDeny || act == kActionAllow || act == kActionReport) {
      out->Action = act;
    } else {
      out->Action = kActionAllow;
      result = base::Fail(fmt::format("invalid policy return '{}'", pellib::compile::kEndpointQueryFirstExpression));
    }
    if (logging::Enabled(logging::Level::kDebug)) {
      logging::Debug("Endpoint decider", {{"policy", policy}, {"input", ToJson(input)}, {"out", ToJson(*out)}});
    }
    return result;
  }

  const uint64_t id_;
  base::Clock& clock_;
  std::function<void()> on_compile_;
  lrucache::Cache<std::string, std::shared_ptr<const rego::PreparedQuery>> cache_;
  pellib::policy::BaseLibCache base_libs_;
};

}  // namespace

std::string ToJson(const EndpointInput& in) {
  return Value::Object({{Str("command_line"), Str(in.CommandLine)},
                        {Str("host"), Str(in.Host)},
                        {Str("process_name"), Str(in.ProcessName)}})
      .ToJson();
}

std::string ToJson(const EndpointDecision& d) {
  std::vector<Value> policies;
  for (const auto& p : d.Policies) {
    std::vector<rego::Item> items = {{Str("policyID"), Str(p.PolicyID)},
                                     {Str("policyIdentity"), Str(p.PolicyIdentity)},
                                     {Str("policyName"), Str(p.PolicyName)},
                                     {Str("policyNamespace"), Str(p.PolicyNamespace)}};
    if (!p.AppPolicyID.empty()) items.emplace_back(Str("appPolicyID"), Str(p.AppPolicyID));
    if (!p.AppPolicyName.empty()) items.emplace_back(Str("appPolicyName"), Str(p.AppPolicyName));
    if (!p.AppPolicyType.empty()) items.emplace_back(Str("appPolicyType"), Str(p.AppPolicyType));
    if (p.MatchingTeams && !p.MatchingTeams->empty()) items.emplace_back(Str("matchingTeams"), StringList(*p.MatchingTeams));
    policies.push_back(Value::Object(std::move(items)));
  }
  // Key order as the record declares it: domains, processNames, action, messages, policies.
  std::string out = "{\"domains\":" + StringList(d.Domains).ToJson();
  out += ",\"processNames\":" + StringList(d.ProcessNames).ToJson();
  out += ",\"action\":" + Str(d.Action).ToJson();
  out += ",\"messages\":" + StringList(d.Messages).ToJson();
  out += ",\"policies\":" + Value::Array(std::move(policies)).ToJson() + "}";
  return out;
}

std::unique_ptr<Decider> NewDecider(DeciderOptions options) { return std::make_unique<RegoDecider>(std::move(options)); }

}  // namespace corvane::policy
