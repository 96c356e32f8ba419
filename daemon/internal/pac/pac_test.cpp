/*
 * Tests the PAC script builder: the text of exit lists, the exact script, the escaping of host
 * patterns and stopping at a write error. When Node and pac-resolver are installed, it also checks
 * what an independent PAC engine returns for hosts under a built script. Evaluate writes the
 * script to a temporary file, runs the evaluator on it and parses one result per host.
 */
#include "daemon/internal/pac/pac.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "daemon/internal/policy/testing_process.h"

namespace corvane::daemon::pac {
namespace {

using namespace std::chrono_literals;

// Collects each piece passed to the write function into one string. This write never fails, so
// Build must succeed.
std::string BuildText(const std::vector<Match>& first, const std::vector<Match>& second, const Exits& fallback) {
  std::string out;
  auto st = Build([&](std::string_view s) -> base::Status { out += s; return base::Ok(); }, first, second, fallback);
  EXPECT_TRUE(st);
  return out;
}

const Exits kDirect{{"DIRECT", ""}};

TEST(PacTest, ExitsText) {
  EXPECT_EQ(ToString({}), "");
  EXPECT_EQ(ToString(kDirect), "DIRECT");
  // With an empty proxy, Trim drops the trailing space of "PROXY ", leaving "PROXY".
  EXPECT_EQ(ToString({{"PROXY", ""}}), "PROXY");
  EXPECT_EQ(ToString({{"PROXY 127.0.0.1", ""}}), "PROXY 127.0.0.1");
  EXPECT_EQ(ToString({{"PROXY", "127.0.0.1:8081"}, {"DIRECT", ""}}), "PROXY 127.0.0.1:8081; DIRECT");
}

TEST(PacTest, ExactScript) {
  // Even with no rules, the empty line before the fallback return stays.
  EXPECT_EQ(BuildText({}, {}, kDirect), "function FindProxyForURL(url, host) { \n\n\treturn \"DIRECT\";\n}");
  EXPECT_EQ(BuildText({{"*.skip.io", kDirect}}, {{"*.ai.io", {{"PROXY", "127.0.0.1:8081"}, {"DIRECT", ""}}}},
                      {{"PROXY 127.0.0.1", ""}}),
            "function FindProxyForURL(url, host) { \n"
            "\tif (shExpMatch(host, \"*.skip.io\")) { return \"DIRECT\"; }\n"
            "\tif (shExpMatch(host, \"*.ai.io\")) { return \"PROXY 127.0.0.1:8081; DIRECT\"; }\n"
            "\n\treturn \"PROXY 127.0.0.1\";\n}");
}

TEST(PacTest, Escaping) {
  struct Case {
    std::string host;
    std::string written;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\u000Ab"},
      {"a\rb\tc", "a\\u000Db\\u0009c"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"a\x7f", "a\\u007F"},
      {"a\u2028b\u2029", "a\\u2028b\\u2029"},
      {"a\u0085b", "a\\u0085b"},
      {"b\u00fccher.de", "b\u00fccher.de"},  // other characters as they are
  };
  for (const auto& c : cases) {
    auto text = BuildText({}, {{c.host, kDirect}}, kDirect);
    EXPECT_NE(text.find("shExpMatch(host, \"" + c.written + "\")"), std::string::npos) << text;
  }
}

TEST(PacTest, WriteErrorStops) {
  int calls = 0;
  // Build writes the header first and then one piece per rule, so the second call is rule "a". Its
  // error comes back unchanged and no later write happens, which leaves calls at 2.
  auto st = Build(
      [&](std::string_view) -> base::Status {
        if (++calls == 2) return base::Fail("disk full");
        return base::Ok();
      },
      {{"a", kDirect}, {"b", kDirect}}, {{"c", kDirect}}, kDirect);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(calls, 2);
}

// Resolves hosts with an independent PAC engine (pac-resolver in Node).
std::map<std::string, std::string> Evaluate(const std::string& script, const std::vector<std::string>& hosts) {
  // Without CORVANE_SOURCE_DIR, the evaluator is looked for under the current directory.
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "daemon/internal/pac/testdata/pac-eval";
  // The process id in the name keeps parallel test processes from sharing one file.
  auto file = std::filesystem::temp_directory_path() / ("corvane-pac-" + std::to_string(::getpid()) + ".pac");
  std::ofstream(file, std::ios::binary) << script;
  std::vector<std::string> argv{"node", (dir / "eval.js").string(), file.string()};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  policy::testing::Process node(argv);
  // Output is read before the wait, with limits of 30 s and 10 s. A non-zero exit fails the test
  // and prints the script.
  std::string out = node.ReadAll(30s);
  EXPECT_EQ(node.Wait(10s), 0) << "node failed on:\n" << script;
  std::filesystem::remove(file);
  std::map<std::string, std::string> answers;
  std::size_t pos = 0;
  // Each line is "host<TAB>result", and a line without a tab is skipped. A final line without a
  // newline is still parsed, because substr with npos takes the rest.
  while (pos < out.size()) {
    auto eol = out.find('\n', pos);
    auto line = out.substr(pos, eol - pos);
    auto tab = line.find('\t');
    if (tab != std::string::npos) answers[line.substr(0, tab)] = line.substr(tab + 1);
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return answers;
}

class PacNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("CORVANE_SOURCE_DIR");
    // These tests are skipped, not failed, when node or the installed pac-resolver module is
    // missing.
    if (!policy::testing::HaveProgram("node")) GTEST_SKIP() << "node is not installed";
    if (!src || !std::filesystem::exists(std::filesystem::path(src) /
                                         "daemon/internal/pac/testdata/pac-eval/node_modules/pac-resolver")) {
      GTEST_SKIP() << "PAC evaluator modules missing: run `npm ci` in daemon/internal/pac/testdata/pac-eval";
    }
  }
};

TEST_F(PacNodeTest, ManagedExcludedAndOtherHosts) {
  const Exits proxy{{"PROXY", "127.0.0.1:8081"}, {"DIRECT", ""}};
  // static.ai.io is in both lists. Its DIRECT rule from the first list comes earlier in the script
  // and returns before the second list's proxy rule.
  auto script = BuildText({{"static.ai.io", kDirect}, {"*.corp.local", kDirect}},
                          {{"*.ai.io", proxy}, {"chat.example.com", proxy}, {"static.ai.io", proxy}}, kDirect);
  auto got = Evaluate(script, {"chat.ai.io", "static.ai.io", "chat.example.com", "x.corp.local", "example.org"});
  EXPECT_EQ(got["chat.ai.io"], "PROXY 127.0.0.1:8081; DIRECT");
  EXPECT_EQ(got["chat.example.com"], "PROXY 127.0.0.1:8081; DIRECT");
  EXPECT_EQ(got["static.ai.io"], "DIRECT") << "the first list wins";
  EXPECT_EQ(got["x.corp.local"], "DIRECT");
  EXPECT_EQ(got["example.org"], "DIRECT");
}

TEST_F(PacNodeTest, AllowListModeDefaultsToLocalProxy) {
  // With the local proxy as the fallback, only listed hosts go direct.
  auto script = BuildText({}, {{"login.example.com", kDirect}}, {{"PROXY 127.0.0.1", ""}});
  auto got = Evaluate(script, {"login.example.com", "other.example.com"});
  EXPECT_EQ(got["login.example.com"], "DIRECT");
  EXPECT_EQ(got["other.example.com"], "PROXY 127.0.0.1");
}

TEST_F(PacNodeTest, OddPatternsDoNotBreakTheScript) {
  const Exits proxy{{"PROXY", "127.0.0.1:8081"}};
  // Each of these, written raw, would end its string literal or the line early.
  auto script = BuildText({}, {{"bad\"host", proxy}, {"line\nbreak", proxy}, {"sep\u2028x", proxy},
                               {"para\u2029x", proxy}, {"back\\", proxy}, {"*.ai.io", proxy}}, kDirect);
  auto got = Evaluate(script, {"chat.ai.io", "example.org", "bad\"host"});
  EXPECT_EQ(got["chat.ai.io"], "PROXY 127.0.0.1:8081");
  EXPECT_EQ(got["example.org"], "DIRECT");
  EXPECT_EQ(got["bad\"host"], "PROXY 127.0.0.1:8081");
}

}  // namespace
}  // namespace corvane::daemon::pac
