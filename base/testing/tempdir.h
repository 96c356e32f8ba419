// A fresh folder for a test's sockets. A Unix socket's path holds at most 107 bytes, so the
// folder lies directly in /tmp whatever TMPDIR names: a long TMPDIR must not make a test fail.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::base::testing {

// Makes /tmp/<prefix>-XXXXXX (mode 0755, so peers running as other users reach it); the caller
// removes it.
inline std::filesystem::path ShortTempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

}  // namespace corvane::base::testing
