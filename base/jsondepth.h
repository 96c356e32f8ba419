// Bounds for JSON texts from outside, checked before a recursive parser runs.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::base {

// How deeply arrays and objects nest in a JSON text; brackets inside strings do not count.
// One linear pass, so it is safe to run on any input before parsing it.
std::size_t JsonNestingDepth(std::string_view text);

}  // namespace corvane::base
