// Header names in their canonical form, as HTTP clients send them.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// "content-type" -> "Content-Type": the first letter and each letter after "-" upper case, the
// rest lower case. A name holding a space or another byte that is not a token character is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace corvane::base
