#include "daemon/internal/pac/pac.h"

#include <fmt/format.h>

namespace corvane::daemon::pac {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The text as the inside of a double-quoted JavaScript string. Backslash and quote get a
// backslash; control characters and the two Unicode line terminators are written as \uXXXX,
// since a raw line break would end the string and break the whole script, and with it the
// steering of every host.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters, U+0080 to U+009F.
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string ToString(const Exits& exits) {
  std::string out;
  for (const auto& e : exits) {
    if (!out.empty()) out += "; ";
    out += Trim(fmt::format("{} {}", e.directive, e.proxy));
  }
  return out;
}

base::Status Build(const WriteFunc& write, const std::vector<Match>& first, const std::vector<Match>& second,
                   const Exits& fallback) {
  if (auto st = write("function FindProxyForURL(url, host) { \n"); !st) return st;
  for (const auto* list : {&first, &second}) {
    for (const auto& m : *list) {
      auto line = fmt::format("\tif (shExpMatch(host, \"{}\")) {{ return \"{}\"; }}\n", Quote(m.host),
                              Quote(ToString(m.exits)));
      if (auto st = write(line); !st) return st;
    }
  }
  return write(fmt::format("\n\treturn \"{}\";\n}}", Quote(ToString(fallback))));
}

}  // namespace corvane::daemon::pac
