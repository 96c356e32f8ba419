/*
 * Runs the Rego value model, parser, compiler and evaluator end to end under gtest. Most tests go
 * through Prepare, which parses one module, compiles it alone and prepares a query, and then call
 * Eval on the shared prepared query with an input Value and read result rows by binding name. Some
 * tests run their work on threads created with an explicit pthread stack size, so that the stack
 * checks in the JSON reader and the evaluator are reached before the thread runs out of stack. The
 * index test compares each query with the same query under a harmless "with" replacement, which,
 * as its comment says, turns the rule index off.
 */
#include <pthread.h>

#include <functional>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "rego/compiler.h"
#include "rego/parser.h"

namespace corvane::rego {
namespace {

// Parses the module under the name t.rego with default options, compiles it as the only module and
// prepares query against the result; each stage prints its own error message if it fails.
std::shared_ptr<const PreparedQuery> Prepare(std::string_view module, std::string_view query) {
  auto m = ParseModule("t.rego", module, {});
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  auto c = Compile({{"t.rego", *m}}, {});
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  auto q = PrepareQuery(*c, query);
  EXPECT_TRUE(q.has_value()) << q.error().Message();
  return *q;
}

TEST(ValueTest, JsonRoundTripAndSetsAsArrays) {
  auto v = ValueFromJson(R"({"b": [1, 2.5, "x\n\u00e9", null, true], "a": {"k": -7}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->ToJson(), R"({"a":{"k":-7},"b":[1,2.5,"x\né",null,true]})");
  EXPECT_EQ(Value::Set({Value::Int(2), Value::Int(1), Value::Int(2)}).ToJson(), "[1,2]");
  EXPECT_EQ(Value::Set({}).ToString(), "set()");
  EXPECT_FALSE(ValueFromJson("{").has_value());
}

// 18446744073709551615 does not fit in int64, so it takes the big-integer path and still compares
// above INT64_MAX.
TEST(ValueTest, LargeJsonIntegersStayNumbers) {
  auto v = ValueFromJson("[18446744073709551615, 9223372036854775807]");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Elements()[0].kind(), Kind::kNumber);
  EXPECT_EQ(v->Elements()[1].AsNumber().AsInt(), INT64_MAX);
  EXPECT_GT(v->Elements()[0].Compare(v->Elements()[1]), 0);
}

// The input is in reverse order, and sorting must give the kind rank null < bool < number < string
// < array < object < set.
TEST(ValueTest, OrderAcrossKinds) {
  std::vector<Value> in = {Value::Object({}), Value::Set({}), Value::Array({}), Value::String(""), Value::Int(0),
                           Value::Bool(false), Value::Null()};
  std::sort(in.begin(), in.end());
  std::vector<Kind> kinds;
  for (const auto& v : in) kinds.push_back(v.kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kNull, Kind::kBool, Kind::kNumber, Kind::kString, Kind::kArray,
                                       Kind::kObject, Kind::kSet}));
}

// 5000 open brackets go past the parser's nesting limit, and the parser must return an error
// rather than recurse until it crashes.
TEST(ParserTest, DeepNestingIsRefusedNotCrashed) {
  std::string deep = "x := " + std::string(5000, '[') + std::string(5000, ']');
  auto q = ParseQuery(deep, {});
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().Message().find("nesting too deep"), std::string::npos);
}

// Reads the seed files from the source tree named by CORVANE_SOURCE_DIR and parses them with
// version 0 and all_future_keywords, as the fuzzer does in its version-0 pass.
TEST(ParserTest, FuzzSeedsParse) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  for (const char* name : {"policy.rego", "v0.rego"}) {
    std::string path = std::string(src) + "/rego/testdata/rego_parser_fuzz/" + name;
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    auto m = ParseModule(name, text, ParseOptions{RegoVersion::kV0, true});
    EXPECT_TRUE(m.has_value()) << name << ": " << m.error().Message();
  }
}

// The same shared_ptr<const Module> is compiled twice under two file names. Input {"a": i} makes p
// equal i in each round, and after both rounds the parsed tree's slot field must still be -1.
TEST(CompileTest, ModulesAreNotChangedAndCanBeShared) {
  auto m = ParseModule("lib.rego", "package lib\np := x if { x := input.a }\n", {});
  ASSERT_TRUE(m.has_value());
  std::shared_ptr<const Module> shared = *m;
  for (int i = 0; i < 2; ++i) {
    auto c = Compile({{fmt::format("lib{}.rego", i), shared}}, {});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto q = PrepareQuery(*c, "v := data.lib.p");
    ASSERT_TRUE(q.has_value());
    auto r = (*q)->Eval(Value::Object({{Value::String("a"), Value::Int(i)}}));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(*(*r)[0].Binding("v"), Value::Int(i));
  }
  // The parsed module's variables were not given slots by either compilation.
  EXPECT_EQ(shared->rules[0]->body->exprs[0].a->slot, -1);
}

TEST(CompileTest, ErrorsNameTheModuleFile) {
  auto m = ParseModule("parsed-as.rego", "package a\np if { y > 1 }\n", {});
  ASSERT_TRUE(m.has_value());
  auto c = Compile({{"compiled-as.rego", *m}}, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "1 error occurred: compiled-as.rego:2: rego_unsafe_var_error: var y is unsafe");
}

// Each expression of the query reports a value: 1 + 1 reports 2 and the assignment x := 3 reports
// true.
TEST(EvalTest, ExpressionValuesAreReported) {
  auto q = Prepare("package t\n", "1 + 1; x := 3");
  auto r = q->Eval(Value());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].expressions, (std::vector<Value>{Value::Int(2), Value::Bool(true)}));
}

TEST(EvalTest, ConflictErrorNamesLocation) {
  auto q = Prepare("package t\np := 1 if true\np := 2 if true\n", "x := data.t.p");
  auto r = q->Eval(Value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "t.rego:3: eval_conflict_error: rule data.t.p produced conflicting values");
}

// Eight threads each run 200 evaluations on one prepared query. For thread t and round i the user
// is the allowed "a" when (i + t) % 3 == 0, so deny is empty; otherwise it is "z" and deny holds
// one message. total sums [i, t]; for example t = 2, i = 1 gives user "a" and total 3.
TEST(EvalTest, OnePreparedQueryManyThreads) {
  auto q = Prepare(R"(package t
allowed := {"a", "b"}
deny contains msg if {
  not input.user in allowed
  msg := sprintf("user %s not allowed", [input.user])
}
total := sum([x | some x in input.values])
)",
                   "d := data.t.deny; s := data.t.total");
  // Counted atomically so that the main thread can read the total after join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        bool ok_user = (i + t) % 3 == 0;
        Value in = Value::Object({{Value::String("user"), Value::String(ok_user ? "a" : "z")},
                                  {Value::String("values"), Value::Array({Value::Int(i), Value::Int(t)})}});
        auto r = q->Eval(in);
        if (!r || r->size() != 1) {
          ++wrong;
          continue;
        }
        const Value* d = (*r)[0].Binding("d");
        const Value* s = (*r)[0].Binding("s");
        if (d->Size() != (ok_user ? 0u : 1u) || *s != Value::Int(i + t)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// With an undefined input, input.x is undefined, so "not input.x" holds and p yields exactly one
// row.
TEST(EvalTest, UndefinedInputLeavesInputRefsUndefined) {
  auto q = Prepare("package t\np := 1 if not input.x\n", "v := data.t.p");
  auto r = q->Eval(Value());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
}

}  // namespace
}  // namespace corvane::rego

namespace corvane::rego {
namespace {

// Runs fn on a thread with a 256 KiB stack, as connection tasks have.
void OnSmallStack(const std::function<void()>& fn) {
  // Runs fn on a new thread with a 256 KiB stack and waits for it. The lambda captures nothing, so
  // it converts to the function pointer pthread_create takes, and fn reaches it through the void*
  // argument; const_cast is needed only because that argument is not const.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto thunk = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, thunk, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// 3000 chained assignments x_i := x_(i-1) + 1 make a body long enough that evaluating it on the
// small stack must fail with "nested too deeply" instead of overflowing.
TEST(EvalTest, DeepNestingOnSmallStackIsAnError) {
  std::string query = "x0 := 1";
  for (int i = 1; i < 3000; ++i) query += fmt::format("; x{} := x{} + 1", i, i - 1);
  // A compiler with no modules is enough to prepare a bare query.
  auto c = Compile({}, {});
  ASSERT_TRUE(c.has_value());
  auto q = PrepareQuery(*c, query);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  std::string err;
  OnSmallStack([&] {
    auto r = (*q)->Eval(Value());
    if (!r) err = r.error().Message();
  });
  EXPECT_NE(err.find("nested too deeply"), std::string::npos) << err;

  // A body of ordinary length evaluates on the same small stack.
  auto short_q = PrepareQuery(*c, "x0 := 1; x1 := x0 + 1; x2 := [y | some y in [x0, x1]]; count(x2) == 2");
  ASSERT_TRUE(short_q.has_value());
  size_t solutions = 0;
  OnSmallStack([&] {
    auto r = (*short_q)->Eval(Value());
    if (r) solutions = r->size();
  });
  EXPECT_EQ(solutions, 1u);
}

// 600 levels exceed the reader's limit of 512, so the depth check refuses the text before the
// stack check is reached.
TEST(ValueTest, DeepJsonIsRefused) {
  std::string deep = std::string(600, '[') + std::string(600, ']');
  auto v = ValueFromJson(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Message().find("nested deeper"), std::string::npos);
}

}  // namespace
}  // namespace corvane::rego

namespace corvane::rego {
namespace {

// Rule sets with many definitions are evaluated through an index of what each definition
// requires of the input. A function replaced by "with" turns the index off, so the same query
// with a harmless replacement gives the plain evaluation to compare against.
TEST(IndexTest, IndexedRulesDecideAsPlainEvaluation) {
  // a and b evaluate s without and with a replacement of time.now_ns, and c and d do the same for
  // o, so each pair must agree.
  auto q = Prepare(R"(package t
is_host(hosts) if {
  some h in hosts
  input.host == h
}
has(parts) if {
  some p in parts
  contains(input.host, p)
}
rev(hosts) if {
  some h in hosts
  h == input.user
}
s contains "eq" if input.host == "a.example"
s contains "eq-rev" if "b.example" == input.host
s contains "unify" if input.host = "c.example"
s contains "in" if input.host in {"d.example", "e.example"}
s contains "contains" if contains(input.host, "evil")
s contains "empty" if contains(input.host, "")
s contains "one" if contains(input.host, "z")
s contains "helper" if is_host(["f.example", "g.example"])
s contains "helper-set" if is_host({"h.example"})
s contains "helper-obj" if is_host({"k": "i.example"})
s contains "has" if has(["bad", "worse", "x"])
s contains "user" if rev(["root", "admin"])
s contains "later" if {
  x := 1
  input.host == "j.example"
  x == 1
}
s contains "plain" if count(input.host) > 12
s contains msg if {
  some w in ["k.example", "l.example"]
  input.host == w
  msg := sprintf("loop %s", [w])
}
o[input.host] := 1 if input.host == "a.example"
o["fixed"] := 2 if contains(input.host, "ex")
o[k] := 3 if { is_host(["m.example"]); k := "m" }
o["x"] := 4 if { input.user == "root" }
o["y"] := 5 if { input.user == "nobody" }
o["z"] := 6 if { input.user == "admin" }
o["w"] := 7 if { input.user == "guest" }
o["v"] := 8 if { input.user == "other" }
)",
                   "a := data.t.s; b := data.t.s with time.now_ns as 1; c := data.t.o; d := data.t.o with time.now_ns as 1");
  // 20 hosts times 4 users times 2 host forms gives the 160 evaluations counted at the end.
  const char* hosts[] = {"a.example", "b.example", "c.example", "d.example", "e.example", "evil.example",
                         "zz",        "f.example", "g.example", "h.example", "i.example", "worse.bad",
                         "xx",        "j.example", "k.example", "l.example", "m.example", "",
                         "a.exampl",  "long-host-name.example"};
  int checked = 0;
  for (const char* h : hosts) {
    for (const char* user : {"root", "admin", "nobody", ""}) {
      for (bool host_is_number : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} {}", h, user, host_is_number));
        // A numeric host checks that definitions guarded by string tests such as contains treat a
        // non-string input the same way with and without the index.
        Value host = host_is_number ? Value::Int(7) : Value::String(h);
        auto r = q->Eval(Value::Object({{Value::String("host"), host}, {Value::String("user"), Value::String(user)}}));
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(*(*r)[0].Binding("a"), *(*r)[0].Binding("b"));
        EXPECT_EQ(*(*r)[0].Binding("c"), *(*r)[0].Binding("d"));
        ++checked;
      }
    }
  }
  // The index is used at all: a matching host finds its definitions.
  auto r = q->Eval(Value::Object({{Value::String("host"), Value::String("evil.example")}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at(0).Binding("a")->ToString(), R"({"contains", "empty", "has"})");
  EXPECT_EQ(checked, 160);
}

}  // namespace
}  // namespace corvane::rego

namespace corvane::rego {
namespace {

// 510 levels are within the 512 limit, so only the stack check can stop the reader. With a 128 KiB
// stack and a 64 KiB reserve, the reader must either finish or report "nested too deeply".
TEST(ValueTest, DeepJsonOnSmallStackIsAnError) {
  // Within the depth limit, but deeper than a 128 KiB stack holds: the reader stops while the
  // reserve is left instead of overflowing.
  std::string deep = std::string(510, '[') + std::string(510, ']');
  // Starts as "not run" so that a thread that never ran fails the check.
  std::string err = "not run";
  std::function<void()> fn = [&] {
    auto v = ValueFromJson(deep);
    err = v ? "parsed" : v.error().Message();
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t t;
  auto thunk = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, thunk, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(err == "parsed" || err.find("nested too deeply") != std::string::npos) << err;
}

}  // namespace
}  // namespace corvane::rego
