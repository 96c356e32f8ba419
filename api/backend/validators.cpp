/*
 * Attribute checks that backend records call from their Validate methods, plus the workload hash
 * helpers. Each check returns nullopt on success or one error built by MakeErr, which tags it with
 * the attribute. Most checks accept an empty value. URLs go through an RFC 3986 parser, addresses
 * through inet_pton, patterns through RE2, and workload hashes through a 128-bit MurmurHash. The
 * only shared state is the two lazily built, never-freed RE2 patterns.
 */
#include "api/backend/validators.h"

#include <arpa/inet.h>

#include <cstdint>

#include <fmt/format.h>
#include <murmurhash.h>
#include <re2/re2.h>
#include <uriparser/Uri.h>

#include "base/duration.h"

namespace corvane::backend {
namespace {

using namespace std::chrono_literals;

// Shared by ValidateDuration and ValidateClientTokenValidity so both report unparsable durations
// the same way.
std::string DurationMessage(const std::string& attribute) {
  return "Attribute '" + attribute + "' must be valid duration (example: 1h or 30s)";
}

// A URL split by the generic syntax of RFC 3986.
struct ParsedURL {
  std::string scheme;  // lower-cased
  std::string host;    // without port and without IPv6 brackets
};

// The parser leaves both pointers null for an absent component, which becomes an empty string.
std::string Range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return "";
  return std::string(r.first, r.afterLast);
}

base::Result<ParsedURL> ParseURL(const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return base::Fail("parse \"" + value + "\": net/url: invalid control character in URL");
  }
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, value.c_str(), &error_pos) != URI_SUCCESS) {
    size_t at = error_pos ? static_cast<size_t>(error_pos - value.c_str()) : 0;
    return base::Fail(fmt::format("parse \"{}\": invalid syntax at position {}", value, at));
  }
  ParsedURL out;
  out.scheme = Range(uri.scheme);
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.host = Range(uri.hostText);
  uriFreeUriMembersA(&uri);
  return out;
}

// True for the code points listed here; TrimWhiteSpace strips only these.
bool IsWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point starting at i; invalid bytes count as one non-space byte.
uint32_t DecodeAt(const std::string& s, size_t i, size_t& len) {
  // The lead byte sets the sequence length n. The mask 0xFF >> (n + 1) keeps its payload bits, and
  // each continuation byte adds six bits. For example, bytes C3 A9 give n = 2, cp = 3, then (3 <<
  // 6) | 0x29 = 0xE9 with len 2. A stray continuation byte, a truncated sequence or a bad
  // follow-up byte yields 0xFFFD with len 1.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

// Accepts an optional sign and then decimal digits only; the empty string and a lone sign fail.
// The magnitude may reach 2^63 so that the most negative int64 parses, while a positive value must
// fit INT64_MAX. out is written only on success.
bool ParsePort(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > uint64_t{1} << 63) return false;
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool IsIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;  // four decimal parts, no leading zeros
}

// Only text containing a colon counts as IPv6.
bool IsIPv6(const std::string& s) {
  in6_addr a;
  return s.find(':') != std::string::npos && inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Plain IPv4, plain IPv6, or IPv6 followed by "%" and a non-empty zone: "fe80::1%eth0" passes,
// while "fe80::1%" and an IPv4 address with a zone fail.
bool IsAddress(const std::string& s) {
  if (IsIPv4(s)) return true;
  size_t zone = s.find('%');
  if (zone == std::string::npos) return IsIPv6(s);
  return zone + 1 < s.size() && IsIPv6(s.substr(0, zone));  // a zone only on IPv6, never empty
}

bool IsPrefix(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = s.substr(0, slash);
  std::string bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return false;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
  }
  int n = std::stoi(bits);
  if (IsIPv4(addr)) return n <= 32;
  if (addr.find('%') == std::string::npos && IsIPv6(addr)) return n <= 128;
  return false;
}

const RE2& TagPattern() {
  // A key with no "=" or space, then "=", then at least one more character: "a=b" matches, "=b"
  // and "a b=c" do not.
  static const RE2* re = new RE2("^[^= ]+=.+");
  return *re;
}

const RE2& SemverPattern() {
  static const RE2* re = new RE2(
      R"(^v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?)"
      R"((-([0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*))?(\+([0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*))?$)");
  return *re;
}

}  // namespace

// The attribute goes into the error's data, where tests read it back as "attribute"; the subject
// is kSubject for every error built here.
tessary::Error MakeErr(const std::string& attribute, std::string message) {
  return tessary::NewValidationError(std::move(message), kSubject, attribute);
}

// Decodes forward to skip leading white space. It then steps back through up to three continuation
// bytes to find the last code point. If decoding from there does not end exactly at the current
// end, only the last byte is taken, as a non-space. For example, "  x" followed by the two bytes
// C2 A0 trims to "x". The end never passes start.
std::string TrimWhiteSpace(const std::string& s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!IsWhiteSpace(DecodeAt(s, start, len))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80 && end - back < 4) --back;
    size_t len;
    uint32_t cp = DecodeAt(s, back, len);
    if (back + len != end) {
      back = end - 1;
      cp = 0xFFFD;
    }
    if (!IsWhiteSpace(cp)) break;
    end = back;
  }
  return s.substr(start, end - start);
}

// Requires both a scheme and a host, so "host/path" fails for lack of a scheme and "mailto:a@b"
// fails for lack of a host.
MaybeError ValidateURL(const std::string& attribute, const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = ParseURL(value);
  if (!u) return MakeErr(attribute, "invalid url: " + u.error().Message());
  if (u->scheme.empty()) return MakeErr(attribute, "invalid url: missing scheme");
  if (u->host.empty()) return MakeErr(attribute, "invalid url: missing hostname");
  return std::nullopt;
}

MaybeError ValidateWebSchemeURL(const std::string& attribute, const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = ParseURL(value);
  if (!u) return MakeErr(attribute, "invalid url: " + u.error().Message());
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "ws" && u->scheme != "wss") {
    return MakeErr(attribute, "invalid url: invalid scheme '" + u->scheme + "'. Must be 'http', 'https', 'ws' or 'wss'");
  }
  return std::nullopt;
}

MaybeError ValidateDuration(const std::string& attribute, const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (!base::ParseDuration(value)) return MakeErr(attribute, DurationMessage(attribute));
  return std::nullopt;
}

// Unlike ValidateDuration, there is no early return for an empty value. The limit is inclusive:
// "8760h" passes and "8761h" fails.
MaybeError ValidateClientTokenValidity(const std::string& attribute, const std::string& value) {
  auto d = base::ParseDuration(value);
  if (!d) return MakeErr(attribute, DurationMessage(attribute));
  if (*d > base::Duration{8760h}) return MakeErr(attribute, "Attribute '" + attribute + "' must be not exceed 1y (8760h)");
  return std::nullopt;
}

// The outer list may be empty, but every inner condition needs at least one tag. The first failing
// tag ends the check.
MaybeError ValidateTagsExpression(const std::string& attribute, const std::vector<std::vector<std::string>>& conditions) {
  for (const auto& condition : conditions) {
    if (condition.empty()) return MakeErr(attribute, "Empty tag expression condition not allowed");
    for (const auto& tag : condition) {
      if (auto e = ValidateTag(attribute, tag)) return e;
    }
  }
  return std::nullopt;
}

MaybeError ValidateTagsExpression(const std::string& attribute,
                                  const std::optional<std::vector<std::vector<std::string>>>& conditions) {
  // An absent expression passes.
  if (!conditions) return std::nullopt;
  return ValidateTagsExpression(attribute, *conditions);
}

MaybeError ValidateTag(const std::string& attribute, const std::string& tag) {
  // Checks run in order: surrounding white space, then length, where 1023 bytes is the most
  // allowed, then the key=value shape.
  if (TrimWhiteSpace(tag) != tag) return MakeErr(attribute, "'" + tag + "' must not contain any leading or trailing spaces");
  if (tag.size() >= 1024) return MakeErr(attribute, "'" + tag + "' must be less than 1024 bytes");
  if (!RE2::PartialMatch(tag, TagPattern())) {
    return MakeErr(attribute, "'" + tag + "' must contain at least one '=' symbol separating two valid words");
  }
  return std::nullopt;
}

MaybeError ValidateTrimmed(const std::string& attribute, const std::string& value) {
  std::string trimmed = TrimWhiteSpace(value);
  // An empty value fails here too, unlike most checks in this file.
  if (trimmed.empty()) return MakeErr(attribute, attribute + " must not contain just white space.");
  if (trimmed != value) return MakeErr(attribute, attribute + " must not contain any leading or trailing spaces.");
  return std::nullopt;
}

MaybeError ValidateRegexp(const std::string& attribute, const std::string& value) {
  if (value.empty()) return std::nullopt;
  // Error logging is off, so a bad pattern is only reported through the returned error. With
  // dot_nl off, "." does not match a newline.
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_dot_nl(false);
  RE2 re(value, opts);
  if (!re.ok()) return MakeErr(attribute, "Invalid regexp: " + re.error());
  return std::nullopt;
}

MaybeError ValidateIPsOrRanges(const std::string& attribute, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // An empty entry fails with its index in the list, before the per-value check, which would
    // accept it. The first bad entry ends the loop.
    if (values[i].empty()) return MakeErr(attribute, fmt::format("IP at index {} is empty", i));
    if (auto e = ValidateIPOrRange(attribute, values[i])) return e;
  }
  return std::nullopt;
}

MaybeError ValidateIPsOrRanges(const std::string& attribute, const std::optional<std::vector<std::string>>& values) {
  if (!values) return std::nullopt;
  return ValidateIPsOrRanges(attribute, *values);
}

MaybeError ValidateIPOrRange(const std::string& attribute, const std::string& value) {
  // An empty value passes here; only the list overload rejects empty entries.
  if (value.empty() || IsAddress(value) || IsPrefix(value)) return std::nullopt;
  return MakeErr(attribute, "Invalid IP address or range '" + value + "'");
}

MaybeError ValidateDomain(const std::string& attribute, const std::string& value) {
  if (value.empty()) return std::nullopt;
  // Any value the URL parser reads with a scheme counts as a full URL, and this check runs first.
  if (auto u = ParseURL(value); u && !u->scheme.empty()) {
    return MakeErr(attribute, "Invalid domain '" + value + "': must not be a full URL");
  }
  if (value.find_first_of("/?#") != std::string::npos) {
    return MakeErr(attribute, "Invalid domain '" + value + "': must not contain slashes, query, or fragment");
  }
  if (value.rfind("www.", 0) == 0) return MakeErr(attribute, "Invalid domain '" + value + "': must not have 'www.' prefix");
  if (value.find('.') == std::string::npos && value != "localhost") {
    return MakeErr(attribute, "Invalid domain '" + value + "': must contain at least one dot");
  }
  return std::nullopt;
}

std::string WorkloadLabelStringToHash(const std::string& label) {
  uint64_t out[2] = {0, 0};
  // 128-bit x64 MurmurHash with seed 0. Both 64-bit halves are printed as 16 zero-padded
  // lower-case hex digits, giving 32 characters.
  lmmh_x64_128(label.data(), static_cast<unsigned int>(label.size()), 0, out);
  return fmt::format("{:016x}{:016x}", out[0], out[1]);
}

// The "wg-" and "wgs-" prefixes keep a group hash and a set hash of the same label distinct.
std::string WorkloadGroupHashFromLabel(const std::string& label) { return "wg-" + WorkloadLabelStringToHash(label); }

std::string WorkloadGroupSetHashFromLabel(const std::string& label) {
  return "wgs-" + WorkloadLabelStringToHash(label);
}

// Both empty passes, and exactly one empty fails. Otherwise the hash must equal the one recomputed
// from the label, with set choosing the "wgs-" or the "wg-" form.
MaybeError ValidateWorkloadHash(const std::string& label, const std::string& hash, const std::string& attribute,
                                bool set) {
  if (label.empty() && hash.empty()) return std::nullopt;
  if (label.empty() || hash.empty()) {
    return MakeErr(attribute, "workload group label and hash must both be set or both be empty");
  }
  if (!set && hash != WorkloadGroupHashFromLabel(label)) {
    return MakeErr(attribute, "workload group hash does not match the provided label");
  }
  if (set && hash != WorkloadGroupSetHashFromLabel(label)) {
    return MakeErr(attribute, "workload group set hash does not match the provided label");
  }
  return std::nullopt;
}

MaybeError ValidatePrincipalShape(const PrincipalShape& p) {
  // The kind decides which single detail must be present. Any other kind skips these shape rules;
  // its list error comes from elsewhere.
  if (p.Type == "App") {
    if (!p.HasApp) return MakeErr("app", "'App' must have its information defined.");
    if (p.HasUser || p.HasExternal) return MakeErr("app", "'App' must not have 'User' or 'External' defined.");
  } else if (p.Type == "User") {
    if (!p.HasUser) return MakeErr("user", "'User' must have its information defined.");
    if (p.HasApp || p.HasExternal) return MakeErr("user", "'User' must not have 'App' or 'External' defined.");
  } else if (p.Type == "External") {
    if (!p.HasExternal) return MakeErr("external", "'External' must have its information defined.");
    if (p.HasUser || p.HasApp) return MakeErr("external", "'External' must not have 'User' or 'App' defined.");
  }
  // Only the app detail's workload fields are checked. The group hash is checked before the set
  // hash, and the first error is returned.
  if (p.HasApp) {
    if (auto e = ValidateWorkloadHash(p.WorkloadGroupLabel, p.WorkloadGroupHash, "principal.app.workloadGroupHash",
                                      false)) {
      return e;
    }
    return ValidateWorkloadHash(p.WorkloadGroupSetLabel, p.WorkloadGroupSetHash, "principal.app.workloadGroupSetHash",
                                true);
  }
  return std::nullopt;
}

// Lenient semantic versions: optional "v", major with optional minor and patch, optional
// pre-release and build parts.
bool IsSemanticVersion(const std::string& v) { return RE2::FullMatch(v, SemverPattern()); }

// Same rules as ParsePort, so a signed value such as "-1" is accepted as -1.
bool ParseListeningPort(const std::string& s, int64_t& out) { return ParsePort(s, out); }

}  // namespace corvane::backend
