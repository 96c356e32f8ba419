// Policies come from the organisation's gateway: whatever they ask for, one evaluation ends in
// bounded time and memory, with an error when it would go past its bounds.
#include <pthread.h>

#include <gtest/gtest.h>

#include "rego/builtins.h"
#include "rego/compiler.h"
#include "rego/parser.h"

namespace corvane::rego {
namespace {

std::shared_ptr<const PreparedQuery> Query(std::string_view module, std::string_view query) {
  auto m = ParseModule("limits.rego", module, {});
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  if (!m) return nullptr;
  auto c = Compile({{"limits.rego", *m}}, {});
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  if (!c) return nullptr;
  auto q = PrepareQuery(*c, query);
  EXPECT_TRUE(q.has_value()) << q.error().Message();
  return q ? *q : nullptr;
}

// A string of a megabyte, and helpers that repeat it by reference: each element is the same
// string, so the collection itself is small while any text made of it is not.
constexpr std::string_view kModule = R"(package t
mb := sprintf("%1000000d", [1])
copies(n) := [mb | numbers.range(1, n)[_]]
)";

struct LimitCase {
  std::string_view name;
  std::string_view query;
};

// A bound small enough for the cases to reach quickly; each would otherwise build a few hundred
// megabytes (or, with larger counts, as much as the policy asks) before it returned.
constexpr uint64_t kTestBytes = 4 << 20;

void ExpectBoundError(const std::shared_ptr<const PreparedQuery>& q, const EvalOptions& opts, std::string_view want) {
  ASSERT_NE(q, nullptr);
  auto r = q->Eval(Value(), opts);
  if (r.has_value()) {
    ADD_FAILURE() << "evaluated to " << (r->empty() ? "undefined" : r->front().Binding("x")->ToString());
    return;
  }
  EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
}

template <size_t N>
void ExpectEachEndsWith(std::string_view module, const LimitCase (&cases)[N], const EvalOptions& opts,
                        std::string_view want) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectBoundError(Query(module, c.query), opts, want);
  }
}

TEST(EvalLimitsTest, BuiltinResultsBeyondTheByteBoundEndTheEvaluation) {
  const LimitCase cases[] = {
      {"sprintf repeating one wide argument", R"(f := concat("", ["%1000000[1]d" | numbers.range(1, 300)[_]]); x := count(sprintf(f, [1])))"},
      {"sprintf of a value that shares its parts", R"(x := count(sprintf("%v", [data.t.copies(300)])))"},
      {"sprintf of many shared arguments", R"(x := count(sprintf("%s", data.t.copies(300))))"},
      {"concat of one string many times", R"(x := count(concat("", data.t.copies(300))))"},
      {"json.marshal of shared parts", R"(x := count(json.marshal(data.t.copies(300))))"},
      {"replace around every character", R"(s := substring(data.t.mb, 0, 20000); x := count(replace(s, "", s)))"},
      {"replace of a frequent pattern", R"(s := substring(data.t.mb, 0, 20000); x := count(replace(s, " ", s)))"},
      {"replace_n around every character", R"(s := substring(data.t.mb, 0, 20000); x := count(strings.replace_n({"": s}, s)))"},
      {"regex.replace of every empty match", R"(s := substring(data.t.mb, 0, 20000); x := count(regex.replace(s, "", s)))"},
      {"regex.replace repeating a group", R"(t := concat("", ["$0" | numbers.range(1, 10000)[_]]); x := count(regex.replace(data.t.mb, "^.*$", t)))"},
  };
  EvalOptions opts;
  opts.max_bytes = kTestBytes;
  ExpectEachEndsWith(kModule, cases, opts, "eval_error: evaluation exceeded its limit of 4194304 bytes");
}

TEST(EvalLimitsTest, CollectedValuesCountAgainstTheByteBound) {
  const LimitCase cases[] = {
      {"array comprehension", R"(x := count([y | numbers.range(1, 100000)[_]; y := numbers.range(1, 1000)]))"},
      {"array comprehension of one small value", R"(x := count([1 | numbers.range(1, 100000)[_]; numbers.range(1, 100000)[_]]))"},
      {"set comprehension", R"(x := count({[i, j] | numbers.range(1, 100000)[i]; numbers.range(1, 100000)[j]}))"},
      {"object comprehension", R"(x := count({k: 1 | numbers.range(1, 100000)[i]; numbers.range(1, 100000)[j]; k := [i, j]}))"},
      {"partial set rule", R"(x := count(data.t.pairs))"},
      {"partial object rule", R"(x := count(data.t.grid))"},
  };
  constexpr std::string_view kRules = R"(package t
pairs contains [i, j] if {
  numbers.range(1, 100000)[i]
  numbers.range(1, 100000)[j]
}
grid[i][j] := 1 if {
  numbers.range(1, 100000)[i]
  numbers.range(1, 100000)[j]
}
)";
  EvalOptions opts;
  opts.max_bytes = kTestBytes;
  ExpectEachEndsWith(kRules, cases, opts, "eval_error: evaluation exceeded its limit of 4194304 bytes");
}

TEST(EvalLimitsTest, LoopsEndAtTheStepBound) {
  // Each would run for hours: a hundred thousand times as many iterations, or functions that each
  // call the next twice.
  const LimitCase cases[] = {
      {"nested iteration", R"(x := count({1 | numbers.range(1, 100000)[_]; numbers.range(1, 100000)[_]}))"},
      {"some in", R"(x := count({1 | some a in numbers.range(1, 100000); some b in numbers.range(1, 100000)}))"},
      {"every", R"(every a in numbers.range(1, 100000) { every b in numbers.range(1, 100000) { a > 0 } }; x := 1)"},
      {"negation over a search", R"(not numbers.range(1, 100000)[_] == numbers.range(1, 100000)[_] + 2000000; x := 1)"},
      {"walk", R"(x := count({1 | walk(numbers.range(1, 100000), _); walk(numbers.range(1, 100000), _)}))"},
      {"function fan-out", R"(x := data.t.f0(1))"},
      // Few steps, but each compares two equal values built apart member by member (or byte by
      // byte): ten times a hundred thousand members, ten times a megabyte.
      {"comparisons of large arrays", R"(a := numbers.range(1, 100000); b := array.slice(a, 0, 100000); x := count({1 | numbers.range(1, 10)[_]; a == b}))"},
      {"comparisons of large strings", R"(s := sprintf("%1000000d", [1]); t := sprintf("%1000000d", [1]); x := count({1 | numbers.range(1, 10)[_]; s == t}))"},
      {"sorting large arrays", R"(a := numbers.range(1, 100000); x := count({b | numbers.range(1, 10)[_]; b := array.slice(a, 0, 100000)}))"},
      // Few steps, but each built-in call goes through a hundred thousand members.
      {"sort in a loop", R"(a := numbers.range(1, 100000); x := count({1 | numbers.range(1, 10)[_]; sort(a)}))"},
      {"membership of an array in a loop", R"(a := numbers.range(1, 100000); x := count({1 | numbers.range(1, 10)[_]; not -1 in a}))"},
      {"sum in a loop", R"(a := numbers.range(1, 100000); x := count({s | numbers.range(1, 10)[_]; s := sum(a)}))"},
      {"text search in a loop", R"(s := sprintf("%1000000d", [1]); x := count({1 | numbers.range(1, 10)[_]; not contains(s, "x")}))"},
      {"prefixes of every string against every other", R"(a := [sprintf("%d", [i]) | numbers.range(1, 1000)[i]]; b := [sprintf("x%d", [i]) | numbers.range(1, 1000)[i]]; not strings.any_prefix_match(a, b); x := 1)"},
      {"prefixes of many strings in a loop", R"(a := [sprintf("%d", [i]) | numbers.range(1, 200)[i]]; b := [sprintf("x%d", [i]) | numbers.range(1, 200)[i]]; x := count({1 | numbers.range(1, 10)[_]; not strings.any_prefix_match(a, b)}))"},
      {"many patterns at every place of a text", R"(p := {sprintf("x%d", [i]): "" | numbers.range(1, 1000)[i]}; x := count(strings.replace_n(p, sprintf("%1000d", [1]))))"},
      {"trimming by a long cutset", R"(a := replace(sprintf("%20000s", [""]), " ", "a"); x := count(trim(a, sprintf("%20001s", ["a"]))))"},
      {"many patterns in a loop", R"(p := {sprintf("x%d", [i]): "" | numbers.range(1, 200)[i]}; s := sprintf("%200d", [1]); x := count({1 | numbers.range(1, 10)[_]; strings.replace_n(p, s)}))"},
  };
  std::string module = "package t\nf40(x) := x\n";
  for (int i = 0; i < 40; ++i) {
    module += fmt::format("f{}(x) := y if {{ y := data.t.f{}(x) + data.t.f{}(x + 1) - data.t.f{}(x + 1) }}\n", i, i + 1, i + 1, i + 1);
  }
  EvalOptions opts;
  opts.max_steps = 50000;
  ExpectEachEndsWith(module, cases, opts, "eval_error: evaluation exceeded its limit of 50000 steps");
}

TEST(EvalLimitsTest, DefaultBoundsApplyAndLeaveOrdinaryPoliciesAlone) {
  ExpectBoundError(Query(kModule, R"(x := count(concat("", data.t.copies(300))))"), {},
                   "eval_error: evaluation exceeded its limit of 268435456 bytes");
  // A policy's usual work (a list of hosts, a few thousand checks) is far inside both bounds.
  auto q = Query(R"(package t
hosts := {sprintf("h%d.example", [i]) | some i in numbers.range(1, 5000)}
allow if { some h in hosts; endswith(input.host, h) }
)",
                 "x := data.t.allow");
  ASSERT_NE(q, nullptr);
  auto r = q->Eval(Value::Object({{Value::String("host"), Value::String("a.h4999.example")}}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(*r->front().Binding("x"), Value::Bool(true));
}

}  // namespace
}  // namespace corvane::rego

namespace corvane::rego {
namespace {

// Built-ins that make many small values out of one text: each value costs far more than the
// byte of text it came from, so the bound is checked before they are made, not after.
TEST(BuiltinLimitsTest, ManyValuesFromOneTextAreRefusedBeforeTheyAreBuilt) {
  const std::string text(20000, 'a');
  std::string commas = "[0";
  for (int i = 0; i < 10000; ++i) commas += ",0";
  commas += "]";
  struct Case {
    std::string_view name;
    std::vector<Value> args;
  };
  const Case cases[] = {
      {"split", {Value::String(text), Value::String("")}},
      {"split", {Value::String(text), Value::String("a")}},
      {"indexof_n", {Value::String(text), Value::String("a")}},
      {"regex.find_n", {Value::String(""), Value::String(text), Value::Int(-1)}},
      {"regex.find_all_string_submatch_n", {Value::String("(a)"), Value::String(text), Value::Int(-1)}},
      {"regex.split", {Value::String(""), Value::String(text)}},
      {"json.unmarshal", {Value::String(commas)}},
  };
  // Room for the text itself, not for a value per character.
  BuiltinContext ctx;
  ctx.bytes_left = 4 * text.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Builtin* b = LookupBuiltin(c.name);
    ASSERT_NE(b, nullptr);
    std::vector<const Value*> ptrs;
    for (const auto& v : c.args) ptrs.push_back(&v);
    auto r = b->fn(ArgList(ptrs.data(), ptrs.size()), ctx);
    if (r.has_value()) {
      ADD_FAILURE() << "built " << r->Size() << " values";
      continue;
    }
    EXPECT_TRUE(base::Is(r.error(), ErrBudgetExceeded())) << r.error().Message();
    // With room enough, the same call succeeds.
    BuiltinContext roomy;
    EXPECT_TRUE(b->fn(ArgList(ptrs.data(), ptrs.size()), roomy).has_value());
  }
}

}  // namespace
}  // namespace corvane::rego

namespace corvane::rego {
namespace {

// The binding v of the query's only solution, evaluated on a thread with a stack deep enough for
// a body of thousands of expressions; undefined when there is none.
Value Eval(const PreparedQuery& q) {
  Value out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{256} << 20);
  pthread_t t;
  struct Job {
    const PreparedQuery& q;
    Value& out;
  } job{q, out};
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    auto r = j->q.Eval(Value());
    if (r && r->size() == 1) j->out = *r->front().Binding("v");
    if (!r) ADD_FAILURE() << r.error().Message();
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&t, &attr, run, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return out;
}

// The compiler puts each expression after those that bind its inputs. For bodies written in the
// reverse order, or long runs of negations, placing one expression must not cost a full check
// of every waiting one (each copying the bound names): that takes minutes for a few thousand
// lines, and far longer for the negations.
TEST(CompileLimitsTest, LongBodiesInAnyOrderCompile) {
  constexpr int kLines = 3000;
  struct Shape {
    std::string_view name;
    std::string (*line)(int i);
  };
  const Shape shapes[] = {
      {"assignments in reverse", [](int i) { return fmt::format("x{} := x{} + 1", i + 1, i); }},
      {"unifications in reverse", [](int i) { return fmt::format("[x{}] = [x{} + 1]", i + 1, i); }},
      {"negations in reverse", [](int i) { return fmt::format("x{} := x{} + 1\n  not x{} == 0", i + 1, i, i + 1); }},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    std::string module = "package t\np := x if {\n";
    for (int i = kLines - 1; i >= 0; --i) module += fmt::format("  {}\n", s.line(i));
    module += fmt::format("  x0 := 0\n  x := x{}\n}}\n", kLines);
    auto q = Query(module, "v := data.t.p");
    ASSERT_NE(q, nullptr);
    // Evaluation recurses once per expression: a long body needs a deep stack.
    EXPECT_EQ(Eval(*q), Value::Int(kLines));
  }
}

}  // namespace
}  // namespace corvane::rego

namespace corvane::rego {
namespace {

// Functions that each wrap what the one before made twice over nest a value a million levels
// deep in a few million steps; freeing, comparing or writing it recursed as deep and overflowed
// the stack. Values nested deeper than JSON input may be are refused as they are built.
TEST(EvalLimitsTest, DeeplyNestedValuesAreRefused) {
  std::string module = "package t\nf0(x) := [x]\ng0(x) := {\"k\": x}\n";
  for (int k = 1; k <= 20; ++k) {
    module += fmt::format("f{0}(x) := data.t.f{1}(data.t.f{1}(x))\n", k, k - 1);
    module += fmt::format("g{0}(x) := data.t.g{1}(data.t.g{1}(x))\n", k, k - 1);
  }
  const LimitCase cases[] = {
      {"count", "x := count(data.t.f20(1))"},
      {"json.marshal", "x := json.marshal(data.t.f20(1))"},
      {"comparison", "x := data.t.f20(1) == data.t.f20(1)"},
      {"objects", "x := count(data.t.g20(1))"},
      {"sets", "x := count(data.t.f20({1}))"},
  };
  ExpectEachEndsWith(module, cases, {}, "eval_error: value nested deeper than 512 levels");

  // Input as deep as JSON may be still evaluates.
  auto doc = ValueFromJson(std::string(511, '[') + "1" + std::string(511, ']'));
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  auto q = Query(module, "x := count([input])");
  ASSERT_NE(q, nullptr);
  auto r = q->Eval(*doc);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r->front().Binding("x"), Value::Int(1));
}

}  // namespace
}  // namespace corvane::rego
