/*
 * Uses stat, which follows links, to require a regular file carrying any of the three execute
 * bits.
 */
#include "internal/platform/executable/executable.h"

#include <sys/stat.h>

namespace corvane::executable {

bool Check(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace corvane::executable
