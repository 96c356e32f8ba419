// Helpers of the package that the update engine shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "selfupdate/selfupdate.h"

namespace corvane::selfupdate {

// Lexical path cleaning on "/" separators: repeated separators become one, "."
// elements go,
// ".." removes the element before it (and is dropped at the root), no trailing
// "/"; "" is ".".
std::string CleanSlashPath(std::string_view p);

// The logger set with SetLogger.
std::shared_ptr<Logger> CurrentLogger();

}  // namespace corvane::selfupdate
