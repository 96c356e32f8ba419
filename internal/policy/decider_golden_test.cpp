// Decisions recorded for a set of policies and inputs: every change to the evaluator must keep
// them. Set CORVANE_RECORD_DECISIONS=1 to write the file anew (only after checking a difference
// is a fix).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/policy/bench_policy.h"
#include "internal/policy/decider.h"
#include "pellib/policy/policy.h"

namespace corvane::policy {
namespace {

// CORVANE_SOURCE_DIR lets the test run from a build folder. Without it, the path is relative to
// the working directory.
std::filesystem::path Dir() {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "internal" / "policy" / "testdata" / "decisions";
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  // If the file cannot be opened, nothing is copied and the result is an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<EndpointInput> Inputs() {
  // Lines are compared by position, so inputs added in the middle shift every later line; after a
  // change, the file must be recorded again.
  std::vector<EndpointInput> in = {
      {"", "", ""},
      {"", "svc3.example", ""},
      {"", "x.blocked42.example", ""},
      {"", "evil99.example", ""},
      {"", "watch77.example", ""},
      {"", "watch7.example.org", ""},
      {"", "chat.example", "curl"},
      {"", "cdn.chat-cdn.example", "python3"},
      {"", "img2.example", ""},
      {"", "api.code.example", ""},
      {"tool --token abc", "other.example", "tool"},
      {"", "10.1.2.3", ""},
      {"", "a.watch.example", ""},
      {"", "Mixed.Example", ""},
      {"", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", ""},
      {"", "sev3.example", ""},
      {"", "sev3.conflict.example", ""},
      {"report-none", "", ""},
      {"", "", "ingress"},
      {"", "", "bogus"},
      {"", "blocked1.example", "nc"},
  };
  return in;
}

// One line per policy and input: the policy file, the input and the decision or the error.
std::string Record(const std::string& name, const EndpointInput& in, Decider& d, const std::string& policy) {
  EndpointDecision out;
  auto st = d.Endpoint(base::Context::Background(), policy, pellib::policy::kEndpointBaseLibrary, in, &out);
  std::string line = name + " " + ToJson(in) + " => ";
  // Errors are recorded as their message text, so changing an error's wording also fails the test.
  if (!st) return line + "error: " + st.error().Message();
  return line + ToJson(out);
}

std::vector<std::string> AllLines() {
  // The 200-rule policy comes first, then the .rego files sorted by path, because
  // directory_iterator gives no fixed order.
  std::vector<std::pair<std::string, std::string>> policies = {{"policy200", testing::Policy200()}};
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    if (e.path().extension() == ".rego") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) policies.emplace_back(f.filename().string(), ReadFile(f));
  // One decider serves every policy, so each policy compiles once and is reused for all of its
  // inputs.
  auto decider = NewDecider();
  std::vector<std::string> lines;
  for (const auto& [name, text] : policies) {
    // This gives one line per policy and input; with two .rego files that is 3 × 21 = 63 lines.
    for (const auto& in : Inputs()) lines.push_back(Record(name, in, *decider, text));
  }
  return lines;
}

TEST(RecordedDecisionsTest, DecisionsAreUnchanged) {
  auto lines = AllLines();
  auto path = Dir() / "decisions.txt";
  // Only the variable's presence is tested, so even "0" turns recording on.
  if (std::getenv("CORVANE_RECORD_DECISIONS")) {
    std::ofstream out(path);
    for (const auto& l : lines) out << l << "\n";
    GTEST_SKIP() << "recorded " << lines.size() << " decisions to " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::vector<std::string> want;
  for (std::string l; std::getline(in, l);) want.push_back(l);
  // A count mismatch stops the test here, and equal counts then report each differing line on its
  // own.
  ASSERT_EQ(want.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], want[i]);
}

}  // namespace
}  // namespace corvane::policy
