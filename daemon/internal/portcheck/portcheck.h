// Whether a local TCP address is free to listen on.
#pragma once

#include <string_view>

namespace corvane::daemon::portcheck {

// Listens on the address and closes the listener at once; false when the listen fails.
bool IsHostPortFree(std::string_view address);

}  // namespace corvane::daemon::portcheck
