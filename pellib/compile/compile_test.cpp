/*
 * Tests the compile layer through its public functions: file names in compiler errors, the Rego
 * version each input is parsed with, removal of rego.v1 imports, refusal of a network built-in in
 * a library, and pass-through of query errors. Each test builds its own compiler from inline Rego
 * text.
 */
#include "pellib/compile/compile.h"

#include <gtest/gtest.h>

namespace corvane::pellib::compile {
namespace {

// Both modules use an unsafe variable, so compiling reports two errors. Each error carries its
// file name: the policy under the given name, the library under its package clause.
TEST(CompileTest, ModulesAreCompiledUnderTheirNames) {
  auto lib = ParseBaseLib("package main.endpoint\np := x if { x > 1 }\n");
  ASSERT_TRUE(lib.has_value()) << lib.error().Message();
  auto c = Rego("package main\nq := y if { y < 1 }\n", "endpoint", {*lib});
  ASSERT_FALSE(c.has_value());
  const std::string& msg = c.error().Message();
  EXPECT_TRUE(msg.starts_with("unable compile rego module: 2 errors occurred:")) << msg;
  EXPECT_NE(msg.find("endpoint.rego:2: rego_unsafe_var_error: var y is unsafe"), std::string::npos) << msg;
  EXPECT_NE(msg.find("package main.endpoint.rego:2: rego_unsafe_var_error: var x is unsafe"), std::string::npos) << msg;
}

TEST(CompileTest, BaseLibraryIsVersionZeroAndPolicyVersionOne) {
  // Version 0 bodies without "if" parse in the base library ...
  auto lib = ParseBaseLib("package main.endpoint\nallow { 1 in [1] }\n");
  ASSERT_TRUE(lib.has_value()) << lib.error().Message();
  // ... and not in the policy.
  auto c = Rego("package main\nallow { true }\n", "endpoint", {*lib});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Message().starts_with("unable to parse rego module: main:2: rego_parse_error:"))
      << c.error().Message();
}

TEST(CompileTest, ImportRegoV1RemovedEverywhere) {
  auto lib = ParseBaseLib("package main.endpoint\nv := data.main.v\n");
  ASSERT_TRUE(lib.has_value());
  // The doubled import checks that every occurrence is removed. The library's v reads the policy's
  // data.main.v, so the query yields 3 only if both modules compiled together.
  auto c = Rego("package main\nimport rego.v1\nimport rego.v1\nv := 3\n", "endpoint", {*lib});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto q = RegoQuery(base::Context::Background(), *c, "x := data.main.endpoint.v");
  ASSERT_TRUE(q.has_value());
  auto r = (*q)->Eval(rego::Value());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  // Evaluating with an empty input gives one result whose x binding is the library rule's value.
  EXPECT_EQ(*(*r)[0].Binding("x"), rego::Value::Int(3));
}

TEST(CompileTest, RefusedBuiltinsInAnyModule) {
  // The refused call is in the library, not the policy, and it still fails the compile.
  auto lib = ParseBaseLib("package main.endpoint\nr := net.lookup_ip_addr(\"example.com\")\n");
  ASSERT_TRUE(lib.has_value());
  auto c = Rego("package main\n", "endpoint", {*lib});
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find("net.lookup_ip_addr"), std::string::npos);
}

TEST(CompileTest, QueryErrorsAreTheEvaluatorsOwn) {
  auto c = Rego("package main\n", "endpoint", {});
  ASSERT_TRUE(c.has_value());
  auto q = RegoQuery(base::Context::Background(), *c, "x := ");
  ASSERT_FALSE(q.has_value());
  // The prefix is the evaluator's own; RegoQuery adds no wrapping text.
  EXPECT_TRUE(q.error().Message().starts_with("query:1: rego_parse_error:")) << q.error().Message();
  auto ep = RegoQueryEndpoint(base::Context::Background(), *c);
  EXPECT_TRUE(ep.has_value());
}

}  // namespace
}  // namespace corvane::pellib::compile
