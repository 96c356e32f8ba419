/*
 * Gives the scanner its access to files. Each path is first resolved with realpath, then checked
 * against the other profiles' homes (and, for ReadFile, a scope folder), then opened without
 * following links, so a link swapped in after resolution is not followed. Errors meaning the path
 * is not there for this user give absent or skipped results; other system errors become failures
 * naming the call and errno. Walk descends through folder descriptors opened relative to their
 * parent, calling the visit hook at each entry and counting depth and entries against Limits. The
 * path helpers are lexical only and never touch the disk.
 */
#include "internal/scanner/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/syserror.h"
#include "internal/logging/log.h"
#include "platform/locations/locations.h"

namespace corvane::scanner {
namespace {

// Errors that mean "not there for this user": the path is missing, a part of it is not a
// folder, the user may not see it, or it is a loop of links.
bool Unreachable(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == ELOOP; }

// realpath with a null buffer allocates the result, which the unique_ptr frees. On failure errno
// is copied into *err right away, before any other call can change it, so callers can sort it with
// Unreachable. The result follows every link, which is what makes the home and scope checks
// meaningful.
std::optional<std::string> RealPath(const std::string& path, int* err) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    *err = errno;
    return std::nullopt;
  }
  return std::string(real.get());
}

// Whole-component prefix test on canonical paths: "/home/a" contains "/home/a" and "/home/a/x" but
// not "/home/ab". The root folder contains every path.
bool Within(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Opens a canonical path refusing any link on the way, so that nothing swapped in after the
// path was resolved is followed.
int OpenNoLinks(const std::string& real) {
  // RESOLVE_NO_SYMLINKS refuses a link in any component, not only the last one. O_NONBLOCK keeps
  // the open of a FIFO from waiting for a writer.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, real.c_str(), &how, sizeof how);
  // When openat2 is missing (ENOSYS) or refused with EPERM, plain open is used instead; its
  // O_NOFOLLOW checks only the final component.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }
  // On failure this is -1 with errno still set from the last call, which is what callers read.
  return static_cast<int>(fd);
}

// Owns one descriptor and closes it on scope exit, so every early return releases it. Copying is
// deleted so it is closed exactly once, and a negative value means nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const base::Error& ErrWalkCut() {
  // A single instance that is never freed, so it stays valid through static destruction; walks
  // compare errors against it with base::Is.
  static const base::Error& e = *new base::Error(base::Error::New("walk cut short"));
  return e;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which it does not accept.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The loop runs to pos == size so the part after the last slash is still taken; a trailing slash
  // then yields an empty part, which is dropped.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." cancels the previous kept part. In a relative path with nothing to cancel it is
      // kept, and in a rooted one it is dropped: "a/../../c" gives "../c" and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty side is ignored instead of leaving a leading or trailing slash; otherwise the joined
  // text is cleaned, so JoinPath("/home/u", "../x") gives "/home/x".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  if (path.size() == 1) return "/";
  return std::string(path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept before cleaning so "/x" gives "/" rather than an empty path; "a/b" gives
  // "a", and a path with no slash gives ".".
  return CleanPath(path.substr(0, slash + 1));
}

base::Result<std::string> NormalizePath(std::string_view path, std::string_view home, std::string_view root) {
  path = locations::TrimProbePath(path);
  if (path.empty()) return base::Fail("path is empty");
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Only a leading "~/" is expanded, and it is joined before the root prefix, so paths from the
  // home folder are never moved below root.
  if (p.starts_with("~/")) return JoinPath(home, p.substr(2));
  // With root "/mnt/img", "/etc/x" becomes "/mnt/img/etc/x".
  if (!root.empty() && p.starts_with("/")) p = std::string(root) + p;
  return CleanPath(p);
}

Files::Files(std::string home, std::vector<std::string> other_homes, Limits limits)
    : home_(std::move(home)), limits_(limits) {
  // Each other home is canonicalised so it compares with the realpath results checked in Allowed.
  // A home that cannot be resolved is kept lexically cleaned; home_ itself is stored as given.
  for (auto& h : other_homes) {
    int err = 0;
    auto real = RealPath(h, &err);
    other_homes_.push_back(real ? *real : CleanPath(h));
  }
}

bool Files::Allowed(const std::string& real) const {
  for (const auto& h : other_homes_) {
    // A real path equal to or below any other home is refused; with no other homes, every path is
    // allowed.
    if (Within(real, h)) return false;
  }
  return true;
}

base::Result<Files::Kind> Files::Lookup(const std::string& path) const {
  int err = 0;
  auto real = RealPath(path, &err);
  if (!real) {
    if (Unreachable(err)) return Kind::kAbsent;
    return base::Fail(base::SysError("stat " + path, err));
  }
  if (!Allowed(*real)) {
    logging::Debug("Not following a path into another user's home", {{"path", path}});
    return Kind::kAbsent;
  }
  struct stat st {};
  // stat here follows links, so a link to a folder reports kFolder. Anything that is not a folder,
  // a device included, reports kFile.
  if (::stat(real->c_str(), &st) != 0) {
    if (Unreachable(errno)) return Kind::kAbsent;
    return base::Fail(base::SysError("stat " + path, errno));
  }
  return S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kFile;
}

Files::Read Files::ReadFile(const std::string& path, const std::string& scope) const {
  // The default Read has outcome kSkip and no error, so each bare return below is a silent skip.
  Read r;
  int err = 0;
  auto real = RealPath(path, &err);
  if (!real) {
    if (!Unreachable(err)) r = Read{Read::Outcome::kStatFailed, "", base::SysError("stat " + path, err)};
    return r;
  }
  if (!Allowed(*real)) {
    logging::Debug("Not following a path into another user's home", {{"path", path}});
    return r;
  }
  if (!scope.empty()) {
    // The scope is resolved too, so a scope reached through a link still compares with the
    // resolved file. A scope that cannot be resolved skips the file.
    auto real_scope = RealPath(scope, &err);
    if (!real_scope || !Within(*real, *real_scope)) {
      logging::Debug("Not following a link out of the folder being scanned", {{"path", path}, {"folder", scope}});
      return r;
    }
  }
  Fd fd(OpenNoLinks(*real));
  if (fd.get() < 0) {
    if (!Unreachable(errno)) r = Read{Read::Outcome::kReadFailed, "", base::SysError("open " + path, errno)};
    return r;
  }
  struct stat st {};
  // fstat on the opened descriptor describes the very file that was opened, not whatever the path
  // names now.
  if (::fstat(fd.get(), &st) != 0) return Read{Read::Outcome::kStatFailed, "", base::SysError("stat " + path, errno)};
  if (!S_ISREG(st.st_mode)) {
    logging::Debug("Skipping a path that is not a regular file", {{"path", path}});
    return r;
  }
  auto too_large = [&](uint64_t size) {
    logging::Info("Skipping file larger than the read limit",
                  {{"path", path}, {"size", size}, {"limit", static_cast<uint64_t>(limits_.max_file)}});
  };
  // A file exactly max_file bytes long is accepted; only a larger one is refused before reading.
  if (static_cast<uint64_t>(st.st_size) > limits_.max_file) {
    too_large(static_cast<uint64_t>(st.st_size));
    return r;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (Unreachable(errno)) return r;
      return Read{Read::Outcome::kReadFailed, "", base::SysError("read " + path, errno)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The size is checked again during the read because the file may grow after fstat; the file is
    // dropped as soon as it passes the limit.
    if (data.size() > limits_.max_file) {  // grew while we read
      too_large(data.size());
      return r;
    }
  }
  return Read{Read::Outcome::kOk, std::move(data), std::nullopt};
}

base::Result<std::optional<std::vector<Files::Entry>>> Files::ReadDir(const std::string& path) const {
  int err = 0;
  auto real = RealPath(path, &err);
  if (!real) {
    // Unlike Unreachable, this list leaves out ENOTDIR, so naming a file as a folder fails with an
    // error instead of giving nullopt.
    if (err == ENOENT || err == EACCES || err == EPERM || err == ELOOP) return std::nullopt;
    return base::Fail(base::SysError("open " + path, err));
  }
  if (!Allowed(*real)) {
    logging::Debug("Not following a path into another user's home", {{"path", path}});
    return std::nullopt;
  }
  Fd fd(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == EACCES || errno == EPERM) return std::nullopt;
    return base::Fail(base::SysError("open " + path, errno));
  }
  // fdopendir takes over the descriptor it is given, and closedir closes it. The duplicate leaves
  // fd open for the fstatat calls on entries. If dup fails, fdopendir gets -1 and this returns an
  // error.
  DIR* d = ::fdopendir(::dup(fd.get()));
  if (!d) return base::Fail(base::SysError("open " + path, errno));
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems leave d_type unknown. fstatat without following links then decides, so a
    // link to a folder counts as a non-folder, and a failed stat does too.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(Entry{std::move(name), folder});
  }
  ::closedir(d);
  // Sorting by name gives callers the same order on every pass, whatever order readdir used.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

base::Result<std::vector<std::string>> Files::Walk(const std::string& root,
                                                   const std::function<bool(const std::string&)>& want,
                                                   const Visit& visit) const {
  std::vector<std::string> found;
  int err = 0;
  auto real = RealPath(root, &err);
  if (!real) {
    if (Unreachable(err)) return found;
    return base::Fail(base::Errorf("unable to get stat info on path '{}': {}", root, base::SysError("stat " + root, err)));
  }
  if (!Allowed(*real)) {
    logging::Debug("Not following a path into another user's home", {{"path", root}});
    return found;
  }
  struct stat st {};
  // lstat is on root as given, not its real path, so a root that is itself a link is reported as a
  // single file below and never walked.
  if (::lstat(root.c_str(), &st) != 0) {
    if (Unreachable(errno)) return found;
    return base::Fail(base::Errorf("unable to get stat info on path '{}': {}", root, base::SysError("stat " + root, errno)));
  }
  // The visit runs once for the root before anything else, so a pause or cut takes effect even for
  // a single-file root.
  if (auto s = visit(); !s) {
    if (base::Is(s.error(), ErrWalkCut())) return found;
    return base::Fail(s.error());
  }
  if (!S_ISDIR(st.st_mode)) {  // a file, or a link that is not followed
    if (want(BaseName(root))) found.push_back(root);
    return found;
  }
  // The root counts as the first visited entry.
  std::size_t visited = 1;
  bool told = false;
  // The limit is logged at most once per walk, even when several folders reach it.
  auto limit = [&](std::string_view what) {
    if (!told) logging::Info("Crawl limit reached", {{"path", root}, {"limit", what}});
    told = true;
  };
  // Depth first in name order, each folder opened relative to its parent without following
  // links, so a folder swapped for a link meanwhile is not entered.
  std::function<base::Status(int, const std::string&, std::size_t)> walk =
      [&](int dirfd, const std::string& dir, std::size_t depth) -> base::Status {
    DIR* d = ::fdopendir(::dup(dirfd));
    if (!d) return base::Fail(base::Errorf("unable to get stat info on path '{}': {}", dir, base::SysError("open " + dir, errno)));
    // Every name is read and the stream closed before any entry is processed. Only the chain of
    // parent descriptors stays open during recursion, one per level.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") entries.emplace_back(std::move(name), e->d_type);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      // The check comes before counting, so with max_entries 50000 and the root already counted,
      // at most 49999 entries below the root are visited.
      if (visited >= limits_.max_entries) {
        limit("entries");
        return base::Ok();
      }
      ++visited;
      std::string path = dir + "/" + name;
      // Any visit error ends the whole walk; the top level tells ErrWalkCut apart from a real
      // failure.
      if (auto s = visit(); !s) return s;
      bool folder = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(dirfd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
          if (Unreachable(errno)) continue;
          return base::Fail(base::Errorf("unable to get stat info on path '{}': {}", path, base::SysError("stat " + path, errno)));
        }
        folder = S_ISDIR(est.st_mode);
      }
      if (!folder) {
        if (want(name)) found.push_back(path);
        continue;
      }
      // The root's children are at depth 1. Entries down to max_depth levels below the root are
      // listed, but folders at that level are not entered.
      if (depth >= limits_.max_depth) {
        limit("depth");
        continue;
      }
      // The folder is opened relative to its parent with O_NOFOLLOW. If it was swapped for a link
      // since readdir, the open fails with an errno in the unreachable set and the entry is passed
      // over.
      Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (sub.get() < 0) {
        if (Unreachable(errno)) continue;
        return base::Fail(base::Errorf("unable to get stat info on path '{}': {}", path, base::SysError("open " + path, errno)));
      }
      if (auto s = walk(sub.get(), path, depth + 1); !s) return s;
      // Once a subfolder has used up the entry budget, each level returns at once instead of going
      // through its remaining names.
      if (visited >= limits_.max_entries) return base::Ok();
    }
    return base::Ok();
  };
  // The real path is canonical, so O_NOFOLLOW here only guards against the last component being
  // swapped for a link after resolution.
  Fd top(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (top.get() < 0) {
    if (Unreachable(errno)) return found;
    return base::Fail(base::Errorf("unable to get stat info on path '{}': {}", root, base::SysError("open " + root, errno)));
  }
  // Found paths are built from root as the caller spelled it, not from its real path, with one
  // trailing slash removed: "/home/u/.cfg/" gives entries such as "/home/u/.cfg/x".
  std::string clean = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
  if (auto s = walk(top.get(), clean, 1); !s) {
    if (base::Is(s.error(), ErrWalkCut())) return found;
    return base::Fail(s.error());
  }
  return found;
}

base::Result<std::vector<std::string>> Files::Glob(const std::string& pattern) const {
  glob_t g{};
  // With flags 0, glob sorts its own results and reports unreadable folders through GLOB_ABORTED
  // rather than a callback.
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  // Paths are copied only on success, so GLOB_NOMATCH and GLOB_ABORTED both yield an empty list
  // instead of an error.
  if (rc == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH && rc != GLOB_ABORTED) return base::Fail(fmt::format("glob failed ({})", rc));
  // Sorting again in byte order gives the name order the header promises, whatever order glob
  // used.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::scanner
