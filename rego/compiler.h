// Compiling Rego modules and preparing queries against them.
//
//   auto mod = ParseModule("policy.rego", text, {});
//   auto compiler = Compile({{"policy.rego", *mod}}, {});
//   auto query = PrepareQuery(*compiler, "x := data.main.allow");
//   auto results = query->Eval(Value::Object({...}));
//
// A compiler and the queries prepared from it are immutable; any number of threads may evaluate
// one prepared query at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rego/ast.h"
#include "rego/value.h"

namespace corvane::rego {

struct CompileOptions {
  // Built-in functions a module may not call: using one is a compile error.
  std::vector<std::string> refused_builtins;
};

struct DataNode;
struct RuleIndex;

// All definitions of one rule path, e.g. data.main.allow.
struct RuleSet {
  int id = 0;
  std::vector<std::string> path;  // without "data"
  RuleKind kind = RuleKind::kComplete;
  std::vector<std::shared_ptr<Rule>> defs;
  std::shared_ptr<Rule> default_rule;
  size_t arity = 0;
  // True when every definition's value is constant, so the first solution decides.
  bool constant_value = false;
  // Where the rules sit: object-building rules merge with the rules below them.
  const DataNode* node = nullptr;
  // Definitions by what their bodies require of the input, when enough of them say.
  std::shared_ptr<const RuleIndex> index;
};

struct DataNode {
  std::map<std::string, std::unique_ptr<DataNode>> children;
  RuleSet* rules = nullptr;
};

class Compiler {
 public:
  const DataNode& root() const { return root_; }
  size_t rule_set_count() const { return rule_sets_.size(); }
  const RuleSet* FindRuleSet(const std::vector<std::string>& path) const;

 private:
  friend class CompilerBuilder;
  std::vector<std::shared_ptr<Module>> modules_;
  std::vector<std::unique_ptr<RuleSet>> rule_sets_;
  DataNode root_;
  CompileOptions options_;
  friend base::Result<std::shared_ptr<const Compiler>> Compile(
      const std::vector<std::pair<std::string, std::shared_ptr<const Module>>>& modules,
      const CompileOptions& options);
  friend base::Result<std::shared_ptr<const class PreparedQuery>> PrepareQuery(
      std::shared_ptr<const Compiler> compiler, std::string_view query);
};

// Compiles the modules together: name resolution, safety (unsafe variables, with the body
// reordered so that each expression's inputs are bound first), arity, undefined functions,
// recursion and rule conflicts. The given modules are not changed. Errors list every problem
// as "<file>:<line>: <kind>: <text>".
base::Result<std::shared_ptr<const Compiler>> Compile(
    const std::vector<std::pair<std::string, std::shared_ptr<const Module>>>& modules,
    const CompileOptions& options);

// Bounds on one evaluation, so that no policy can keep a task busy for hours or take the
// machine's memory. Ten million steps take seconds where an endpoint decision takes a few
// hundred. The bytes bound covers the values an evaluation builds (built-in results, members
// collected by comprehensions and rules), whether or not they are still held.
inline constexpr uint64_t kDefaultMaxEvalSteps = 10'000'000;
inline constexpr uint64_t kDefaultMaxEvalBytes = uint64_t{256} << 20;

struct EvalOptions {
  // Nanoseconds since the epoch for time.now_ns; the current time when unset.
  std::optional<int64_t> now_ns;
  // Steps: expressions evaluated, calls, members of collections visited, documents walked,
  // members compared and members (or 64 bytes of text) given to built-ins that may go through
  // all of them. Past either bound the evaluation ends with an eval_error.
  uint64_t max_steps = kDefaultMaxEvalSteps;
  uint64_t max_bytes = kDefaultMaxEvalBytes;
};

// One solution of a query: the values of its named variables and of each expression.
struct QueryResult {
  std::vector<std::pair<std::string, Value>> bindings;
  std::vector<Value> expressions;
  const Value* Binding(std::string_view name) const;
};

class PreparedQuery {
 public:
  // Every solution, in order. Conflicts (a complete rule or a function with two values, an
  // object rule with two values for one key) are errors.
  base::Result<std::vector<QueryResult>> Eval(const Value& input, const EvalOptions& options = {}) const;

  const Body& body() const { return *body_; }

 private:
  friend base::Result<std::shared_ptr<const PreparedQuery>> PrepareQuery(
      std::shared_ptr<const Compiler> compiler, std::string_view query);
  std::shared_ptr<const Compiler> compiler_;
  std::shared_ptr<Body> body_;
  int num_slots_ = 0;
  std::vector<std::pair<std::string, int>> outputs_;
};

base::Result<std::shared_ptr<const PreparedQuery>> PrepareQuery(std::shared_ptr<const Compiler> compiler,
                                                               std::string_view query);

}  // namespace corvane::rego
