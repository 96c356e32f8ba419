/*
 * Supports installing update files. ResolveTrustedFolders resolves a path's folders while
 * following only links that root or the given owner could have made, and CheckPathWithinScope
 * limits paths by name. Rename, CopyFile and EnsureParent move, copy and prepare files, with
 * retries, syncing and ownership. Archives go through OpenTarGz, which yields a TarReader over a
 * gzip tar held in memory; DecompressArchiveToPath calls Next for each header and CopyData for
 * each regular file before the next header, creating everything with descriptor-relative calls. Fd
 * closes descriptors on scope exit, so early error returns leave none open.
 */
#include "internal/update/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "base/syserror.h"
#include "internal/logging/log.h"
#include "selfupdate/paths.h"

namespace corvane::update {
namespace {

// Rename makes up to 5 attempts with a 3-second pause before each retry, so a rename that keeps
// failing gives up after about 12 seconds of waiting.
constexpr auto kRenameAttempts = 5;
constexpr auto kRenamePause = std::chrono::seconds(3);

// The message is the operation then the path, e.g. "open /tmp/x", with err as the errno value.
base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::SysError(fmt::format("{} {}", op, path), err);
}

// Owns one descriptor (-1 for none) and closes it when destroyed or reassigned; declaring the move
// constructor removes the implicit copy, so two copies can never close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The self-check keeps a self-move from closing the descriptor it is about to keep.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes and reports the close's error (0 when it succeeded).
  int Close() {
    int fd = fd_;
    fd_ = -1;
    // errno is read straight after close so nothing else can change it; an empty Fd reports 0.
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  // Unlike Close, an error from close is dropped here, which is what the destructor and move
  // assignment get.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Empty components are dropped, so "a//b/" gives {"a", "b"} and "" gives an empty list; the loop
// runs once past the last slash so the final component is kept.
std::vector<std::string> Split(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    auto j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Loops because write may take fewer than n bytes, and repeats a write that a signal interrupted
// before it wrote anything.
base::Status WriteAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("write", path, errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return base::Ok();
}

// Walks the folders comps[0..n) below dirfd without following a link and returns the last
// one; with create, a missing folder is made with mode and handed to owner.
base::Result<Fd> WalkDirs(int dirfd, const std::vector<std::string>& comps, std::size_t n, bool create, mode_t mode,
                          Owner owner, const std::string& shown) {
  // Works on a duplicate so the caller's dirfd stays open when cur is replaced or destroyed.
  Fd cur(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!cur.ok()) return base::Fail(Errno("dup", shown, errno));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& c = comps[i];
    // O_NOFOLLOW makes a link in place of a folder fail with ELOOP, and O_DIRECTORY makes a file
    // fail, so the walk never passes through a planted name.
    int fd = ::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated when the folder appeared between the open and mkdir; the re-open with
      // the same flags still rejects a link or file that appeared instead.
      if (::mkdirat(cur.get(), c.c_str(), mode) != 0 && errno != EEXIST)
        return base::Fail(Errno("mkdir", shown, errno));
      fd = ::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Only folders this walk created are handed to owner; folders that already existed keep
      // their owner.
      if (fd >= 0 && ::fchown(fd, owner.uid, owner.gid) != 0) {
        int err = errno;
        ::close(fd);
        return base::Fail(Errno("chown", shown, err));
      }
    }
    if (fd < 0) {
      // ELOOP: a symbolic link stands where a folder should; ENOTDIR: a file does.
      return base::Fail(Errno("open folder", shown, errno));
    }
    // Assigning closes the previous folder, so only the current one stays open.
    cur = Fd(fd);
  }
  return cur;
}

// Whether a link placed in folder comps[0..depth) with this text stays at or below the first
// floor components. Only leading ".." elements are allowed: after a name, ".." would step
// back out of whatever that name is on disk, which may itself be a link.
bool LinkStaysInside(std::size_t depth, std::size_t floor, std::string_view text) {
  // Tracks the level the text reaches as it is read: with depth 2 and floor 1, "../lib/x" goes to
  // level 1, then back up to 3, and is accepted; "../../x" is refused when level 1 meets the
  // floor, and "a/../b" is refused because ".." follows a name.
  if (text.empty() || text[0] == '/' || depth < floor) return false;
  std::size_t level = depth;
  bool named = false;
  for (const auto& c : Split(text)) {
    if (c == ".") continue;
    if (c == "..") {
      if (named || level <= floor) return false;
      --level;
    } else {
      named = true;
      ++level;
    }
  }
  return true;
}

// Maps the entry to the tar type flag characters DecompressArchiveToPath tests. A hard link is
// checked first, so it gets '1' whatever file type libarchive reports; anything unlisted, such as
// a socket, gets '?'.
char TypeFlag(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return '?';
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  // Empty input comes back empty without being passed to CleanSlashPath.
  if (path.empty()) return "";
  return selfupdate::CleanSlashPath(path);
}

base::Result<std::string> ResolveTrustedFolders(const std::string& path, Owner owner) {
  // Relative paths are returned as they are, unresolved.
  if (path.empty() || path[0] != '/') return path;
  auto trusted = [&](uid_t uid) { return uid == 0 || uid == owner.uid; };
  const std::string clean = CleanPath(path);
  // The leaf is split off and never resolved; only the folders above it are walked, and the leaf
  // is appended to the result at the end.
  const std::string leaf = clean.substr(clean.rfind('/') + 1);
  if (clean == "/") return clean;
  std::vector<std::string> rest = Split(DirName(clean));
  // Link texts are pushed onto the same stack, so their components are handled before whatever
  // followed the link.
  std::reverse(rest.begin(), rest.end());  // taken from the back
  // Because cur holds no links, ".." can be taken textually with DirName.
  std::string cur = "/";                   // resolved so far: a real folder, no links in it
  int links = 0;
  auto join = [](const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; };
  while (!rest.empty()) {
    std::string c = std::move(rest.back());
    rest.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      cur = DirName(cur);
      continue;
    }
    const std::string next = join(cur, c);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Fail(Errno("lstat", next, errno));
      // Not there yet: the rest is made as written.
      std::string out = next;
      while (!rest.empty()) {
        out = join(out, rest.back());
        rest.pop_back();
      }
      return CleanPath(join(out, leaf));
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    struct stat dir {};
    if (::stat(cur.c_str(), &dir) != 0) return base::Fail(Errno("stat", cur, errno));
    // A folder writable by group or others without the sticky bit lets other users replace its
    // entries, so a link there is refused even if root owns it; with the sticky bit set, as on
    // /tmp, only the entry's owner, checked above, can.
    const bool open = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0;
    if (!trusted(st.st_uid) || !trusted(dir.st_uid) || open) {
      return base::Fail(fmt::format(
          "refusing to follow link '{}': it belongs to uid {} in a folder of uid {} with mode {:o}, so someone other "
          "than root could have made it",
          next, st.st_uid, dir.st_uid, dir.st_mode & 07777));
    }
    // More than 40 links followed in one resolution fails as a loop.
    if (++links > 40) return base::Fail(Errno("resolve", path, ELOOP));
    // lstat gives a link's text length in st_size; when that is 0 the buffer falls back to 256
    // bytes, plus one.
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), text.data(), text.size());
    if (n < 0) return base::Fail(Errno("readlink", next, errno));
    text.resize(static_cast<std::size_t>(n));
    // An absolute link restarts from "/"; a relative one resolves against cur, the link's own
    // folder, because cur was not advanced to the link.
    if (text.starts_with("/")) cur = "/";
    auto parts = Split(text);
    // Pushed in reverse so the link's first component is popped next; e.g. /opt/app/bin/tool, with
    // /opt/app a root-owned link to /srv/app inside a root-owned 0755 /opt, resolves to
    // /srv/app/bin/tool.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
  }
  return join(cur, leaf);
}

base::Status CheckPathWithinScope(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A case-insensitive substring test over the whole path, so a match in any folder name, not only
  // the last component, passes.
  if (lower.find("corvane") == std::string::npos && lower.find("pellory") == std::string::npos) {
    return base::Fail(fmt::format("path '{}' is outside of product's scope", path));
  }
  return base::Ok();
}

std::string DirName(std::string_view path) {
  // A path with no slash gives "."; the slash itself is kept so "/a" cleans "/" rather than an
  // empty string.
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return selfupdate::CleanSlashPath(path.substr(0, slash + 1));
}

base::Status Rename(const base::Context& ctx, base::Clock& clock, const std::string& src, const std::string& dst) {
  // Each failed attempt overwrites this before it is used, and at least one attempt always runs.
  base::Error last = base::MakeError("");
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (attempt > 0) {
      logging::Warn("Issue renaming path. Waiting and will retry...", {{"src-path", src}, {"dst-path", dst}, last});
      // A cancelled context stops the retries, and its status is returned instead of the rename
      // error.
      if (auto st = base::Sleep(ctx, kRenamePause, clock); !st) return st;
    }
    if (::rename(src.c_str(), dst.c_str()) == 0) return base::Ok();
    last = base::SysError(fmt::format("rename {} {}", src, dst), errno);
  }
  return base::Fail(last);
}

base::Status CopyFile(const std::string& src, const std::string& dst, const std::optional<struct stat>& replaced,
                      Owner owner) {
  // O_NOFOLLOW makes a link as the source's last component fail instead of copying what it points
  // to.
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok())
    return base::Fail(base::Errorf("unable to open source file at '{}': {}", src, Errno("open", src, errno)));
  // The replaced file's permission bits are kept, minus setuid, setgid and sticky; a new file gets
  // 0544. The umask reduces either.
  mode_t mode = replaced ? (replaced->st_mode & 0777) : 0544;
  // O_EXCL refuses an existing destination, a link included, so nothing is overwritten; after a
  // later failure the partly written file stays behind.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.ok()) return base::Fail(base::Errorf("unable to open new file at '{}': {}", dst, Errno("open", dst, errno)));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return base::Fail(base::Errorf("unable to copy file '{}' to '{}': {}", src, dst, Errno("read", src, errno)));
    if (n == 0) break;
    if (auto st = WriteAll(out.get(), buf.data(), static_cast<std::size_t>(n), dst); !st) {
      return base::Fail(base::Errorf("unable to copy file '{}' to '{}': {}", src, dst, st.error()));
    }
  }
  // Ownership is set through the open descriptor after the data is written, and fsync then flushes
  // data and owner before success is reported; the close itself is left to Fd, which drops its
  // error.
  if (::fchown(out.get(), owner.uid, owner.gid) != 0) {
    return base::Fail(base::Errorf("unable to chown file '{}': {}", dst, Errno("chown", dst, errno)));
  }
  if (::fsync(out.get()) != 0)
    return base::Fail(base::Errorf("unable to sync file at '{}': {}", dst, Errno("sync", dst, errno)));
  return base::Ok();
}

base::Status SetDirectoryOwnership(const std::string& dir, Owner owner) {
  // O_NOFOLLOW with fchown on the descriptor means a link in the last component is refused rather
  // than its target being changed.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok())
    return base::Fail(base::Errorf("unable to open folder '{}' for chown: {}", dir, Errno("open", dir, errno)));
  if (::fchown(fd.get(), owner.uid, owner.gid) != 0) {
    return base::Fail(base::Errorf("unable to chown folder '{}': {}", dir, Errno("chown", dir, errno)));
  }
  // A close failure is reported here, unlike in CopyFile.
  if (int err = fd.Close(); err != 0) {
    return base::Fail(base::Errorf("unable to close folder '{}': {}", dir, Errno("close", dir, err)));
  }
  return base::Ok();
}

base::Status EnsureParent(const std::string& path, Owner owner) {
  std::string dir = DirName(path);
  struct stat st {};
  // Any stat failure, not only a missing folder, leads to the creation loop; existing ancestors
  // give EEXIST and are passed over.
  if (::stat(dir.c_str(), &st) != 0) {
    // Every missing ancestor, as a shell's mkdir -p would make it.
    std::string sofar = dir[0] == '/' ? "/" : "";
    for (const auto& c : Split(dir)) {
      // Builds each prefix in turn: "/a/b/c" makes "/a", "/a/b", then "/a/b/c", each with 0755
      // less umask; a relative dir starts from "".
      sofar += (sofar.empty() || sofar.back() == '/') ? c : "/" + c;
      if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(base::Errorf("unable to create directory '{}': {}", dir, Errno("mkdir", sofar, errno)));
      }
    }
  }
  // Only the final folder is handed to owner, whether it was just made or already existed; created
  // ancestors keep the process's owner.
  if (auto s = SetDirectoryOwnership(dir, owner); !s) {
    return base::Fail(base::Errorf("unable to set ownership for directory '{}': {}", dir, s.error()));
  }
  return base::Ok();
}

TarReader::~TarReader() {
  // Frees the handle only if Close has not done so already.
  if (a_) archive_read_free(a_);
}

base::Result<std::unique_ptr<TarReader>> OpenTarGz(std::string_view bytes) {
  // libarchive reads uncompressed input too; a gzip stream is required here.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b) {
    // Input shorter than 10 bytes reports "unexpected EOF", longer input an invalid header.
    return base::Fail(bytes.size() < 10 ? "unexpected EOF" : "gzip: invalid header");
  }
  std::unique_ptr<TarReader> r(new TarReader());
  r->a_ = archive_read_new();
  if (!r->a_) return base::Fail("out of memory");
  archive_read_support_filter_gzip(r->a_);
  archive_read_support_format_tar(r->a_);
  // archive_read_open_memory reads straight from bytes without copying, so the caller's buffer
  // must outlive the reader.
  if (archive_read_open_memory(r->a_, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return base::Fail(
        fmt::format("gzip: {}", archive_error_string(r->a_) ? archive_error_string(r->a_) : "invalid header"));
  }
  return r;
}

base::Result<std::optional<TarEntry>> TarReader::Next() {
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a_, &e);
  // End of archive is an empty optional, not an error; warnings count as success.
  if (rc == ARCHIVE_EOF) return std::optional<TarEntry>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return base::Fail(base::MakeError(archive_error_string(a_) ? archive_error_string(a_) : "invalid archive"));
  }
  // After each header, checks that the stream libarchive decodes went through gzip, beside the
  // magic-byte check in OpenTarGz.
  if (archive_filter_code(a_, 0) != ARCHIVE_FILTER_GZIP) return base::Fail("gzip: invalid header");
  TarEntry t;
  const char* name = archive_entry_pathname(e);
  t.name = name ? name : "";
  t.type = TypeFlag(e);
  t.mode = archive_entry_perm(e);
  const char* link = archive_entry_symlink(e);
  t.link = link ? link : "";
  // A negative size is clamped to 0, and an unset one reads as 0.
  t.size = archive_entry_size_is_set(e) ? std::max<int64_t>(archive_entry_size(e), 0) : 0;
  return std::optional<TarEntry>(std::move(t));
}

// Writes the data of the entry Next returned last, so it must run before the following Next.
base::Status TarReader::CopyData(int fd) {
  const void* buf = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(a_, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Fail(base::MakeError(archive_error_string(a_) ? archive_error_string(a_) : "read error"));
    }
    // Sparse entries give blocks at offsets; place each where it belongs.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return base::Fail(base::SysError("seek", errno));
    if (auto st = WriteAll(fd, static_cast<const char*>(buf), size, "file"); !st) return st;
  }
}

base::Status TarReader::Close() {
  if (!a_) return base::Ok();
  // The error text is copied before archive_read_free releases it; afterwards the reader is empty
  // and a second Close returns Ok.
  int rc = archive_read_close(a_);
  std::string err = rc != ARCHIVE_OK && archive_error_string(a_) ? archive_error_string(a_) : "";
  archive_read_free(a_);
  a_ = nullptr;
  if (rc != ARCHIVE_OK) return base::Fail(err.empty() ? "close failed" : err);
  return base::Ok();
}

base::Status DecompressArchiveToPath(TarReader& reader, const std::string& target, bool single_file, Owner owner,
                                     int64_t max_expanded) {
  // Everything is created below the target's folder, one component at a time, never through
  // a link: the folder is the one place where a link is followed.
  std::string base_name = target.substr(target.rfind('/') + 1);
  // Every entry is created through base_name inside this folder, e.g. "app" inside "/opt/x" for
  // target "/opt/x/app".
  std::string parent = DirName(target);
  std::optional<Fd> parent_fd;
  // Opened on the first entry that is written, then reused; an archive whose entries are all
  // skipped never opens it.
  auto open_parent = [&]() -> base::Result<int> {
    if (!parent_fd) {
      Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd.ok()) return base::Fail(Errno("open folder", parent, errno));
      parent_fd = std::move(fd);
    }
    return parent_fd->get();
  };

  std::optional<std::string> root;
  int64_t expanded = 0;
  for (;;) {
    auto next = reader.Next();
    if (!next) return base::Fail(base::Errorf("unable to read tar entry: {}", next.error()));
    if (!*next) return base::Ok();
    const TarEntry& entry = **next;
    // A small artifact must not fill the disk: what it expands to is bounded, entry by entry.
    expanded += 512 + (entry.type == '0' ? std::min(entry.size, max_expanded + 1) : 0);
    // Each entry counts 512 bytes, one tar header block, plus a regular file's size capped at
    // max_expanded + 1 so a huge declared size cannot overflow the sum; with max_expanded 1000, a
    // 2000-byte file adds 512 + 1001 and fails at once.
    if (expanded > max_expanded) {
      return base::Fail(fmt::format("archive expands to more than {} bytes at entry {}", max_expanded, entry.name));
    }
    std::string name = entry.name;
    if (name.starts_with("./")) name.erase(0, 2);
    if (name.ends_with("/")) name.pop_back();
    // A name that was only "./" or "/" is skipped.
    if (name.empty()) continue;

    std::string mapped;
    if (single_file) {
      // In single-file mode folders are ignored, and every regular file or link is written at
      // target itself.
      if (entry.type == '5') continue;
      if (entry.type != '0' && entry.type != '2') {
        logging::Warn("Skipping file tar entry due to unsupported type flag",
                      {{"type", static_cast<int>(entry.type)}, {"name", entry.name}});
        continue;
      }
      mapped = target;
    } else {
      // The first entry that is a folder or contains a slash fixes the root; e.g. "pkg/" then
      // "pkg/bin/tool" map to target and target/bin/tool, with "pkg" stripped.
      if (!root) {
        if (entry.type == '5') {
          root = name;
        } else if (auto slash = name.find('/'); slash != std::string::npos && slash > 0) {
          root = name.substr(0, slash);
        }
      }
      if (!root) {
        // Entries before any root is fixed, such as a top-level "README", land straight under
        // target.
        mapped = target + "/" + name;
      } else if (name == *root) {
        mapped = target;
      } else if (name.starts_with(*root + "/")) {
        mapped = target + "/" + name.substr(root->size() + 1);
      } else {
        return base::Fail(fmt::format("unexpected archive entry outside root {}: {}", *root, entry.name));
      }
    }
    std::string path = CleanPath(mapped);
    // CleanPath collapses ".." first, so "pkg/../../etc/x" cleans to a path outside target and is
    // refused; single-file mode allows only target itself.
    if (path != target && (single_file || !path.starts_with(target + "/"))) {
      return base::Fail(fmt::format("invalid archive path: {}", entry.name));
    }
    logging::Debug("Decompressing entry",
                   {{"name", entry.name}, {"type", static_cast<int>(entry.type)}, {"target-path", path}});

    // The components below the target's folder: the target's own name, then the entry's.
    std::vector<std::string> comps{base_name};
    if (path.size() > target.size()) {
      for (auto& c : Split(std::string_view(path).substr(target.size() + 1))) comps.push_back(std::move(c));
    }
    // base_name is the first component walked from the parent, so an empty, "." or ".." name is
    // refused.
    if (base_name.empty() || base_name == "." || base_name == "..") {
      return base::Fail(fmt::format("invalid archive path: {}", entry.name));
    }
    auto pfd = open_parent();
    if (!pfd) return base::Fail(base::Errorf("unable to create parent directory for '{}': {}", path, pfd.error()));

    if (entry.type == '0') {
      // Every component but the leaf is walked, and missing folders are made with 0750.
      auto dir = WalkDirs(*pfd, comps, comps.size() - 1, true, 0750, owner, path);
      if (!dir) return base::Fail(base::Errorf("unable to create parent directory for '{}': {}", path, dir.error()));
      const std::string& leaf = comps.back();
      struct stat st {};
      // A file or link an earlier entry put here is replaced, never written through.
      if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlinkat(dir->get(), leaf.c_str(), 0);
      }
      // Mode is the entry's permission bits minus setuid, setgid and sticky, then reduced by
      // umask; a folder left at this name makes the O_EXCL open fail.
      Fd out(
          ::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mode & 0777));
      if (!out.ok())
        return base::Fail(base::Errorf("unable to create file '{}': {}", path, Errno("open", path, errno)));
      // The data is streamed now, before the loop's next Next call moves past this entry.
      if (auto st2 = reader.CopyData(out.get()); !st2) {
        return base::Fail(base::Errorf("unable to write file '{}': {}", path, st2.error()));
      }
      if (::fchown(out.get(), owner.uid, owner.gid) != 0) {
        return base::Fail(base::Errorf("unable to chown file '{}': {}", path, Errno("chown", path, errno)));
      }
      if (int err = out.Close(); err != 0) {
        return base::Fail(base::Errorf("unable to close file '{}': {}", path, Errno("close", path, err)));
      }
    } else if (entry.type == '2') {
      auto dir = WalkDirs(*pfd, comps, comps.size() - 1, true, 0750, owner, path);
      if (!dir) {
        return base::Fail(base::Errorf("unable to create parent directory for symlink '{}': {}", path, dir.error()));
      }
      // A link may point only within what this archive creates: in folder mode the target
      // folder, in single-file mode the folder the target lies in.
      if (!LinkStaysInside(comps.size() - 1, single_file ? 0 : 1, entry.link)) {
        return base::Fail(base::Errorf("unable to create symlink '{}' to '{}': {}", path, entry.link,
                                       base::MakeError("link leaves the extraction folder")));
      }
      // symlinkat replaces nothing, so an existing name at this place makes it fail.
      if (::symlinkat(entry.link.c_str(), dir->get(), comps.back().c_str()) != 0) {
        return base::Fail(
            base::Errorf("unable to create symlink '{}' to '{}': {}", path, entry.link, Errno("symlink", path, errno)));
      }
      if (::fchownat(dir->get(), comps.back().c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(base::Errorf("unable to lchown symlink '{}': {}", path, Errno("lchown", path, errno)));
      }
    } else if (entry.type == '5') {
      // The folder and any missing ancestors are made with the entry's permission bits, not 0750;
      // an existing folder keeps its mode.
      auto dir = WalkDirs(*pfd, comps, comps.size(), true, entry.mode & 0777, owner, path);
      if (!dir) return base::Fail(base::Errorf("unable to create directory '{}': {}", path, dir.error()));
      // Ownership is set even on a folder that already existed.
      if (::fchown(dir->get(), owner.uid, owner.gid) != 0) {
        return base::Fail(
            base::Errorf("unable to set ownership for directory '{}': {}", path,
                         base::Errorf("unable to chown folder '{}': {}", path, Errno("chown", path, errno))));
      }
    } else {
      // Other types, hard links ('1'), devices and FIFOs among them, are skipped with a warning in
      // folder mode.
      logging::Warn("Skipping tar entry due to unsupported type flag", {{"type", static_cast<int>(entry.type)}});
    }
  }
}

}  // namespace corvane::update
