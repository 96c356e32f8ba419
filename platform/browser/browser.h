// Opening a web address in the user's default browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::browser {

// Runs the desktop's opener (xdg-open) with the address as its one argument and waits for it.
// Only http and https addresses are opened. Fails when the opener cannot be started or ends
// with a non-zero status.
base::Status Open(std::string_view url);

// The same with another opener program (tests, other desktops).
base::Status OpenWith(const std::string& program, std::string_view url);

}  // namespace corvane::browser
