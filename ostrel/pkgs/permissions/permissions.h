// Permission maps and the narrowing of a token's restrictions: a requested restriction may only
// lie within the current one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::permissions {

// Verb -> granted (true) or denied (false). The verb "*" stands for every verb.
using Permissions = std::map<std::string, bool>;
// Identity -> its verbs. The identity "*" stands for every identity.
using PermissionMap = std::map<std::string, Permissions>;

// Parses "identity:verbs[:targets]" strings ("-identity" denies). Sorts `perms` in place,
// grants before denials, so a denial always overrides a grant. Strings that name targets count
// only when `target` is one of them; strings without a colon are skipped.
PermissionMap Parse(std::vector<std::string>& perms, std::string_view target);

// Whether the current map p allows everything the requested map q names. An empty p contains
// nothing; an explicit denial in p beats any wildcard grant.
bool Contains(const PermissionMap& p, const PermissionMap& q);

// What a token may do, narrowed step by step (namespace, permission strings, CIDR networks).
struct Restrictions {
  std::string namespace_;                // "namespace"
  std::vector<std::string> permissions;  // "perms"
  std::vector<std::string> networks;     // "networks"

  bool Zero() const { return namespace_.empty() && permissions.empty() && networks.empty(); }
  bool operator==(const Restrictions&) const = default;
};

// Marks a refused narrowing ("restriction violation: <cause>"); found with
// base::As<RestrictionsViolation>, the cause reachable through the error.
struct RestrictionsViolation {};

base::Result<std::string> RestrictNamespace(const Restrictions& current, const std::string& requested);
base::Result<std::vector<std::string>> RestrictNetworks(const Restrictions& current,
                                                        const std::vector<std::string>& requested);
base::Result<std::vector<std::string>> RestrictPermissions(const Restrictions& current,
                                                           std::vector<std::string> requested);

}  // namespace corvane::permissions
