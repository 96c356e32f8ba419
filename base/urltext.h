// Escaping for URL query components.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// Query-component escaping as form encoding does it: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" in upper-case hex.
std::string QueryEscape(std::string_view s);

}  // namespace corvane::base
