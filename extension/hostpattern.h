// One host pattern of the DNS steering state: the text lowercased, otherwise as written (a
// trailing dot stays). "*" matches any run of characters, dots included, the empty run too;
// "?" matches one character. Matching works on bytes: DNS names are ASCII (international
// names travel as punycode), so a byte is a character there.
#pragma once

#include <string>
#include <string_view>

namespace corvane::extension {

struct HostPattern {
  std::string characters;
  bool wildcard = false;

  static HostPattern Parse(std::string_view text);
  // The host must already be lowercased.
  bool Matches(std::string_view host) const;

  bool operator==(const HostPattern&) const = default;
};

// ASCII letters lowercased, every other byte kept.
std::string LowerASCII(std::string_view s);

}  // namespace corvane::extension
