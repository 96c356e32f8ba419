#include "daemon/internal/policy/glob.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace corvane::daemon::policy {
namespace {

// An independent reference: braces expanded into plain patterns first, each then matched by
// plain backtracking. Exponential, so only for short texts.
std::vector<std::string> ExpandBraces(const std::string& p) {
  // The first top-level brace group (escapes and classes skipped).
  std::size_t open = std::string::npos;
  int depth = 0;
  std::vector<std::size_t> commas;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '[') {
      i = p.find(']', i + 2);
      continue;
    }
    if (p[i] == '{') {
      if (depth++ == 0) open = i;
    } else if (p[i] == ',' && depth == 1) {
      commas.push_back(i);
    } else if (p[i] == '}' && depth > 0 && --depth == 0) {
      std::vector<std::string> out;
      std::size_t from = open + 1;
      commas.push_back(i);
      for (std::size_t c : commas) {
        for (auto& tail : ExpandBraces(p.substr(0, open) + p.substr(from, c - from) + p.substr(i + 1))) {
          out.push_back(tail);
        }
        from = c + 1;
      }
      return out;
    }
  }
  return {p};
}

bool PlainMatch(const std::string& p, std::size_t pi, const std::string& t, std::size_t ti) {
  if (pi == p.size()) return ti == t.size();
  switch (p[pi]) {
    case '*':
      for (std::size_t k = ti; k <= t.size(); ++k) {
        if (PlainMatch(p, pi + 1, t, k)) return true;
      }
      return false;
    case '?':
      return ti < t.size() && PlainMatch(p, pi + 1, t, ti + 1);
    case '[': {
      std::size_t end = p.find(']', pi + 2);
      bool neg = p[pi + 1] == '!';
      std::string set = p.substr(pi + (neg ? 2 : 1), end - pi - (neg ? 2 : 1));
      if (ti >= t.size()) return false;
      bool in = false;
      for (std::size_t k = 0; k < set.size(); ++k) {
        if (k + 2 < set.size() && set[k + 1] == '-') {
          in = in || (t[ti] >= set[k] && t[ti] <= set[k + 2]);
          k += 2;
        } else {
          in = in || t[ti] == set[k];
        }
      }
      return in != neg && PlainMatch(p, end + 1, t, ti + 1);
    }
    case '\\':
      return ti < t.size() && t[ti] == p[pi + 1] && PlainMatch(p, pi + 2, t, ti + 1);
    default:
      return ti < t.size() && t[ti] == p[pi] && PlainMatch(p, pi + 1, t, ti + 1);
  }
}

bool ReferenceMatch(const std::string& pattern, const std::string& text) {
  for (const auto& p : ExpandBraces(pattern)) {
    if (PlainMatch(p, 0, text, 0)) return true;
  }
  return false;
}

// Random patterns of stars, classes, alternatives (nested too) and literals over a small
// alphabet, against random short texts: the automaton must agree with backtracking.
TEST(GlobTest, AgreesWithBacktrackingOnRandomCases) {
  std::mt19937 rng(16);
  const std::vector<std::string> atoms = {"a", "b", ".", "*", "?", "[ab]", "[!a]", "[a-b]", "\\*", "\\."};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::function<std::string(int)> pattern = [&](int depth) {
    std::string p;
    const std::size_t len = pick(6);
    for (std::size_t i = 0; i < len; ++i) {
      if (depth < 2 && pick(6) == 0) {
        p += "{" + pattern(depth + 1) + "," + pattern(depth + 1) + (pick(2) ? "," + pattern(depth + 1) : "") + "}";
      } else {
        p += atoms[pick(atoms.size())];
      }
    }
    return p;
  };
  int matched = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string p = pattern(0);
    std::string t;
    for (std::size_t k = pick(8); k > 0; --k) t += "ab.*"[pick(4)];
    auto g = Glob::Compile(p);
    ASSERT_TRUE(g) << p << ": " << g.error().Message();
    const bool want = ReferenceMatch(p, t);
    ASSERT_EQ(g->Match(t), want) << "pattern " << p << " text " << t;
    matched += want;
  }
  EXPECT_GT(matched, 250) << "the cases should not be mostly misses";
}

// Texts built to make backtracking explode (every star has many places to try, and the
// match fails at the very end): one pass each, whatever the number of stars. A backtracking
// matcher does not finish these.
TEST(GlobTest, HostileHostsAreMatchedInOnePass) {
  const std::string as(36 * 1024, 'a');
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  } cases[] = {
      // Each passes the literal prefix and suffix checks, so the whole middle must be matched.
      {"*a*a*a*a*a*a*b*.example.com", as + ".example.com", false},
      {"*a*a*a*a*a*a*a*.example.com", as + ".example.com", true},
      {"*{a,aa}*{a,aa}*{a,aa}*{a,aa}*b*x", as + "x", false},
      {"*[a-z]*?*[!b]*a*a*?*b*.com", as + ".com", false},
      {"{*a,*aa}{*a,*aa}{*a,*aa}{*a,*aa}{*a,*aa}x", as + "x", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->Match(c.text), c.match) << c.pattern;
  }
}

// The automaton takes memory quadratic in the pattern's wildcard part, so a pattern from the
// gateway could ask for gigabytes (or fail the allocation with an exception): such patterns
// are refused, while long literal parts and long alternatives of a sensible size compile.
TEST(GlobTest, PatternSizeIsBounded) {
  struct Case {
    std::string pattern;
    bool compiles;
  } cases[] = {
      {"a" + std::string(20000, '?') + "b", false},
      {"*" + [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "{,x}*";
         return s;
       }(),
       false},
      {std::string(100000, 'a') + "*" + std::string(100000, 'b'), true},
      {"*.{" + [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += (i ? "," : "") + fmt::format("host{}.example.com", i);
         return s;
       }() + "}",
       true},
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.pattern);
    EXPECT_EQ(g.has_value(), c.compiles) << c.pattern.substr(0, 40);
    if (!g) {
      EXPECT_EQ(g.error().Message(), "pattern too large");
    }
  }
  auto alternatives = Glob::Compile(cases[3].pattern);
  ASSERT_TRUE(alternatives);
  EXPECT_TRUE(alternatives->Match("www.host149.example.com"));
  EXPECT_FALSE(alternatives->Match("www.host150.example.com"));
}

TEST(GlobTest, NestingIsBounded) {
  EXPECT_TRUE(Glob::Compile(std::string(64, '{') + "a" + std::string(64, '}')));
  auto deep = Glob::Compile(std::string(100000, '{') + "a" + std::string(100000, '}'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "alternatives nested too deeply");
}

}  // namespace
}  // namespace corvane::daemon::policy
