// Narrowing of token restrictions: a requested restriction may only lie within the current one.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "ostrel/pkgs/token/identity_token.h"

namespace corvane::token {

// Marks a refused narrowing; found with base::As<RestrictionsViolation>.
struct RestrictionsViolation {};

base::Result<std::string> RestrictNamespace(const Restrictions& current, const std::string& requested);
base::Result<std::vector<std::string>> RestrictNetworks(const Restrictions& current,
                                                        const std::vector<std::string>& requested);
base::Result<std::vector<std::string>> RestrictPermissions(const Restrictions& current,
                                                           std::vector<std::string> requested);

}  // namespace corvane::token
