/*
 * Recognizes the first bytes of a flow as an HTTP request or a TLS handshake record and takes the
 * requested host out of them. SniffHost checks LooksLikeHttp first, so a method prefix always wins
 * over TLS. The HTTP path finds the Host line with TryHttpHost and splits off a port with
 * SplitHostAndDefaultPort; the TLS path walks the ClientHello in TryTlsSni. SniffComplete repeats
 * the same two tests so a caller knows when to stop reading. Nothing is kept between calls.
 */
#include "daemon/internal/policy/sniff.h"

#include <array>
#include <charconv>
#include <strings.h>

#include "base/net.h"

namespace corvane::daemon::policy {

namespace {

// Each entry ends in a blank, so a bare "GET" or "GETX /" does not match.
constexpr std::array<std::string_view, 7> kMethods = {"GET ",  "POST ",    "PUT ",  "DELETE ",
                                                      "HEAD ", "OPTIONS ", "PATCH "};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, the whole text.
bool ParseInt(std::string_view s, int64_t& out) {
  // std::from_chars takes no leading '+', so it is dropped here. An empty port such as the one in
  // "example.com:" fails, and the caller then uses its default.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed, so "80x" fails. The value is not range-checked: "99999" is
  // accepted.
  return ec == std::errc() && p == s.data() + s.size();
}

// These read big-endian values without bounds checks. Every caller first makes sure that i plus
// the width lies inside b.
uint32_t U8(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t U16(std::string_view b, std::size_t i) { return U8(b, i) << 8 | U8(b, i + 1); }
uint32_t U24(std::string_view b, std::size_t i) { return U8(b, i) << 16 | U16(b, i + 1); }

}  // namespace

bool LooksLikeHttp(std::string_view b) {
  for (auto m : kMethods) {
    if (b.starts_with(m)) return true;
  }
  return false;
}

std::string TryHttpHost(std::string_view b) {
  // Only the head before the first blank line is searched. Until that blank line arrives, the
  // result is empty.
  auto end = b.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  std::string_view head = b.substr(0, end);
  while (true) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The first line starting with "Host:" in any letter case decides, even when its value is
    // empty. "Host :" does not match.
    if (line.size() >= 5 && ::strncasecmp(line.data(), "Host:", 5) == 0) {
      return std::string(Trim(line.substr(5)));
    }
    if (eol == std::string_view::npos) return {};
    head.remove_prefix(eol + 2);
  }
}

std::pair<std::string, int64_t> SplitHostAndDefaultPort(std::string_view text, int64_t default_port) {
  std::string_view t = Trim(text);
  // With a numeric port after the brackets, that port is used. Otherwise brackets are stripped
  // only at the two ends, so "[2001:db8::1]:x" keeps "]:x" in the host.
  if (t.starts_with('[')) {
    if (auto hp = base::SplitHostPort(t)) {
      int64_t port = 0;
      if (ParseInt(hp->second, port)) return {hp->first, port};
    }
    while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
    return {std::string(t), default_port};
  }
  auto colon = t.find(':');
  // Exactly one colon means host:port. None, or several as in "2001:db8::1", keeps the whole text
  // as the host.
  if (colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
    // Brackets only belong around an IPv6 address, which has more than one colon.
    if (t.find_first_of("[]") != std::string_view::npos) return {std::string(t), default_port};
    auto hp = base::SplitHostPort(t);
    if (!hp) return {std::string(t), default_port};
    int64_t port = 0;
    if (ParseInt(hp->second, port)) return {hp->first, port};
    return {hp->first, default_port};
  }
  return {std::string(t), default_port};
}

std::string TryTlsSni(std::string_view b) {
  // Type 22 is a TLS handshake record. Its two-byte length follows the type byte and the two
  // version bytes.
  if (b.size() < 5 || U8(b, 0) != 22) return {};
  const std::size_t rec_len = U16(b, 3);
  if (b.size() < 5 + rec_len || rec_len < 4) return {};
  std::string_view h = b.substr(5, rec_len);
  if (U8(h, 0) != 1) return {};
  const std::size_t n = U24(h, 1);
  // The handshake message must fit inside this first record.
  if (rec_len < n + 4) return {};
  std::string_view d = h.substr(4, n);
  // Fields of d follow the ClientHello layout: the session id length sits at 34, after 2 version
  // bytes and 32 random bytes. The cipher suite, compression and extension lengths follow in turn.
  // Each check proves that the next length field lies within n before it is read.
  if (n < 35) return {};
  const std::size_t s = U8(d, 34);
  if (n < 37 + s) return {};
  const std::size_t c = U16(d, 35 + s);
  if (n < 38 + s + c) return {};
  const std::size_t m = U8(d, 37 + s + c);
  if (n < 40 + s + c + m) return {};
  const std::size_t e = U16(d, 38 + s + c + m);
  if (n < 40 + s + c + m + e) return {};
  std::string_view x = d.substr(40 + s + c + m, e);
  std::size_t p = 0;
  while (p + 4 <= e) {
    const uint32_t type = U16(x, p);
    const std::size_t k = U16(x, p + 2);
    const std::size_t next = p + 4 + k;
    // A stated length past the extension block ends the whole search instead of skipping that
    // extension.
    if (next > e) return {};
    // Only type 0, server_name, is examined.
    if (type != 0) {
      p = next;
      continue;
    }
    if (k < 2) return {};
    std::string_view y = x.substr(p + 4, k);
    // Starts after the two-byte list length, which is not itself checked.
    std::size_t q = 2;
    while (q + 3 <= k) {
      const uint32_t z = U8(y, q);
      const std::size_t w = U16(y, q + 1);
      const std::size_t end = q + 3 + w;
      if (end > k) return {};
      // Name type 0 is host_name. Entries of other types are passed over, and if none is found the
      // walk goes on to later extensions.
      if (z == 0) return std::string(y.substr(q + 3, w));
      q = end;
    }
    p = next;
  }
  return {};
}

bool SniffComplete(std::string_view b) {
  // Non-HTTP bytes count as complete only when they are a whole handshake record.
  if (LooksLikeHttp(b)) return b.find("\r\n\r\n") != std::string_view::npos;
  // TryTlsSni reads the first record only.
  return b.size() >= 5 && U8(b, 0) == 22 && b.size() >= 5 + U16(b, 3);
}

std::optional<SniffedHost> SniffHost(std::string_view b, std::string_view ignored_server_name) {
  if (LooksLikeHttp(b)) {
    std::string h = TryHttpHost(b);
    if (h.empty()) return std::nullopt;
    auto [host, port] = SplitHostAndDefaultPort(h, 80);
    return SniffedHost{std::move(h), std::move(host), port};
  }
  std::string name = TryTlsSni(b);
  if (name.empty()) return std::nullopt;
  if (name.size() == ignored_server_name.size() &&
      ::strncasecmp(name.data(), ignored_server_name.data(), name.size()) == 0) {
    return std::nullopt;
  }
  // A server name carries no port, so 443 is used.
  return SniffedHost{name, name, 443};
}

}  // namespace corvane::daemon::policy
