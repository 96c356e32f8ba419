// Whether a path names a program that can be started.
#pragma once

#include <string>

namespace corvane::executable {

// An existing regular file (a link is followed) with at least one execute bit.
bool Check(const std::string& path);

}  // namespace corvane::executable
