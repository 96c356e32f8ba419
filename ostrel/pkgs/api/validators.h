// Checks of the token-issue request. Their errors carry the subject "ostrel", apart from the
// records framework's own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessary/errors.h"

namespace corvane::ostrel::api {

using MaybeError = std::optional<tessary::Error>;

inline constexpr const char* kSubject = "ostrel";

class Issue;

// The source-type rules: the input matching the source type must be present, and a token of
// the service itself cannot be exchanged for a refresh token. At most one error.
MaybeError ValidateIssue(const Issue& issue);

// Empty, or a duration text such as 90m or 1h30m.
MaybeError ValidateDuration(const std::string& attribute, const std::string& value);

// An IPv4 or IPv6 address, "/", and a prefix length within the address's bits; the empty
// text fails. No data when the attribute name is empty.
MaybeError ValidateCIDR(const std::string& attribute, const std::string& value);

// ValidateCIDR on each entry in order, stopping at the first failure.
MaybeError ValidateCIDRList(const std::string& attribute, const std::optional<std::vector<std::string>>& values);

}  // namespace corvane::ostrel::api
