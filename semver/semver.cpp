/*
 * Parses semantic version text into a Version, writes it back in canonical form and orders
 * versions by precedence. Parse peels off build metadata at the first "+", then the pre-release at
 * the first remaining "-", and only then splits the core at its two dots. Number and Identifiers
 * check each part. CompareIdentifier's length-first ordering relies on Identifiers refusing
 * leading zeros in numeric pre-release identifiers.
 */
#include "semver/semver.h"

#include <fmt/format.h>

namespace corvane::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Empty text is not all digits, so an empty core part fails as not a number.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return !s.empty();
}

base::Error Invalid(std::string_view text, std::string_view why) {
  return base::MakeError(fmt::format("invalid semantic version '{}': {}", text, why));
}

// A core number: digits only, no leading zero, at most 2^64-1.
base::Result<uint64_t> Number(std::string_view text, std::string_view part, std::string_view s) {
  if (!AllDigits(s)) return base::Fail(Invalid(text, fmt::format("{} version is not a number", part)));
  if (s.size() > 1 && s[0] == '0') return base::Fail(Invalid(text, fmt::format("{} version has a leading zero", part)));
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The check runs before multiplying: a digit fits only if v ≤ (UINT64_MAX − d) / 10. For
    // "18446744073709551615" the last step has v = 1844674407370955161 and d = 5, which passes.
    // With d = 6 the bound becomes 1844674407370955160, and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return base::Fail(Invalid(text, fmt::format("{} version is too large", part)));
    v = v * 10 + d;
  }
  return v;
}

// Splits on every dot, so "a..b", a trailing dot and an empty remainder such as "1.2.3-" all
// produce an empty identifier and fail. Only pre-release identifiers are refused for numeric
// leading zeros, so build identifiers like "001" pass.
base::Result<std::vector<std::string>> Identifiers(std::string_view text, std::string_view s, bool prerelease) {
  std::vector<std::string> out;
  for (;;) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return base::Fail(Invalid(text, "empty identifier"));
    for (char c : id) {
      if (!IsIdentChar(c)) return base::Fail(Invalid(text, fmt::format("invalid character in identifier '{}'", id)));
    }
    if (prerelease && AllDigits(id) && id.size() > 1 && id[0] == '0') {
      return base::Fail(Invalid(text, fmt::format("numeric identifier '{}' has a leading zero", id)));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers without leading zeros compare by length first, then digit
// by digit.
int CompareIdentifier(const std::string& a, const std::string& b) {
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (an) return -1;
  if (bn) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string Join(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back('.');
    out += ids[i];
  }
  return out;
}

}  // namespace

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!prerelease.empty()) out += "-" + Join(prerelease);
  if (!metadata.empty()) out += "+" + Join(metadata);
  return out;
}

base::Result<Version> Parse(std::string_view text) {
  std::string_view s = text;
  // Only a single lowercase "v" is dropped.
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  // "+" is searched first because build identifiers may contain "-": "1.2.3-a+b-c" gives metadata
  // "b-c" and pre-release "a". A later "-" inside the pre-release stays in its identifier, as in
  // "alpha-1".
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    auto ids = Identifiers(text, s.substr(plus + 1), false);
    if (!ids) return base::Fail(ids.error());
    v.metadata = std::move(*ids);
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    auto ids = Identifiers(text, s.substr(dash + 1), true);
    if (!ids) return base::Fail(ids.error());
    v.prerelease = std::move(*ids);
    s = s.substr(0, dash);
  }
  auto d1 = s.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : s.find('.', d1 + 1);
  if (d2 == std::string_view::npos || s.find('.', d2 + 1) != std::string_view::npos) {
    return base::Fail(Invalid(text, "expected MAJOR.MINOR.PATCH"));
  }
  auto major = Number(text, "major", s.substr(0, d1));
  if (!major) return base::Fail(major.error());
  auto minor = Number(text, "minor", s.substr(d1 + 1, d2 - d1 - 1));
  if (!minor) return base::Fail(minor.error());
  auto patch = Number(text, "patch", s.substr(d2 + 1));
  if (!patch) return base::Fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int Compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // If either side lacks a pre-release, the two are equal only when neither has one. Otherwise the
  // side without one ranks higher, so 1.0.0 > 1.0.0-rc.1.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher, so 1.0.0-alpha <
  // 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace corvane::semver
