// Whole-text glob patterns for host rules: * (any run, dots included), ? (one character),
// [abc] [a-z] [!...] classes, {a,b} alternatives and \ escapes. There are no separator
// characters, so * crosses dots.
//
// Matching takes time linear in the text (times the pattern's size), whatever the pattern:
// it runs a position automaton over the text once instead of backtracking, so a host name
// from any local process cannot make a decision slow.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::daemon::policy {

class Glob {
 public:
  // Compiles a pattern; an unclosed class or alternative, an empty class, a trailing
  // backslash, alternatives nested too deeply or more than 4096 characters between the
  // literal prefix and suffix ("pattern too large") do not compile.
  static base::Result<Glob> Compile(std::string_view pattern);

  // True when the pattern matches the whole text. Safe from any number of threads.
  bool Match(std::string_view text) const;

  struct Program;

 private:
  // Quick rejections before the automaton runs: what every match must start and end with,
  // and its least length. Most rules fail here for most hosts.
  std::string prefix_;
  std::string suffix_;
  std::size_t min_len_ = 0;
  // What lies between the prefix and the suffix; null when that part matches any text (only
  // stars, as in "*.example.com") or must be empty (a pattern without wildcards).
  std::shared_ptr<const Program> middle_;
  bool middle_any_ = false;
};

}  // namespace corvane::daemon::policy
