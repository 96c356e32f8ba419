// Whole-text glob patterns for host rules: * (any run, dots included), ? (one character),
// [abc] [a-z] [!...] classes, {a,b} alternatives and \ escapes. There are no separator
// characters, so * crosses dots.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::daemon::policy {

class Glob {
 public:
  // Compiles a pattern; an unclosed class or alternative, an empty class or a trailing
  // backslash does not compile.
  static base::Result<Glob> Compile(std::string_view pattern);

  // True when the pattern matches the whole text. Safe from any number of threads.
  bool Match(std::string_view text) const;

  struct Node;
  using Seq = std::vector<Node>;

 private:
  std::shared_ptr<const Seq> seq_;
  // Quick rejections before the full match: what every match must start and end with, and
  // its least length. Most rules fail here for most hosts.
  std::string prefix_;
  std::string suffix_;
  std::size_t min_len_ = 0;
};

}  // namespace corvane::daemon::policy
