// The single-instance lock of a program: an exclusive, non-blocking flock on a lock file that
// is never written to and never deleted. Held while the file stays open.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::initializer {

// An open lock file; closing it releases the lock.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int fd_;
};

// Takes the lock on `name` (created with mode 0600, never through a link) in the first of the
// folders that lets us open it: a folder that refuses us for lack of permission passes to the
// next. nullptr when another process holds the lock.
base::Result<std::unique_ptr<LockFile>> ClaimLock(const std::vector<std::string>& folders, std::string_view name);

}  // namespace corvane::initializer
