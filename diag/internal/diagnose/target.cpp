#include <cctype>

#include <fmt/format.h>

#include "base/net.h"
#include "diag/internal/diagnose/diagnose.h"
#include "internal/conntrack/text.h"

namespace corvane::diag::diagnose {

// For a target built by ParseTarget the cast cannot truncate, since the port is 80, 443 or a value
// checked to lie in 1..65535.
std::string Target::Addr() const { return base::JoinHostPort(url.hostname, static_cast<uint16_t>(port)); }

base::Result<Target> ParseTarget(std::string_view piece) {
  std::string_view t = piece;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string text(t);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = base::ParseUrl(text);
  // Errors quote the untrimmed piece, exactly as the user typed it.
  if (!u) return base::Fail(fmt::format("{} is not a valid URL", conntrack::Quote(piece)));
  Target tg;
  tg.url = std::move(*u);
  if (tg.url.scheme == "http") {
    tg.port = 80;
  } else if (tg.url.scheme == "https") {
    tg.port = 443;
  } else {
    return base::Fail(fmt::format("{} must start with https:// or http://", conntrack::Quote(piece)));
  }
  if (tg.url.hostname.empty()) return base::Fail(fmt::format("{} has no host", conntrack::Quote(piece)));
  if (!tg.url.port.empty()) {
    // Digits only (the parser saw to that); bound the length before converting.
    int port = 0;
    // Six or more digits fail without overflowing int, because port then stays 0 throughout the
    // loop. Five digits can still exceed the range, as with "70000", and "0" falls below 1.
    bool ok = tg.url.port.size() <= 5;
    for (char c : tg.url.port) port = ok ? port * 10 + (c - '0') : 0;
    if (!ok || port < 1 || port > 65535) {
      return base::Fail(fmt::format("{} has an invalid port", conntrack::Quote(piece)));
    }
    tg.port = port;
  }
  return tg;
}

base::Result<std::vector<Target>> ParseTargets(std::string_view text) {
  std::vector<Target> out;
  std::size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    // Separators may repeat: "a, b" leaves an empty span between ',' and ' ', which the end > i
    // test skips.
    auto end = text.find_first_of(" \t\r\n,", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) {
      any = true;
      auto t = ParseTarget(text.substr(i, end - i));
      if (!t) return base::Fail(t.error());
      out.push_back(std::move(*t));
    }
    i = end + 1;
  }
  // Only text made of separators alone, such as ",", reaches here with any still false.
  if (!any) return base::Fail("no URL entered");
  return out;
}

}  // namespace corvane::diag::diagnose
