/*
 * Captures at most 64 frames with backtrace, one symbol line each; the result is empty when
 * backtrace_symbols returns null.
 */
#include "internal/logging/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace corvane::logging {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string s;
  for (int i = 0; i < n && names != nullptr; ++i) s += std::string(names[i]) + "\n";
  std::free(names);
  return s;
}

}  // namespace corvane::logging
