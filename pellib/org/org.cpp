/*
 * Builds and checks organisation namespace paths of the form "/orgs/<org>[/<scope>[/<project>]]".
 * NamespaceFromClaims scans "@key=value" claims with TakeValue, and IsOrgRoot tests whether a path
 * names only an organisation.
 */
#include "pellib/org/org.h"

#include <algorithm>

namespace corvane::pellib::org {

namespace {

bool TakeValue(std::string_view claim, std::string_view prefix, std::string& out) {
  if (!claim.starts_with(prefix)) return false;
  out = std::string(claim.substr(prefix.size()));
  return true;
}

}  // namespace

std::string NamespaceFromClaims(const std::vector<std::string>& claims) {
  std::string org, scope, project;
  for (const auto& c : claims) {
    // The || chain stops at the first prefix that matches, so each claim fills at most one value
    // and a later claim overwrites an earlier one. "@scope:project=web" does not match "@scope="
    // because ':' follows "@scope".
    TakeValue(c, "@org=", org) || TakeValue(c, "@scope=", scope) || TakeValue(c, "@scope:project=", project);
  }
  if (org.empty()) return {};
  std::string ns = "/orgs/" + org;
  if (!scope.empty()) {
    ns += "/" + scope;
    if (!project.empty()) ns += "/" + project;
  }
  return ns;
}

bool IsOrgRoot(std::string_view ns) {
  if (!ns.starts_with("/orgs/")) return false;
  // Exactly two slashes give the three parts "", "orgs" and the organisation.
  if (std::count(ns.begin(), ns.end(), '/') != 2) return false;
  // "/orgs/" alone also has two slashes, but its organisation is empty, so the length must exceed
  // the prefix.
  return ns.size() > std::string_view("/orgs/").size();
}

}  // namespace corvane::pellib::org
