/*
 * Decides which proxy URL, if any, a request URL goes through, given a ProxyEnv snapshot of the
 * proxy variables. ProxyForURL picks the proxy by scheme and takes host and port from the URL's
 * authority, dropping userinfo and filling in the default port. It rules out localhost and
 * loopback addresses, lets Exempt check the NO_PROXY entries, and finally normalises the proxy
 * value with ProxyURL. Addresses are compared after Unmap, so IPv4 and IPv4-mapped IPv6 spellings
 * match.
 */
#include "base/proxyenv.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/netaddr.h"

namespace corvane::base {
namespace {

// Lowers ASCII letters only, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A variable that is set but empty falls through to the lower-case name.
std::string FirstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

struct HostPort {
  std::string host;  // lower case, without brackets
  std::string port;  // "" when absent
  bool ok = true;
};

// "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address counts as a host alone.
HostPort SplitHost(std::string_view s) {
  HostPort hp;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // An opening bracket with no closing bracket marks the whole value unusable.
    if (close == std::string_view::npos) return {"", "", false};
    hp.host = Lower(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      // Anything after "]" other than ":port" is rejected, for example "[::1]x".
      if (rest.front() != ':') return {"", "", false};
      hp.port = std::string(rest.substr(1));
    }
    return hp;
  }
  auto colon = s.rfind(':');
  // Exactly one colon means host:port, so "example.org:8080" splits into "example.org" and "8080".
  // An unbracketed "2001:db8::1" has several colons and stays whole as the host.
  if (colon != std::string_view::npos && s.find(':') == colon) {
    hp.host = Lower(s.substr(0, colon));
    hp.port = std::string(s.substr(colon + 1));
  } else {
    hp.host = Lower(s);
  }
  return hp;
}

std::optional<IpAddr> AsIp(const std::string& host) {
  auto ip = ParseIp(host);
  if (!ip) return std::nullopt;
  return *ip;
}

bool IsLoopback(const IpAddr& ip) {
  // For IPv4 all of 127/8 counts. For IPv6 only ::1 and the mapped 127.x.y.z count.
  if (ip.v4) return ip.bytes[0] == 127;
  static const std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.bytes == kOne) return true;
  // ::ffff:127.x.y.z
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff && ip.bytes[12] == 127;
}

// The IPv4 form of an IPv4-mapped IPv6 address, so that both spellings compare equal.
IpAddr Unmap(IpAddr ip) {
  if (ip.v4) return ip;
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return ip;
  }
  if (ip.bytes[10] != 0xff || ip.bytes[11] != 0xff) return ip;
  IpAddr v4;
  v4.v4 = true;
  for (int i = 0; i < 4; ++i) v4.bytes[static_cast<std::size_t>(i)] = ip.bytes[static_cast<std::size_t>(12 + i)];
  return v4;
}

// True when NO_PROXY exempts host:port.
bool Exempt(const std::string& host, const std::string& port, const std::optional<IpAddr>& ip,
            std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    // Entries are trimmed and lowered. Empty ones, from ",," or a trailing comma, are skipped.
    std::string entry = Lower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (auto cidr = ParseCidr(entry); cidr && ip) {
        IpPrefix p = *cidr;
        p.addr = Unmap(p.addr);
        IpAddr a = Unmap(*ip);
        if (p.addr.v4 == a.v4 && p.Contains(a)) return true;
      }
      continue;
    }
    HostPort e = SplitHost(entry);
    if (!e.ok || e.host.empty()) continue;
    // An address entry matches only that same address, never as a suffix, and only on its port if
    // it gives one.
    if (auto eip = AsIp(e.host)) {
      if (ip && Unmap(*eip) == Unmap(*ip) && (e.port.empty() || e.port == port)) return true;
      continue;
    }
    std::string suffix = e.host;
    if (suffix.starts_with("*.")) suffix.erase(0, 1);
    bool match_host = suffix.front() != '.';
    if (match_host) suffix.insert(0, ".");
    bool hit = host.ends_with(suffix) || (match_host && host == suffix.substr(1));
    if (hit && (e.port.empty() || e.port == port)) return true;
  }
  return false;
}

std::string ProxyURL(const std::string& value) {
  if (value.empty()) return "";
  auto sep = value.find("://");
  if (sep != std::string::npos) {
    std::string scheme = Lower(std::string_view(value).substr(0, sep));
    if (scheme == "http" || scheme == "https") return value;
    // Host names go to a SOCKS proxy unresolved, as Go's dialer sends them.
    if (scheme == "socks5") return "socks5h" + value.substr(sep);
  }
  return "http://" + value;
}

}  // namespace

ProxyEnv ProxyEnvFromEnvironment() {
  ProxyEnv env;
  env.http_proxy = FirstEnv("HTTP_PROXY", "http_proxy");
  env.https_proxy = FirstEnv("HTTPS_PROXY", "https_proxy");
  env.no_proxy = FirstEnv("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  env.cgi = cgi && *cgi;
  return env;
}

std::string ProxyForURL(std::string_view url, const ProxyEnv& env) {
  auto sep = url.find("://");
  // Without "://" the URL is sent directly.
  if (sep == std::string_view::npos) return "";
  std::string scheme = Lower(url.substr(0, sep));
  std::string proxy;
  if (scheme == "https") {
    proxy = env.https_proxy;
  } else if (scheme == "http") {
    // In a CGI program HTTP_PROXY may have come from a client's "Proxy:" header.
    if (env.cgi) return "";
    proxy = env.http_proxy;
  }
  if (proxy.empty()) return "";
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  HostPort hp = SplitHost(authority);
  if (!hp.ok) return "";
  // The default port lets an entry like "host:443" match a URL that names no port.
  if (hp.port.empty()) hp.port = scheme == "https" ? "443" : "80";
  auto ip = AsIp(hp.host);
  // Only the exact name "localhost" is excluded this way; other names go through NO_PROXY.
  if (hp.host == "localhost" || (ip && IsLoopback(*ip))) return "";
  if (Exempt(hp.host, hp.port, ip, env.no_proxy)) return "";
  return ProxyURL(proxy);
}

}  // namespace corvane::base
