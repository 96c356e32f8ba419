/*
 * Each test drives a Decider built by the fixture, which injects a fake clock and counts
 * compilations so cache reuse and expiry can be checked. Cases cover how the action is chosen from
 * exceptions and detections, sorting of the outputs, the base library's host, command and process
 * helpers, the exact text of build, shape and reference errors, conversion of policy references,
 * and the ten-hour cache keyed by policy and library text. Further cases cover concurrent callers,
 * evaluation inside a small-stack task, the hash key used by the policy library, and the JSON form
 * of inputs and decisions.
 */
#include "internal/policy/decider.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"
#include "pellib/policy/policy.h"

namespace corvane::policy {
namespace {

using pellib::policy::kEndpointBaseLibrary;

class DeciderTest : public ::testing::Test {
 protected:
  // The options are the fake clock and a counter bumped after each compilation. clock_ and
  // compiles_ are declared before decider_, so they exist when the decider is built and are
  // destroyed after it.
  DeciderTest() : decider_(NewDecider({&clock_, [this] { ++compiles_; }})) {}

  base::Status Run(std::string_view policy, EndpointDecision* out, const EndpointInput& in = {},
                   std::string_view lib = kEndpointBaseLibrary) {
    return decider_->Endpoint(base::Context::Background(), policy, lib, in, out);
  }

  // The error text of a call that must fail.
  std::string Error(std::string_view policy, const EndpointInput& in = {}, std::string_view lib = kEndpointBaseLibrary) {
    // Returns an empty string when the call succeeds, so a comparison with the expected text fails
    // as well as the EXPECT_FALSE.
    EndpointDecision d;
    auto st = Run(policy, &d, in, lib);
    EXPECT_FALSE(st.has_value());
    return st.has_value() ? "" : st.error().Message();
  }

  base::FakeClock clock_;
  std::atomic<int> compiles_{0};
  std::unique_ptr<Decider> decider_;
};

// Domains are sorted but keep the duplicate "b.example". process_names is a set rule, so each name
// appears once.
TEST_F(DeciderTest, AllowsWithSortedDomainsWhenNothingMatches) {
  EndpointDecision d;
  ASSERT_TRUE(Run(R"(package main
domains := ["b.example", "a.example", "b.example"]
process_names contains "zed"
process_names contains "app"
)",
                  &d));
  EXPECT_EQ(d.Action, kActionAllow);
  EXPECT_TRUE(d.Messages.empty());
  EXPECT_EQ(d.Domains, (std::vector<std::string>{"a.example", "b.example", "b.example"}));
  EXPECT_EQ(d.ProcessNames, (std::vector<std::string>{"app", "zed"}));
  EXPECT_TRUE(d.Policies.empty());
}

// Exceptions win: when both lists are set, the action is deny and only the exception messages are
// kept. The same d is reused across the three runs, so Messages is replaced on each call rather
// than appended to.
TEST_F(DeciderTest, ExceptionsDenyAndDetectionsReport) {
  EndpointDecision d;
  ASSERT_TRUE(Run("package main\nexceptions := [\"b\", \"a\"]\n", &d));
  EXPECT_EQ(d.Action, kActionDeny);
  EXPECT_EQ(d.Messages, (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(Run("package main\nexceptions := [\"x\"]\ndetections := [\"y\"]\n", &d));
  EXPECT_EQ(d.Action, kActionDeny);
  EXPECT_EQ(d.Messages, (std::vector<std::string>{"x"}));

  ASSERT_TRUE(Run("package main\ndetections := [\"y\", \"c\"]\n", &d));
  EXPECT_EQ(d.Action, kActionReport);
  EXPECT_EQ(d.Messages, (std::vector<std::string>{"c", "y"}));
}

TEST_F(DeciderTest, HostTestsOfTheBaseLibrary) {
  const char* policy = R"(package main
import rego.v1
exceptions contains msg if {
  data.main.endpoint.contains_host(["blocked.example"])
  msg := sprintf("%s is blocked", [input.host])
}
detections contains "exact" if data.main.endpoint.is_host(["watch.example"])
detections contains "tool" if data.main.endpoint.contains_command(["curl"])
detections contains "proc" if data.main.endpoint.is_process_name(["python3"])
)";
  EndpointDecision d;
  // contains_host also matches a subdomain, here api.blocked.example.
  ASSERT_TRUE(Run(policy, &d, {"", "api.blocked.example", ""}));
  EXPECT_EQ(d.Action, kActionDeny);
  EXPECT_EQ(d.Messages, (std::vector<std::string>{"api.blocked.example is blocked"}));
  ASSERT_TRUE(Run(policy, &d, {"", "watch.example", ""}));
  EXPECT_EQ(d.Action, kActionReport);
  EXPECT_EQ(d.Messages, (std::vector<std::string>{"exact"}));
  // There is no "exact" here because is_host needs the whole host, and sub.watch.example is not
  // watch.example. The messages come out sorted.
  ASSERT_TRUE(Run(policy, &d, {"curl -s x", "sub.watch.example", "python3"}));
  EXPECT_EQ(d.Messages, (std::vector<std::string>{"proc", "tool"}));
  ASSERT_TRUE(Run(policy, &d, {"", "other.example", ""}));
  EXPECT_EQ(d.Action, kActionAllow);
  // The four inputs share one policy and library, so only the first call compiles.
  EXPECT_EQ(compiles_, 1);
}

TEST_F(DeciderTest, BuildErrors) {
  // An empty library is refused before any compilation. Failed builds never reach on_compile, so
  // the counter is still 0 at the end.
  EXPECT_EQ(Error("package main\n", {}, ""), "no base rego library to compile the policy against");
  EXPECT_EQ(compiles_, 0);
  EXPECT_TRUE(Error("package main\nx := http.send({})\n").starts_with("unable compile rego module: "));
  EXPECT_TRUE(Error("package main\nx := opa.runtime()\n").starts_with("unable compile rego module: "));
  EXPECT_TRUE(Error("package main\nx := [\n").starts_with("unable to parse rego module: "));
  EXPECT_TRUE(Error("package main\n", {}, "package lib\np {").starts_with("unable to parse rego base library: "));
  // Failures are not cached: the same bad policy fails again the same way.
  EXPECT_TRUE(Error("package main\nx := http.send({})\n").starts_with("unable compile rego module: "));
  EXPECT_EQ(compiles_, 0);
}

TEST_F(DeciderTest, ImportRegoV1IsRemoved) {
  EndpointDecision d;
  EXPECT_TRUE(Run("package main\nimport rego.v1\ndomains := [\"x\"]\n", &d));
  EXPECT_EQ(d.Domains, std::vector<std::string>{"x"});
}

// These messages are compared word for word, so their type names must stay unchanged. An
// exceptions item is reported under decision.reasons, which shows that the base library builds the
// reasons from exceptions.
TEST_F(DeciderTest, ResultShapeErrors) {
  EXPECT_EQ(Error("package main\ndomains := [\"a\", 1]\n"),
            "invalid endpoint.domains: item must be a string but got json.Number");
  EXPECT_EQ(Error("package main\ndomains := \"a\"\n"), "invalid endpoint.domains: must be a []any but got string");
  EXPECT_EQ(Error("package main\nprocess_names := [true]\n"),
            "invalid endpoint.process_names: item must be a string but got bool");
  EXPECT_EQ(Error("package main\nexceptions := [1]\n"),
            "invalid endpoint.decision.reasons[0]: must be a string, but got json.Number");
  EXPECT_EQ(Error("package main\npolicies := {\"a\": 1}\n"),
            "invalid endpoint.policies: must be a []any but got map[string]any");
  // A base library without defaults leaves the query without a solution.
  EXPECT_EQ(Error("package main\n", {}, "package main.endpoint\ndomains := data.main.domains\n"),
            "invalid rego endpoint results: results length must be exactly 1, got 0");
  // The library below defines every field but gives decision a number instead of an object.
  EXPECT_EQ(Error("package main\n", {},
                  "package main.endpoint\ndomains := []\nprocess_names := []\npolicies := []\ndecision := 5\n"),
            "invalid endpoint.decision: must be a map[string]any but got json.Number");
  EXPECT_EQ(Error("package main\n", {},
                  "package main.endpoint\ndomains := []\nprocess_names := []\npolicies := []\ndecision := {\"action\": 1}\n"),
            "invalid endpoint.decision.action: must be a string but got json.Number");
}

// Two complete definitions with different values parse and compile, and fail only during
// evaluation.
TEST_F(DeciderTest, EvaluationConflictIsAnEvalError) {
  EXPECT_TRUE(Error("package main\ndomains := [\"a\"] if true\ndomains := [\"b\"] if true\n")
                  .starts_with("unable to eval rego endpoint policy: "));
}

TEST_F(DeciderTest, PolicyTextNeverEndsTheCaller) {
  // Formatting with an absurd width, ranges at the int64 limit and an unknown time zone are
  // results or undefined, never a failure that leaves the evaluator.
  EndpointDecision d;
  ASSERT_TRUE(Run(R"(package main
exceptions contains sprintf("%9999999999d", [1])
exceptions contains "range" if count(numbers.range(9223372036854775806, 9223372036854775807)) == 2
detections contains "tz" if time.clock([0, "No/Such_Zone"])
)",
                  &d));
  EXPECT_EQ(d.Action, kActionDeny);
  // The huge width gives the literal text shown, and the range at the int64 limit has two
  // elements. The unknown zone leaves "tz" undefined, and exceptions outrank it in any case.
  EXPECT_EQ(d.Messages, (std::vector<std::string>{"%!(NOVERB)%!(EXTRA int=1)", "range"}));
}

// Actions are matched case-sensitively, so "Deny" is unknown. As the header states, the error
// still comes with Action "allow" and the Domains that were read.
TEST_F(DeciderTest, UnknownActionGivesAllowWithError) {
  EndpointDecision d;
  auto st = Run("package main\n", &d, {},
                "package main.endpoint\ndomains := [\"z\"]\nprocess_names := []\npolicies := []\n"
                "decision := {\"action\": \"Deny\", \"reasons\": [\"r\"]}\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid policy return 'domains := data.main.endpoint.domains'");
  EXPECT_EQ(d.Action, kActionAllow);
  EXPECT_EQ(d.Domains, std::vector<std::string>{"z"});
}

TEST_F(DeciderTest, PolicyReferences) {
  EndpointDecision d;
  ASSERT_TRUE(Run(R"(package main
policies := [
  {"identity": "idt", "id": "1", "ns": "/orgs/a", "name": "p1", "teams": ["t1", 5, "t2"], "port": 443},
  {"identity": "idt", "id": "2", "ns": "/orgs/a", "name": "p2", "component": "app", "port": 8080,
   "polid": "ap", "poltype": "egress"},
]
)",
                  &d));
  ASSERT_EQ(d.Policies.size(), 2u);
  const auto& a = d.Policies[0];
  EXPECT_EQ(a.PolicyIdentity, "idt");
  EXPECT_EQ(a.PolicyID, "1");
  EXPECT_EQ(a.PolicyNamespace, "/orgs/a");
  EXPECT_EQ(a.PolicyName, "p1");
  // The number 5 is dropped from teams. The name is component:port, so a missing component gives
  // ":443".
  EXPECT_EQ(a.MatchingTeams, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(a.AppPolicyName, ":443");
  // Without a version field, ModelVersion stays 0.
  EXPECT_EQ(a.ModelVersion, 0);
  const auto& b = d.Policies[1];
  EXPECT_EQ(b.AppPolicyName, "app:8080");
  EXPECT_EQ(b.AppPolicyID, "ap");
  EXPECT_EQ(b.AppPolicyType, "egress");
}

TEST_F(DeciderTest, PolicyReferenceErrors) {
  struct Case {
    const char* item;
    const char* want;
  };
  const Case cases[] = {
      {R"("x")", "invalid policies[0]: item must be map[string]any but got string"},
      {R"({"id": "1", "ns": "n", "name": "p"})", "invalid policies[0]: item.identity must be string but got <nil>"},
      {R"({"identity": "", "id": "1", "ns": "n", "name": "p"})", "invalid policies[0]: item.identity must not be empty"},
      {R"({"identity": "i", "id": 1, "ns": "n", "name": "p"})", "invalid policies[0]: item.id must be string but got json.Number"},
      {R"({"identity": "i", "id": "1", "ns": "", "name": "p"})", "invalid policies[0]: item.ns must not be empty"},
      {R"({"identity": "i", "id": "1", "ns": "n"})", "invalid policies[0]: item.name must be string but got <nil>"},
      {R"({"identity": "i", "id": "1", "ns": "n", "name": "p", "component": ""})",
       "invalid policies[0]: item.component must not be empty"},
      {R"({"identity": "i", "id": "1", "ns": "n", "name": "p", "component": 3})",
       "invalid policies[0]: item.component must be string but got json.Number"},
      {R"({"identity": "i", "id": "1", "ns": "n", "name": "p", "port": "443"})",
       "invalid policies[0]: item.port must be int but got string"},
      {R"({"identity": "i", "id": "1", "ns": "n", "name": "p", "polid": ""})",
       "invalid policies[0]: item.polid must not be empty"},
      {R"({"identity": "i", "id": "1", "ns": "n", "name": "p", "poltype": "Ingress"})",
       "invalid policies[0]: item.poltype must be either 'ingress' or 'egress', got 'Ingress'"},
      {R"({"identity": "i", "id": "1", "ns": "n", "name": "p", "poltype": false})",
       "invalid policies[0]: item.poltype must be string but got bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // Each message carries the conversion prefix followed by the item's own text.
    EXPECT_EQ(Error(fmt::format("package main\npolicies := [{}]\n", c.item)),
              std::string("unable to convert endpoint.policies to Ref: ") + c.want);
  }
}

// A reference that converts before a failing one stays in refs, so refs holds item 0 alone.
TEST_F(DeciderTest, ToPolicyRefKeepsConvertedReferences) {
  auto items = rego::ValueFromJson(R"([{"identity": "i", "id": "1", "ns": "n", "name": "p"}, {"identity": "i"}])");
  ASSERT_TRUE(items.has_value());
  std::vector<backend::PolicyRef> refs;
  auto st = pellib::policy::ToPolicyRef(items->Elements(), refs);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid policies[1]: item.id must be string but got <nil>");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].PolicyID, "1");
}

// Entries are keyed by the policy text and the base library text together, and a changed input
// alone never compiles again.
TEST_F(DeciderTest, CompilesOncePerPairUntilExpiry) {
  EndpointDecision d;
  const char* policy = "package main\ndomains := [\"a\"]\n";
  ASSERT_TRUE(Run(policy, &d));
  ASSERT_TRUE(Run(policy, &d, {"", "h", ""}));
  EXPECT_EQ(compiles_, 1);
  // Another base library text is another pair.
  std::string lib2 = std::string(kEndpointBaseLibrary) + "\n# second\n";
  ASSERT_TRUE(Run(policy, &d, {}, lib2));
  EXPECT_EQ(compiles_, 2);
  // Every use stores the entry again and renews its 10 hours.
  clock_.Advance(std::chrono::hours(9));
  ASSERT_TRUE(Run(policy, &d));
  clock_.Advance(std::chrono::hours(9));
  ASSERT_TRUE(Run(policy, &d));
  EXPECT_EQ(compiles_, 2);
  // Uses at 0, 9 and 18 hours move the expiry to 28 hours. Ten more hours reach exactly 28, so the
  // entry has expired and a third compilation happens.
  clock_.Advance(std::chrono::hours(10));
  ASSERT_TRUE(Run(policy, &d));
  EXPECT_EQ(compiles_, 3);
}

// Eight threads make 50 calls each on one decider. (i+t)%2 makes each thread alternate between the
// bad and good hosts, and a miss is counted rather than asserted, so no gtest assertion runs off
// the main thread.
TEST_F(DeciderTest, ConcurrentEndpointCalls) {
  const char* policy = R"(package main
domains := ["a"]
exceptions contains "no" if data.main.endpoint.is_host(["bad"])
)";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EndpointDecision d;
        bool bad = (i + t) % 2 == 0;
        auto st = Run(policy, &d, {"", bad ? "bad" : "good", ""});
        if (!st || d.Action != (bad ? kActionDeny : kActionAllow)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DeciderTest, DecidesOnASmallTaskStack) {
  std::string policy = "package main\nimport rego.v1\n";
  for (int i = 0; i < 200; ++i) {
    // The 200 rules are built from the template: rule i denies any host containing
    // blockedi.example and gives the message "bi".
    policy += fmt::format("exceptions contains \"b{0}\" if data.main.endpoint.contains_host([\"blocked{0}.example\"])\n", i);
  }
  EndpointDecision d;
  base::Status st = base::Ok();
  {
    // The call runs inside a task with base::kSmallStack, and st is read only after the block that
    // holds the task has ended.
    auto task = base::Task::Start([&] { st = Run(policy, &d, {"", "x.blocked7.example", ""}); }, base::kSmallStack);
  }
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Only rule 7 matches x.blocked7.example.
  EXPECT_EQ(d.Messages, std::vector<std::string>{"b7"});
}

TEST(HashKeyTest, MatchesMurmur3Vectors) {
  // Values from an independent implementation of MurmurHash3 x64-128, seed 0.
  EXPECT_EQ(pellib::policy::HashKey("hello"), "-3758069500696749310");
  // The explicit length of 19 (12 + 1 + 6) keeps the embedded NUL byte, which a plain C string
  // would cut off.
  EXPECT_EQ(pellib::policy::HashKey(std::string("endpoint-lib\0policy", 19)), "6233986706738115009");
  EXPECT_EQ(pellib::policy::HashKey("The quick brown fox jumps over the lazy dog"), "-2068352364225029268");
}

TEST(DecisionJsonTest, WritesRecordKeys) {
  EndpointDecision d;
  d.Domains = {"a"};
  d.Action = kActionDeny;
  d.Messages = {"m"};
  // Keys come in a fixed order. Unset vectors are written as [], and the decision uses
  // processNames while the input uses snake_case keys.
  EXPECT_EQ(ToJson(d), R"({"domains":["a"],"processNames":[],"action":"deny","messages":["m"],"policies":[]})");
  EXPECT_EQ(ToJson(EndpointInput{"c", "h", "p"}), R"({"command_line":"c","host":"h","process_name":"p"})");
}

}  // namespace
}  // namespace corvane::policy
