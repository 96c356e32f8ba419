#include "base/url.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/urltext.h"

namespace corvane::base {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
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
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                 c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string URL::Path() const { return PathUnescape(raw_path).value_or(raw_path); }

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::string URL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  out += raw_path;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("parse \"{}\": {}", text, why)); };
  for (unsigned char c : text) {
    if (c < 0x21 || c == 0x7f) return bad("invalid control character or space in URL");
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  URL u;
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return bad("invalid scheme");
    }
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!std::isalpha(static_cast<unsigned char>(u.scheme.front()))) return bad("invalid scheme");
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.raw_path.assign(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[' && authority.find(']') == std::string_view::npos) {
    return bad("missing ']' in host");
  }
  u.host.assign(authority);
  if (!ValidEscapes(u.raw_path) || !ValidEscapes(u.fragment)) return bad("invalid URL escape");
  return u;
}

Result<QueryValues> ParseQuery(std::string_view raw_query) {
  QueryValues out;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    auto eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return Fail(fmt::format("invalid URL escape in query \"{}\"", pair));
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(QueryValues values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

void SetQueryValue(QueryValues& values, std::string_view name, std::string value) {
  std::erase_if(values, [&](const auto& p) { return p.first == name; });
  values.emplace_back(std::string(name), std::move(value));
}

}  // namespace corvane::base
