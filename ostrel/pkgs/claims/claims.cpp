/*
 * Splits key=value tags and groups them by key. The checks run in a fixed order, so a short tag
 * reports its length before any other fault.
 */
#include "ostrel/pkgs/claims/claims.h"

namespace corvane::claims {

base::Result<std::pair<std::string, std::string>> Split(std::string_view tag) {
  // Fewer than three characters cannot hold a key, "=" and a value.
  if (tag.size() < 3) return base::Fail(base::Errorf("invalid tag: invalid length '{}'", tag));
  if (tag.front() == '=') return base::Fail(base::Errorf("invalid tag: missing key '{}'", tag));
  auto eq = tag.find('=');
  if (eq == std::string_view::npos) {
    return base::Fail(base::Errorf("invalid tag: missing equal symbol '{}'", tag));
  }
  if (eq == tag.size() - 1) return base::Fail(base::Errorf("invalid tag: missing value '{}'", tag));
  return std::pair{std::string(tag.substr(0, eq)), std::string(tag.substr(eq + 1))};
}

base::Result<Map> ToMap(const std::vector<std::string>& tags) {
  Map out;
  for (const auto& tag : tags) {
    auto kv = Split(tag);
    if (!kv) return base::Fail(kv.error());
    // A repeated key appends, keeping the tag order.
    out[kv->first].push_back(std::move(kv->second));
  }
  return out;
}

}  // namespace corvane::claims
