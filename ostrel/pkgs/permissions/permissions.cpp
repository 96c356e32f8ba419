/*
 * Parses permission strings into identity-to-verb maps and checks that a requested restriction
 * lies within the current one. Parse sorts grants ahead of denials, so a denial overwrites a grant
 * in the map. Contains and Covered decide whether every verb in q is allowed by p. The three
 * Restrict functions return the narrowed value or a RestrictionsViolation error, and an empty
 * request keeps the current value.
 */
#include "ostrel/pkgs/permissions/permissions.h"

#include "base/netaddr.h"

#include <algorithm>
#include <map>

namespace corvane::permissions {
namespace {

// The message gains the "restriction violation: " prefix and the cause stays reachable as the
// wrapped error.
base::Error Violation(std::string cause) {
  base::Error c = base::MakeError(std::move(cause));
  return base::Error::WithPayload("restriction violation: " + c.Message(), RestrictionsViolation{}, {c});
}

// Grants before denials, byte order within each, so a denial overrides a grant.
void SortPermissions(std::vector<std::string>& perms) {
  std::sort(perms.begin(), perms.end(), [](const std::string& a, const std::string& b) {
    bool da = !a.empty() && a[0] == '-', db = !b.empty() && b[0] == '-';
    if (da != db) return !da;
    return a < b;
  });
}

// Returns at most max_parts pieces, the last holding the rest: "a:b:c:d" with 3 gives "a", "b",
// "c:d". There is always at least one piece; the empty text gives one empty piece.
std::vector<std::string> SplitOn(const std::string& s, char sep, std::size_t max_parts) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() + 1 < max_parts) {
    auto pos = s.find(sep, start);
    if (pos == std::string::npos) break;
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

PermissionMap Parse(std::vector<std::string>& perms, std::string_view target) {
  SortPermissions(perms);
  PermissionMap out;
  for (const auto& p : perms) {
    auto parts = SplitOn(p, ':', 3);
    // A string without a colon yields one part and is skipped.
    if (parts.size() < 2) continue;
    // An empty target list ("a:get:") counts as no targets.
    if (parts.size() == 3 && !parts[2].empty()) {
      if (target.empty()) continue;
      // "a:get:t1,t2" counts only when target is t1 or t2; with an empty target every targeted
      // string is dropped.
      auto ids = SplitOn(parts[2], ',', std::string::npos);
      if (std::find(ids.begin(), ids.end(), target) == ids.end()) continue;
    }
    std::string ident = parts[0];
    bool grant = true;
    if (!ident.empty() && ident[0] == '-') {
      grant = false;
      ident.erase(0, 1);
    }
    auto& verbs = out[ident];
    // Assignment, not insertion: after sorting, "-a:get" comes after "a:get" and leaves get set to
    // false.
    for (const auto& v : SplitOn(parts[1], ',', std::string::npos)) verbs[v] = grant;
  }
  return out;
}

// A verb is granted when allowed by name or by "*", and denied by name beats any wildcard.
namespace {
// A denial of the verb by name, under this identity or "*", wins. Otherwise a grant of the verb or
// of "*" under either identity allows it. A denied "*" verb does not deny verbs granted by name.
bool Covered(const PermissionMap& p, const std::string& ident, const std::string& verb) {
  auto lookup = [&](const std::string& id) -> const Permissions* {
    auto it = p.find(id);
    return it == p.end() ? nullptr : &it->second;
  };
  const auto* own = lookup(ident);
  const auto* star = lookup("*");
  auto denied = [&](const Permissions* m) {
    if (!m) return false;
    auto it = m->find(verb);
    return it != m->end() && !it->second;
  };
  if (denied(own) || denied(star)) return false;
  auto granted = [&](const Permissions* m, const std::string& v) {
    if (!m) return false;
    auto it = m->find(v);
    return it != m->end() && it->second;
  };
  return granted(own, verb) || granted(star, verb) || granted(own, "*") || granted(star, "*");
}
}  // namespace

bool Contains(const PermissionMap& p, const PermissionMap& q) {
  if (p.empty()) return false;
  // has_star lets identities missing from p pass the first check, but only when "*" has at least
  // one verb entry.
  bool has_star = p.count("*") && !p.at("*").empty();
  for (const auto& [ident, verbs] : q) {
    if (!p.count(ident) && !has_star) return false;
    for (const auto& [verb, _] : verbs) {
      if (!Covered(p, ident, verb)) return false;
    }
  }
  return true;
}


base::Result<std::string> RestrictNamespace(const Restrictions& current, const std::string& requested) {
  const std::string& c = current.namespace_;
  // With no current namespace, any request is taken, including the empty one.
  if (c.empty()) return requested;
  if (requested.empty() || requested == c) return c;
  // Children must follow a "/", so "/orgs/acme" admits "/orgs/acme/x" but not "/orgs/acmeco".
  std::string prefix = c.back() == '/' ? c : c + "/";
  if (requested.starts_with(prefix)) return requested;
  return base::Fail(Violation("restricted namespace must be empty, '" + c + "' or one of its children"));
}

base::Result<std::vector<std::string>> RestrictNetworks(const Restrictions& current,
                                                        const std::vector<std::string>& requested) {
  // With no current networks, the request is returned without being parsed.
  if (requested.empty()) return current.networks;
  if (current.networks.empty()) return requested;
  for (const auto& r : requested) {
    auto rb = base::ParseCidr(r);
    if (!rb) return base::Fail(rb.error());
    bool inside = false;
    for (const auto& n : current.networks) {  // every current network is parsed, as before
      auto nb = base::ParseCidr(n);
      if (!nb) return base::Fail(nb.error());
      // A requested network passes when at least one current network covers it; any current
      // network that fails to parse fails the call.
      if (nb->Covers(*rb)) inside = true;
    }
    if (!inside) return base::Fail(Violation("restricted networks must not overlap the current ones"));
  }
  return requested;
}

base::Result<std::vector<std::string>> RestrictPermissions(const Restrictions& current,
                                                           std::vector<std::string> requested) {
  // An empty request keeps the current list; with no current permissions the request is returned
  // as it is.
  if (requested.empty()) return current.permissions;
  if (!current.permissions.empty()) {
    // A target-specific request cannot be checked against the current set: refuse it rather
    // than let the parse drop it and call the rest contained.
    for (const auto& p : requested) {
      auto parts = SplitOn(p, ':', 3);
      if (parts.size() == 3 && !parts[2].empty()) {
        return base::Fail(Violation("restricted permissions must not be more permissive than the current ones"));
      }
    }
    // Parse sorts its argument, so the current list is copied; requested is already a by-value
    // parameter.
    std::vector<std::string> cur = current.permissions;
    PermissionMap p = Parse(cur, "");
    PermissionMap q = Parse(requested, "");
    if (!Contains(p, q)) {
      return base::Fail(Violation("restricted permissions must not be more permissive than the current ones"));
    }
  }
  return requested;
}

}  // namespace corvane::permissions
