#include "extension/hostpattern.h"

namespace corvane::extension {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

HostPattern HostPattern::Parse(std::string_view text) {
  HostPattern p;
  p.characters = LowerASCII(text);
  p.wildcard = p.characters.find_first_of("*?") != std::string::npos;
  return p;
}

bool HostPattern::Matches(std::string_view host) const {
  if (!wildcard) return characters == host;
  const std::string_view pat = characters;
  const std::size_t m = pat.size(), n = host.size();
  std::size_t p = 0, h = 0;
  // One back-up point: the pattern position after the last "*" and the host position it
  // was tried at. Each failure moves that host position on, so the loop ends.
  bool backup = false;
  std::size_t backup_p = 0, backup_h = 0;
  while (h < n) {
    if (p < m && pat[p] == '*') {
      backup = true;
      backup_p = p + 1;
      backup_h = h;
      ++p;
    } else if (p < m && (pat[p] == '?' || pat[p] == host[h])) {
      ++p;
      ++h;
    } else if (backup) {
      ++backup_h;
      h = backup_h;
      p = backup_p;
    } else {
      return false;
    }
  }
  while (p < m && pat[p] == '*') ++p;
  return p == m;
}

}  // namespace corvane::extension
