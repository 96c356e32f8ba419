// Escaping for URL query components.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

// Query-component escaping as form encoding does it: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" in upper-case hex.
std::string QueryEscape(std::string_view s);
// The inverse: "+" becomes a space and "%XX" its byte; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace corvane::base
