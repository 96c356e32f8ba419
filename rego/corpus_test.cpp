// Runs the golden corpus in rego/testdata/*.corpus: small modules, an optional input, a query,
// and either the expected solutions or a piece of the expected error.
//
//   === name
//   --- module [v0|v0f]     (any number; v0 parses version 0, v0f with all future keywords)
//   --- input               (JSON; undefined when absent)
//   --- query
//   --- want                (a Rego term: the array of solutions, each an object of bindings)
//   --- error               (text the error must contain)
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rego/compiler.h"
#include "rego/parser.h"

namespace corvane::rego {
namespace {

struct Case {
  std::string file;
  std::string name;
  std::vector<std::pair<std::string, std::string>> modules;  // mode, text
  std::string input;
  std::string query;
  std::string want;
  std::string error;
  bool has_want = false;
};

// Reads every .corpus file under $CORVANE_SOURCE_DIR/rego/testdata (the working directory when the
// variable is unset) in sorted name order, so cases run in a stable order. Lines before the first
// "=== " header are skipped, and a section collects lines until the next "--- " or "=== " line.
std::vector<Case> LoadCorpus() {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "rego" / "testdata";
  std::vector<Case> out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".corpus") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    std::string* section = nullptr;
    while (std::getline(in, line)) {
      if (line.rfind("=== ", 0) == 0) {
        // A new case has no open section, so lines between its header and its first "--- " line
        // are dropped.
        out.push_back(Case{path.filename().string(), line.substr(4), {}, {}, {}, {}, {}, false});
        section = nullptr;
        continue;
      }
      if (out.empty()) continue;
      Case& c = out.back();
      if (line.rfind("--- ", 0) == 0) {
        std::string kind = line.substr(4);
        if (kind.rfind("module", 0) == 0) {
          // "module " is seven characters, so "module v0f" yields mode "v0f"; a bare "module"
          // yields an empty mode, which RunCase parses with default options.
          std::string mode = kind.size() > 7 ? kind.substr(7) : "";
          c.modules.emplace_back(mode, "");
          section = &c.modules.back().second;
        } else if (kind == "input") {
          section = &c.input;
        } else if (kind == "query") {
          section = &c.query;
        } else if (kind == "want") {
          section = &c.want;
          c.has_want = true;
        } else if (kind == "error") {
          section = &c.error;
        } else {
          ADD_FAILURE() << path << ": unknown section " << kind;
        }
        continue;
      }
      // Every line keeps a trailing newline, so a section that holds only blank lines is not empty
      // text; callers Trim before testing for emptiness.
      if (section) *section += line + "\n";
    }
  }
  return out;
}

// The unsigned char cast keeps isspace defined for bytes above 127.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

// Runs the case; returns the solutions or the first error.
base::Result<Value> RunCase(const Case& c) {
  std::vector<std::pair<std::string, std::shared_ptr<const Module>>> mods;
  int i = 0;
  for (const auto& [mode, text] : c.modules) {
    ParseOptions opts;
    if (mode == "v0") opts.version = RegoVersion::kV0;
    if (mode == "v0f") {
      opts.version = RegoVersion::kV0;
      opts.all_future_keywords = true;
    }
    // Modules are named m0.rego, m1.rego and so on in section order, so expected errors can name
    // the file.
    std::string name = fmt::format("m{}.rego", i++);
    auto m = ParseModule(name, text, opts);
    if (!m) return base::Fail(m.error());
    mods.emplace_back(name, *m);
  }
  // These built-ins are refused for every case, so a case that calls one must expect a compile
  // error.
  auto compiler = Compile(mods, CompileOptions{{"http.send", "net.lookup_ip_addr", "opa.runtime"}});
  if (!compiler) return base::Fail(compiler.error());
  auto q = PrepareQuery(*compiler, c.query);
  if (!q) return base::Fail(q.error());
  Value input;
  // An absent or blank input section leaves input undefined rather than null.
  if (!Trim(c.input).empty()) {
    auto v = ValueFromJson(c.input);
    if (!v) return base::Fail(v.error());
    input = *v;
  }
  // The first member of EvalOptions is now_ns, so time.now_ns always returns this fixed value
  // while the step and byte bounds stay at their defaults.
  auto results = (*q)->Eval(input, EvalOptions{1700000000123456789});
  if (!results) return base::Fail(results.error());
  std::vector<Value> sols;
  for (const auto& r : *results) {
    std::vector<Item> items;
    // Only the named bindings go into a solution object; expression values are not compared.
    for (const auto& [n, v] : r.bindings) items.emplace_back(Value::String(n), v);
    sols.push_back(Value::Object(std::move(items)));
  }
  return Value::Array(std::move(sols));
}

// The want text is evaluated as a Rego term against an empty compiler, so it is normalized by the
// same Value code as the results. A want that yields zero or several solutions is rejected.
base::Result<Value> ConstTerm(const std::string& text) {
  auto compiler = Compile({}, {});
  if (!compiler) return base::Fail(compiler.error());
  auto q = PrepareQuery(*compiler, "__want := " + text);
  if (!q) return base::Fail(q.error());
  auto r = (*q)->Eval(Value());
  if (!r) return base::Fail(r.error());
  if (r->size() != 1) return base::Fail("want is not a constant");
  // The query binds __want, so its value is the first binding of the single solution.
  return (*r)[0].bindings[0].second;
}

TEST(CorpusTest, AllCases) {
  auto cases = LoadCorpus();
  // Fails when the corpus directory is missing or nearly empty, since such a run would otherwise
  // pass with few or no cases.
  EXPECT_GE(cases.size(), 150u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.name);
    // has_want is used rather than the want text, so a want section whose text is blank still
    // counts as present.
    EXPECT_TRUE(c.has_want != !Trim(c.error).empty()) << "a case needs exactly one of want and error";
    auto got = RunCase(c);
    if (c.has_want) {
      auto want = ConstTerm(Trim(c.want));
      if (!want) {
        ADD_FAILURE() << "bad want: " << want.error().Message();
      } else if (!got) {
        ADD_FAILURE() << got.error().Message();
      } else {
        // Both sides are compared through ToString, so they match only when their printed forms
        // match exactly.
        EXPECT_EQ(got->ToString(), want->ToString());
      }
    } else if (got) {
      ADD_FAILURE() << "unexpected success: " << got->ToString();
    } else {
      // The trimmed error text need only occur somewhere in the message.
      EXPECT_NE(got.error().Message().find(Trim(c.error)), std::string::npos) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace corvane::rego
