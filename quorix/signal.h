// A one-shot hook for SIGINT and SIGTERM: the first signal runs the callback (typically the
// cancel function of the program's root context); after it has returned, a further signal
// gets the default action and ends the process.
#pragma once

#include <functional>

namespace corvane::quorix {

// Blocks SIGINT and SIGTERM in the calling thread (call it first in main, before any other
// thread starts, so that every thread inherits the mask) and starts a task that waits for
// them. Returns at once. Calling it again replaces the earlier hook.
void InstallSIGINTHandler(std::function<void()> callback);

}  // namespace corvane::quorix
