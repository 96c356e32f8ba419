/*
 * Tests the readers in four ways: against Node libraries that read the same testdata files
 * independently, by exact BlankComments outputs, by input that must be refused, and by the nesting
 * and alias-expansion limits and UTF-8 repair. The peer comparison runs the Node converter once
 * for all files and skips itself when node or the peer packages are absent.
 */
#include "internal/scanner/formats/formats.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"

namespace corvane::scanner::formats {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// CORVANE_SOURCE_DIR lets the tests find testdata when run outside the source tree; otherwise
// paths are relative to the working directory.
fs::path Source() {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  return src ? fs::path(src) : fs::path(".");
}

// Binary mode passes the file's bytes unchanged to the readers.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The extension picks the reader; any other extension, .json included, goes through ParseJSONC.
base::Result<json> Parse(const fs::path& p) {
  std::string ext = p.extension().string();
  std::string text = Slurp(p);
  if (ext == ".yaml") return ParseYAML(text);
  if (ext == ".toml") return ParseTOML(text);
  return ParseJSONC(text);
}

// Each file as the independent readers (jsonc-parser, js-yaml, @iarna/toml) see it.
std::map<std::string, std::string> PeerRead(const std::vector<fs::path>& files) {
  // The converter prints one "path<TAB>json" line per file; keys are the paths exactly as passed,
  // so the lookup by f.string() in the test matches, and lines without a tab are dropped.
  std::vector<std::string> argv{"node", (Source() / "internal/scanner/testdata/format-peers/convert.js").string()};
  for (const auto& f : files) argv.push_back(f.string());
  auto r = base::RunProcess(base::Context::Background(), {.argv = argv});
  EXPECT_TRUE(r && r->Success()) << (r ? r->err : r.error().Message());
  std::map<std::string, std::string> out;
  // When the process fails, the empty map makes the later contains assertion fail for the first
  // file.
  if (!r) return out;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

TEST(PeerTest, SameDocumentsAsIndependentReaders) {
  fs::path peers = Source() / "internal/scanner/testdata/format-peers/node_modules";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(peers / "jsonc-parser") || !fs::exists(peers / "js-yaml") || !fs::exists(peers / "@iarna/toml")) {
    GTEST_SKIP() << "format peers missing: run scripts/install-deps.sh";
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(Source() / "internal/scanner/testdata/formats")) files.push_back(e.path());
  // Sorting gives the same order of files, and so of failures, on every run.
  std::sort(files.begin(), files.end());
  // This guards against the testdata directory being emptied or moved, which would let the test
  // pass without checking anything.
  ASSERT_GE(files.size(), 5u);
  auto peer = PeerRead(files);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto ours = Parse(f);
    ASSERT_TRUE(ours) << ours.error().Message();
    ASSERT_TRUE(peer.contains(f.string()));
    const std::string& theirs = peer[f.string()];
    // The converter reports its own failures as lines starting with ERROR.
    ASSERT_FALSE(theirs.starts_with("ERROR")) << theirs;
    json want = json::parse(theirs);
    const json& got = *ours;
    EXPECT_EQ(got, want) << "ours:   " << got.dump() << "\ntheirs: " << want.dump();
  }
}

TEST(JSONCTest, BlanksKeepPositionsAndStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"{\"a\":1,}", "{\"a\":1 }"},
      {"[1,2,\n]", "[1,2 \n]"},
      {"{\"u\":\"http://x\"}//c\n", "{\"u\":\"http://x\"}   \n"},
      {"/*a\nb*/[]", "   \n   []"},
      {"[\"\\\"//\",]", "[\"\\\"//\" ]"},
      {"[1,/*x*/]", "[1      ]"},
      {"/* never closed", "               "},
      {",", ","},
  };
  for (const auto& c : cases) EXPECT_EQ(BlankComments(c.in), c.want) << c.in;
}

TEST(JSONCTest, RefusesWhatIsNotJSON) {
  // This covers the empty string, unbalanced brackets, a missing colon or comma, single quotes and
  // a lone invalid byte.
  for (std::string bad : {"", "{", "{\"a\" 1}", "[1 2]", "{\"a\":1}}", "{'a':1}", "\xff"}) {
    EXPECT_FALSE(ParseJSONC(bad)) << bad;
  }
}

TEST(LimitsTest, DeepNestingAndExpandingAliasesAreRefused) {
  // 100,000 levels are refused by the pre-parse depth check with its own message, while 200
  // levels, being under kMaxDepth, parse.
  std::string deep(100000, '[');
  auto j = ParseJSONC(deep + std::string(100000, ']'));
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().Message().find("nests deeper"), std::string::npos);
  EXPECT_TRUE(ParseJSONC(std::string(200, '[') + std::string(200, ']')));

  // Nine levels of ten aliases each: a billion values from a few hundred bytes.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each of b to j lists ten aliases of the letter before it, so j alone expands to 10^9 values;
  // the converter stops once it passes 100,000.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  auto y = ParseYAML(laughs);
  ASSERT_FALSE(y);
  EXPECT_NE(y.error().Message().find("more than"), std::string::npos) << y.error().Message();

  // 300 nested arrays exceed the 256 levels allowed.
  std::string toml_deep = "a = " + std::string(300, '[') + std::string(300, ']');
  EXPECT_FALSE(ParseTOML(toml_deep));
}

TEST(UTF8Test, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                        // cut short
      {"\xC0\xAF", r + r},                // overlong
      {"\xED\xA0\x80", r + r + r},        // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;
    // nlohmann's dump throws on invalid UTF-8 by default, so this checks that the repaired text is
    // accepted.
    EXPECT_NO_THROW((void)json(ValidUTF8(c.in)).dump());
  }
}

}  // namespace
}  // namespace corvane::scanner::formats
