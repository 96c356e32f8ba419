/*
 * Splits URL text into the parts of a Url, writes them back out, and provides helpers for path
 * segments and query strings. ParseUrl works from the outside in. It refuses control characters,
 * then takes the fragment after "#", the scheme before the first ":", the query after "?", and the
 * authority after "//", which ParseAuthority splits. Whatever remains becomes the escaped path.
 * Each ParseUrl failure reads "parse \"<text>\": <reason>". ParseQuery, EncodeQuery and
 * SetQueryValue work on QueryValues, an ordered list of name/value pairs, through QueryEscape and
 * QueryUnescape.
 */
#include "base/url.h"

#include <algorithm>

#include "base/urltext.h"

#include <cctype>

#include <fmt/format.h>

namespace corvane::base {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    // A "%" needs two hex digits after it, so "%4" at the end or "%zz" fails; i += 2 then skips
    // the checked pair.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host may hold as written; non-ASCII bytes (international names) pass.
bool ValidHost(std::string_view h) {
  for (unsigned char c : h) {
    // The host is checked as written, brackets and ":port" included, so ":", "[" and "]" must
    // pass; the port's digits pass as alphanumerics.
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
    // "%" passes through because ParseUrl has already checked every escape, so an existing "%20"
    // is not escaped again into "%2520".
    if (c == '%' || Unreserved(c) || SubDelim(c) || c == ':' || c == '@' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Status ParseAuthority(std::string_view authority, Url& u) {
  std::string_view host = authority;
  // The last "@" ends the userinfo, so "a@b@h" gives userinfo "a@b" and host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    host = authority.substr(at + 1);
    if (!ValidEscapes(u.userinfo)) return Fail("invalid userinfo");
  }
  std::string_view port;
  // For a bracketed host the port may only follow "]". For "[::1]:8443", hostname is "::1" and the
  // port text ":8443" is checked.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Fail(fmt::format("invalid port {:?} after host", std::string_view(port)));
    u.hostname.assign(host.substr(1, close - 1));
  } else {
    // The last ":" starts the port. "a.test:8080" gives hostname "a.test" and port "8080".
    // "a.test:" passes with an empty port.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
      if (!ValidOptionalPort(port)) return Fail(fmt::format("invalid port {:?} after host", std::string_view(port)));
      u.hostname.assign(host.substr(0, colon));
    } else {
      u.hostname.assign(host);
    }
  }
  // The host is validated only after it is split, so a failure here can leave userinfo and
  // hostname set; the caller discards u on failure.
  if (!ValidHost(host)) return Fail(fmt::format("invalid character in host name {:?}", std::string_view(host)));
  u.host.assign(host);
  if (!port.empty()) u.port.assign(port.substr(1));
  return Ok();
}

}  // namespace

std::string Url::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  // "//" is written whenever a scheme, host or userinfo is present.
  if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += host;
  }
  // A path without a leading "/" would otherwise run into the host.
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

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parse {:?}: {}", text, why));
  };
  for (unsigned char c : text) {
    // Control characters are refused before any splitting, so no part can hold one.
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  // The fragment is cut first, so a "?" or ":" inside it counts for nothing.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!ValidEscapes(u.fragment)) return fail("invalid URL escape");
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    // Digits, "+", "-" and "." are allowed only after the first letter. Any other character ends
    // the scan with no scheme, as in "relative/path" or "1a:b".
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme.assign(rest.substr(0, i));
      // "HTTPS" becomes "https".
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    // A "?" with nothing after it is remembered so that String and RequestURI write it back.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // The authority runs up to the first "/". Without one, all of rest is the authority and the
    // path stays empty.
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto st = ParseAuthority(authority, u); !st) return fail(st.error().Message());
  }
  if (!ValidEscapes(rest)) return fail("invalid URL escape");
  u.path = EscapePath(rest);
  return u;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A "%" with fewer than two hex digits after it makes the whole result nullopt. A "+" is
    // copied as is.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "/" is not in the plain set, so "a/b" becomes "a%2Fb" and stays one segment.
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                 c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
    }
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view raw_query) {
  QueryValues out;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    // Empty pairs, from "&&" or a trailing "&", are skipped.
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    auto eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    // A pair without "=" gets an empty value, so "d" gives ("d", "").
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return Fail(fmt::format("invalid URL escape in query \"{}\"", pair));
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(QueryValues values) {
  // values is taken by value, so sorting leaves the caller's list unchanged. Stability keeps
  // "b=2&b=1" in that order.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    // "=" is always written, so an empty value encodes as "d=".
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

void SetQueryValue(QueryValues& values, std::string_view name, std::string value) {
  // Every pair with this name is removed, then one pair is appended at the end.
  std::erase_if(values, [&](const auto& p) { return p.first == name; });
  values.emplace_back(std::string(name), std::move(value));
}

}  // namespace corvane::base
