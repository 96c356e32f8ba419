// Organisation namespaces: "/orgs/<org>[/<scope>[/<project>]]".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::pellib::org {

// The namespace a user's claims place it in: the last "@org=", "@scope=" and
// "@scope:project=" values win; a project without a scope is ignored. Empty without an org.
std::string NamespaceFromClaims(const std::vector<std::string>& claims);

// True for "/orgs/<org>" with a non-empty organisation and nothing below it.
bool IsOrgRoot(std::string_view ns);

}  // namespace corvane::pellib::org
