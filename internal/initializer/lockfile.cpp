/*
 * Claims an exclusive, non-blocking flock on a file of the given name in the first folder that
 * lets it be opened, and hands back an owner that releases the lock by closing the descriptor.
 */
#include "internal/initializer/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/syserror.h"

namespace corvane::initializer {

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<LockFile>> ClaimLock(const std::vector<std::string>& folders, std::string_view name) {
  std::optional<base::Error> refused;
  for (const std::string& folder : folders) {
    const std::string path = folder + "/" + std::string(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      const int err = errno;
      base::Error why = base::SysError("open " + path, err);
      // Permission refusals move on to the next folder and keep only the last reason; any other
      // open error stops the search.
      if (err == EACCES || err == EPERM) {
        refused = why;
        continue;
      }
      return base::Fail(base::Errorf("unable to open file lock ({}): {}", path, why));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<LockFile>(fd);
    const int err = errno;
    ::close(fd);
    // Another holder has the lock: the result is success with a null pointer, not an error.
    if (err == EWOULDBLOCK) return std::unique_ptr<LockFile>();
    return base::Fail(base::SysError("flock " + path, err));
  }
  return base::Fail(base::Errorf("unable to open file lock: {}", refused.value_or(base::MakeError("no folder"))));
}

}  // namespace corvane::initializer
