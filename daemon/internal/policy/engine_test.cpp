/*
 * Tests glob syntax, host normalisation, the text of actions, and Engine's decisions. Among these
 * are the precedence of excluded over managed rules, keeping the old rules when an update fails,
 * and a reader thread racing repeated updates.
 */
#include "daemon/internal/policy/engine.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::daemon::policy {
namespace {

TEST(GlobTest, Syntax) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"*example.com", "example.com", true},
      {"*example.com", "badexample.com", true},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", false},
      {"example.com", "example.co", false},
      {"api?.x.io", "api1.x.io", true},
      {"api?.x.io", "api.x.io", false},
      {"[ab]pi.x.io", "bpi.x.io", true},
      {"[a-c]pi.x.io", "cpi.x.io", true},
      {"[!a-c]pi.x.io", "cpi.x.io", false},
      {"[!a-c]pi.x.io", "dpi.x.io", true},
      {"{api,chat}.x.io", "chat.x.io", true},
      {"{api,chat}.x.io", "mail.x.io", false},
      {"{*.a,b}.io", "z.y.a.io", true},
      {"{a,b{c,d}}.io", "bd.io", true},
      {"\\*.x.io", "*.x.io", true},
      {"\\*.x.io", "a.x.io", false},
      {"*", "", true},
      {"a,b}", "a,b}", true},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"ab*ba", "aba", false},  // prefix and suffix may not share characters
      {"ab*ba", "abba", true},
      {"a*a", "a", false},
      {"{ab,c}*{d,ef}", "cd", true},
      {"{ab,c}*{d,ef}", "abxef", true},
      {"x?y", "xy", false},
  };
  // Every pattern in the table must compile; a compile failure stops the test with the pattern and
  // its error.
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern << ": " << g.error().Message();
    EXPECT_EQ(g->Match(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // These cover an unclosed class, unclosed braces, a trailing escape, an empty class and a
  // reversed range.
  for (const char* bad : {"[abc", "{a,b", "ab\\", "[]", "[z-a]"}) {
    EXPECT_FALSE(Glob::Compile(bad)) << bad;
  }
}

TEST(NormalizeHostTest, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Example.COM.  ", "example.com"},
      {"example.com:443", "example.com"},
      {"example.com.:443", "example.com."},
      {"example.com..", "example.com."},
      {"[::1]:443", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"10.0.0.1:80", "10.0.0.1"},
      {"   ", ""},
  };
  // "example.com.:443" keeps its dot because only a final dot is dropped, and the port split
  // happens afterwards.
  for (const auto& c : cases) EXPECT_EQ(NormalizeHost(c.in), c.out) << c.in;
}

TEST(ActionTest, Text) {
  EXPECT_EQ(ToString(Action::kDirect), "Direct");
  EXPECT_EQ(ToString(Action::kProxy), "Proxy");
  EXPECT_EQ(ToString(static_cast<Action>(7)), "Action(7)");
}

// "example.com" stays Direct because "*.example.com" needs the dot before it, while "openai.com"
// matches "*openai.com" with an empty star.
TEST(EngineTest, Decisions) {
  Engine e;
  EXPECT_EQ(e.Decide("chat.example.com"), Action::kDirect) << "no rules yet";
  ASSERT_TRUE(e.Update({"static.example.com", "both.io"}, {"*.Example.com", "both.io", "::1", "*openai.com"}));
  struct Case {
    const char* host;
    Action want;
  } cases[] = {
      {"chat.example.com", Action::kProxy},
      {"CHAT.Example.Com.", Action::kProxy},
      {"chat.example.com:8443", Action::kProxy},
      {"chat.example.com.:443", Action::kDirect},  // the dot before the port stays
      {"static.example.com", Action::kDirect},     // excluded wins
      {"both.io", Action::kDirect},
      {"example.com", Action::kDirect},
      {"openai.com", Action::kProxy},
      {"[::1]:443", Action::kProxy},
      {"::1", Action::kProxy},
      {"unlisted.org", Action::kDirect},
      {"", Action::kDirect},
  };
  for (const auto& c : cases) EXPECT_EQ(e.Decide(c.host), c.want) << c.host;
}

TEST(EngineTest, BlankHostIsDirectEvenWithStar) {
  Engine e;
  ASSERT_TRUE(e.Update({}, {"*"}));
  EXPECT_EQ(e.Decide("anything"), Action::kProxy);
  EXPECT_EQ(e.Decide(""), Action::kDirect);
  EXPECT_EQ(e.Decide(" \t "), Action::kDirect);
}

TEST(EngineTest, FailedUpdateKeepsRules) {
  Engine e;
  ASSERT_TRUE(e.Update({}, {"*.managed.io"}));
  // The second update fails on its second pattern, so "ok.io" is never published and stays Direct.
  auto st = e.Update({}, {"ok.io", "[unclosed"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "unable to convert managed hosts into compiled rules: unable to compile glob for '[unclosed': "))
      << st.error().Message();
  EXPECT_EQ(e.Decide("a.managed.io"), Action::kProxy);
  EXPECT_EQ(e.Decide("ok.io"), Action::kDirect);

  // This one fails in the excluded list, which is compiled first, so the message names that list.
  st = e.Update({"{A"}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "unable to convert excluded hosts into compiled rules: unable to compile glob for '{A': "));

  // Empty lists publish an empty rule list, which leaves every host Direct.
  ASSERT_TRUE(e.Update({}, {}));
  EXPECT_EQ(e.Decide("a.managed.io"), Action::kDirect);
}

TEST(EngineTest, ConcurrentDecideAndUpdate) {
  Engine e;
  ASSERT_TRUE(e.Update({}, {"*.a.io"}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop) {
      // Either list proxies x.a.io; no reader may see a half-built list.
      if (e.Decide("x.a.io") != Action::kProxy) wrong++;
    }
  });
  // Both lists proxy x.a.io, so any other answer from the reader means it saw a list that was not
  // fully built.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(e.Update({"other.io"}, {"*.a.io", "b.io"}));
    ASSERT_TRUE(e.Update({}, {"*.a.io"}));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace corvane::daemon::policy
