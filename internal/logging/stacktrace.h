// The calling thread's stack as text, one frame per line, for the log line of a failure that
// unwound a program's top-level task.
#pragma once

#include <string>

namespace corvane::logging {

std::string StackTrace();

}  // namespace corvane::logging
