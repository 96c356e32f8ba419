#include <clocale>
#include <cwctype>
#include <locale.h>

#include "internal/conntrack/text.h"
#include "internal/connwatch/connwatch.h"

namespace corvane::connwatch {
namespace {

// Unicode lower case of each character; bytes that are not valid UTF-8 stay as they are.
std::u32string Lower(std::string_view s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = conntrack::DecodeUtf8(s, i, cp);
    if (n == 0) {
      // Kept apart from every real character.
      out.push_back(0x110000u + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      out.push_back(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8)));
    } else {
      out.push_back(cp);
    }
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// A class "[...]" starting after the "[" at p: whether c is in it, and where it ends.
// Returns false when the class is malformed.
bool MatchClass(const std::u32string& pat, std::size_t& p, char32_t c, bool& matched) {
  bool negated = false;
  if (p < pat.size() && pat[p] == U'^') {
    negated = true;
    ++p;
  }
  bool in = false;
  int n = 0;
  for (;; ++n) {
    if (p >= pat.size()) return false;
    if (pat[p] == U']' && n > 0) {
      ++p;
      break;
    }
    auto one = [&](char32_t& out) {
      if (p >= pat.size() || pat[p] == U'-' || pat[p] == U']') return false;
      if (pat[p] == U'\\') {
        if (++p >= pat.size()) return false;
      }
      out = pat[p++];
      return true;
    };
    char32_t lo = 0;
    if (!one(lo)) return false;
    char32_t hi = lo;
    if (p < pat.size() && pat[p] == U'-') {
      ++p;
      if (!one(hi)) return false;
    }
    if (lo <= c && c <= hi) in = true;
  }
  matched = in != negated;
  return true;
}

// Whether the whole pattern is well formed, as the matcher reads it.
bool ValidPattern(const std::u32string& pat) {
  for (std::size_t p = 0; p < pat.size();) {
    if (pat[p] == U'\\') {
      if (p + 1 >= pat.size()) return false;
      p += 2;
    } else if (pat[p] == U'[') {
      ++p;
      bool unused = false;
      if (!MatchClass(pat, p, 0, unused)) return false;
    } else {
      ++p;
    }
  }
  return true;
}

// One non-star element of the pattern at p against c; moves p past the element.
bool MatchOne(const std::u32string& pat, std::size_t& p, char32_t c) {
  switch (pat[p]) {
    case U'?':
      ++p;
      return c != U'/';
    case U'[': {
      ++p;
      bool matched = false;
      return MatchClass(pat, p, c, matched) && matched;
    }
    case U'\\':
      p += 2;
      return pat[p - 1] == c;
    default:
      return pat[p++] == c;
  }
}

// Shell-style match of the whole text; "*" never crosses "/". With one backtracking point
// the work is bounded by the product of the two lengths.
bool Glob(const std::u32string& pat, const std::u32string& text) {
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star_p = std::u32string::npos;
  std::size_t star_s = 0;
  while (s < text.size()) {
    if (p < pat.size() && pat[p] == U'*') {
      star_p = ++p;
      star_s = s;
      continue;
    }
    std::size_t next = p;
    if (p < pat.size() && MatchOne(pat, next, text[s])) {
      p = next;
      ++s;
      continue;
    }
    // Let the last star take one more character, unless that character is a "/", which no
    // star may take.
    if (star_p == std::u32string::npos || text[star_s] == U'/') return false;
    ++star_s;
    s = star_s;
    p = star_p;
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

}  // namespace

bool MatchHost(std::string_view pattern, std::string_view host) {
  const std::u32string pat = Lower(pattern);
  const std::u32string h = Lower(host);
  if (pattern.find_first_of("*?[") != std::string_view::npos) {
    return ValidPattern(pat) && Glob(pat, h);
  }
  if (h == pat) return true;
  return h.size() > pat.size() && h[h.size() - pat.size() - 1] == U'.' && h.ends_with(pat);
}

bool Filter::Match(const conntrack::Event& ev) const {
  const conntrack::Record& r = ev.record;
  if ((closed || failed) && ev.stage != conntrack::kStageClosed) return false;
  if (failed && r.outcome == conntrack::kOutcomeOK) return false;
  if (!remote_host.empty() && r.entry == conntrack::kEntryRemote) {
    return EqualFold(r.host, remote_host) && (port == 0 || port == r.port);
  }
  if (port != 0 && port != r.port) return false;
  if (pid != 0 && pid != r.pid) return false;
  if (!client.empty() && client != r.client) return false;
  if (!process.empty()) {
    const std::string file = r.ProcessFile();
    if (!EqualFold(file, process) && !EqualFold(file, process + ".exe")) return false;
  }
  if (!host.empty() && !MatchHost(host, r.host)) return false;
  return true;
}

}  // namespace corvane::connwatch
