// Errors from system calls, carrying errno for callers that must tell cases apart.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::base {

struct SysErrno {
  int value;
};

// "<op>: <strerror text in lower case>", with SysErrno as payload.
Error SysError(std::string_view op, int err);

// The errno an error carries anywhere in its chain, or 0.
int ErrnoOf(const Error& e);

}  // namespace corvane::base
