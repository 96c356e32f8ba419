/*
 * Reads and writes files with checks on links and ownership. Reads open the path, refusing or
 * following links, check the opened descriptor with fstat and read it whole up to a size limit;
 * trusted reads also demand a regular file owned by root or the effective user and not writable by
 * group or others, and, when following, the same owner rule for every link on the way. Writes go
 * to a temporary file in the target's folder that is synced, renamed over the path, then made
 * durable by syncing the folder.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace corvane::base {

// Function-local statics give each sentinel one identity across calls, which Is() compares.
const Error& ErrSymlink() {
  static const Error e = Error::New("refusing to follow symbolic link");
  return e;
}
const Error& ErrUntrustedFile() {
  static const Error e = Error::New("untrusted file");
  return e;
}

namespace {

// Owns one descriptor; Close returns close's result and sets -1 so the destructor does not close
// again, and a negative descriptor from a failed open is never closed.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that close may carry for a written file.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Splits at the last slash: "a/b/c" gives {"a/b", "c"}, "c" gives {".", "c"}, "/c" gives {"/",
// "c"}, and "a/" gives {"a", ""}.
std::pair<std::string, std::string> SplitPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  if (slash == 0) return {"/", std::string(path.substr(1))};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

Status WriteAll(int fd, std::string_view data) {
  // write may take only part of the data, so the loop advances by what was written and retries on
  // EINTR.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<int> OpenNoFollow(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // With O_NOFOLLOW a link as the last path element fails with ELOOP, which becomes ErrSymlink
    // so callers can tell it from other open failures.
    if (errno == ELOOP) return Fail(Errorf("{}: {}", ErrSymlink(), path));
    return Fail(Wrap(SysError("open", errno), fmt::format("unable to read {}", path)));
  }
  return fd;
}

Status CheckStat(const struct stat& st, std::string_view path) {
  auto untrusted = [&](std::string_view why) { return Fail(Errorf("{} {}: {}", ErrUntrustedFile(), path, why)); };
  if (S_ISLNK(st.st_mode)) return untrusted("is a symbolic link");
  if (!S_ISREG(st.st_mode)) return untrusted("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return untrusted(fmt::format("owned by uid {}, neither root nor uid {}", st.st_uid, ::geteuid()));
  }
  // Only permission bits are printed: a 0664 file shows "mode 0664" and is refused for its group
  // write bit, while 0644 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return untrusted(fmt::format("mode {:04o} is writable by group or others", st.st_mode & 07777));
  return Ok();
}

Result<std::string> ReadOpen(int fd, std::string_view path, std::size_t max_size) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(SysError("read", errno), fmt::format("unable to read {}", path)));
    }
    if (n == 0) return out;
    // The limit is tested before appending, so a file of exactly max_size bytes reads and one byte
    // more fails.
    if (out.size() + static_cast<std::size_t>(n) > max_size) {
      return Fail(Errorf("unable to read {}: larger than {} bytes", path, max_size));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Every link on the way from path to the file must belong to root or to this user: a link that
// someone else made (in a folder open to all) must not lead us to a file of their choosing.
Status CheckLinkChain(std::string_view path) {
  std::string at(path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return Fail(Wrap(SysError("stat", errno), fmt::format("unable to check {}", at)));
    if (!S_ISLNK(st.st_mode)) return Ok();
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return Fail(Errorf("{} {}: link {} owned by uid {}, neither root nor uid {}", ErrUntrustedFile(), path, at,
                         st.st_uid, ::geteuid()));
    }
    // readlink writes no terminator and returns a byte count, so the buffer is sized from st_size,
    // or 4096 when that is 0, plus one, then cut to n.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Wrap(SysError("readlink", errno), fmt::format("unable to check {}", at)));
    target.resize(static_cast<std::size_t>(n));
    // A relative target is joined to the link's folder: a/b/l pointing to ../x is next checked as
    // a/b/../x.
    at = target.starts_with('/') ? target : SplitPath(at).first + "/" + target;
  }
  return Fail(Errorf("unable to read {}: too many levels of symbolic links", path));
}

// Checks the opened file (the trust check, or at least a regular file) and reads it. Files
// are opened non-blocking so that a FIFO cannot stall the open; regular files ignore it.
Result<std::string> CheckAndRead(int fd, std::string_view path, std::size_t max_size, bool trusted) {
  // Taking ownership here closes fd on every return path.
  ScopedFd f(fd);
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return Fail(Wrap(SysError("stat", errno), fmt::format("unable to read {}", path)));
  if (trusted) {
    if (auto s = CheckStat(st, path); !s) return Fail(s.error());
  } else if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("unable to read {}: not a regular file", path));
  }
  return ReadOpen(f.get(), path, max_size);
}

Result<std::string> ReadFollowing(std::string_view path, std::size_t max_size, bool trusted) {
  if (trusted) {
    if (auto s = CheckLinkChain(path); !s) return Fail(s.error());
  }
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Wrap(SysError("open", errno), fmt::format("unable to read {}", path)));
  return CheckAndRead(fd, path, max_size, trusted);
}

Result<std::string> ReadChecked(std::string_view path, std::size_t max_size, bool trusted) {
  auto fd = OpenNoFollow(path);
  if (!fd) {
    // For trusted reads a link at the path is reported as an untrusted file, keeping both
    // sentinels as causes.
    if (trusted && Is(fd.error(), ErrSymlink())) return Fail(Errorf("{} {}: {}", ErrUntrustedFile(), path, ErrSymlink()));
    return Fail(fd.error());
  }
  return CheckAndRead(*fd, path, max_size, trusted);
}

}  // namespace

Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  auto fail = [&](const Error& e) { return Fail(Wrap(e, fmt::format("unable to write {}", path))); };
  auto [dir, base] = SplitPath(path);
  if (base.empty()) return Fail(Errorf("unable to write {}: not a file name", path));
  // The dot-prefixed name sits in the target's folder, so rename stays within one file system;
  // mkostemp replaces the six X characters.
  std::string tmp = fmt::format("{}/.{}.tmp-XXXXXX", dir, base);
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(SysError("create temporary file", errno));
  ScopedFd f(fd);
  // Used up to and including rename; once rename succeeds the temporary name is gone, so later
  // failures report without unlinking.
  auto cleanup = [&](const Error& e) {
    ::unlink(tmp.c_str());
    return fail(e);
  };
  // Order matters: mode, data, fsync and close (whose error is checked) all come before rename, so
  // the final name only ever points at complete data.
  if (::fchmod(f.get(), mode) != 0) return cleanup(SysError("chmod", errno));
  if (auto s = WriteAll(f.get(), data); !s) return cleanup(s.error());
  if (::fsync(f.get()) != 0) return cleanup(SysError("fsync", errno));
  if (f.Close() != 0) return cleanup(SysError("close", errno));
  if (::rename(tmp.c_str(), std::string(path).c_str()) != 0) return cleanup(SysError("rename", errno));
  // The rename is durable only once the folder itself is on disk.
  ScopedFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail(SysError("open folder", errno));
  // EINVAL from fsync means the descriptor does not support syncing, which is not treated as
  // failure.
  if (::fsync(d.get()) != 0 && errno != EINVAL) return fail(SysError("fsync folder", errno));
  return Ok();
}

Result<std::string> ReadFileNoFollow(std::string_view path, std::size_t max_size) {
  return ReadChecked(path, max_size, false);
}

// lstat keeps a link at the path itself from passing, since CheckStat refuses links.
Status CheckTrustedFile(std::string_view path) {
  struct stat st{};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return Fail(Wrap(SysError("stat", errno), fmt::format("unable to check {}", path)));
  }
  return CheckStat(st, path);
}

Result<std::string> ReadTrustedFile(std::string_view path, std::size_t max_size) {
  return ReadChecked(path, max_size, true);
}

Result<std::string> ReadFileFollowing(std::string_view path, std::size_t max_size) {
  return ReadFollowing(path, max_size, false);
}

Result<std::string> ReadTrustedFileFollowing(std::string_view path, std::size_t max_size) {
  return ReadFollowing(path, max_size, true);
}

Status CheckTrustedFileFollowing(std::string_view path) {
  if (auto s = CheckLinkChain(path); !s) return s;
  struct stat st{};
  // After the chain check, stat follows links so the final file's owner and mode are what get
  // checked.
  if (::stat(std::string(path).c_str(), &st) != 0) {
    return Fail(Wrap(SysError("stat", errno), fmt::format("unable to check {}", path)));
  }
  return CheckStat(st, path);
}

}  // namespace corvane::base
