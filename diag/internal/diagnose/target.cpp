#include <cctype>

#include <fmt/format.h>

#include "base/net.h"
#include "diag/internal/diagnose/diagnose.h"
#include "internal/conntrack/text.h"

namespace corvane::diag::diagnose {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

bool SubDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Percent escapes must be whole.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host may hold as written; non-ASCII bytes (international names) pass.
bool ValidHost(std::string_view h) {
  for (unsigned char c : h) {
    if (c >= 0x80 || Unreserved(c) || SubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' ||
        c == '"') {
      continue;
    }
    return false;
  }
  return true;
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%' || Unreserved(c) || SubDelim(c) || c == ':' || c == '@' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

base::Status ParseAuthority(std::string_view authority, Url& u) {
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    host = authority.substr(at + 1);
    if (!ValidEscapes(u.userinfo)) return base::Fail("invalid userinfo");
  }
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return base::Fail(fmt::format("invalid port {} after host", conntrack::Quote(port)));
    u.hostname.assign(host.substr(1, close - 1));
  } else {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
      if (!ValidOptionalPort(port)) return base::Fail(fmt::format("invalid port {} after host", conntrack::Quote(port)));
      u.hostname.assign(host.substr(0, colon));
    } else {
      u.hostname.assign(host);
    }
  }
  if (!ValidHost(host)) return base::Fail(fmt::format("invalid character in host name {}", conntrack::Quote(host)));
  u.host.assign(host);
  if (!port.empty()) u.port.assign(port.substr(1));
  return base::Ok();
}

}  // namespace

std::string Url::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += host;
  }
  if (!path.empty() && path[0] != '/' && !host.empty()) s += "/";
  s += path;
  if (force_query || !raw_query.empty()) s += "?" + raw_query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

std::string Url::RequestURI() const {
  std::string r = path.empty() ? "/" : path;
  if (force_query || !raw_query.empty()) r += "?" + raw_query;
  return r;
}

base::Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("parse {}: {}", conntrack::Quote(text), why));
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!ValidEscapes(u.fragment)) return fail("invalid URL escape");
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme.assign(rest.substr(0, i));
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto st = ParseAuthority(authority, u); !st) return fail(st.error().Message());
  }
  if (!ValidEscapes(rest)) return fail("invalid URL escape");
  u.path = EscapePath(rest);
  return u;
}

std::string Target::Addr() const { return base::JoinHostPort(url.hostname, static_cast<uint16_t>(port)); }

base::Result<Target> ParseTarget(std::string_view piece) {
  std::string_view t = piece;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string text(t);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = ParseUrl(text);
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
  if (!any) return base::Fail("no URL entered");
  return out;
}

}  // namespace corvane::diag::diagnose
