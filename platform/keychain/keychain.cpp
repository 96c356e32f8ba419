/*
 * Keeps secrets either as files under one private folder or in a locked in-memory map. The file
 * store turns each service into a folder and each account into a file inside it, both named by
 * Encode so no name can form a path. Every call reopens the root folder by path, checks it with
 * CheckDir, and reaches the service folder through OpenDir relative to that descriptor. Set writes
 * a temporary file beside the item and renames it over the item, so readers see the old or the new
 * value whole. The fake guards its map with one mutex and can be armed to fail a chosen Set.
 */
#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <openssl/evp.h>

namespace corvane::keychain {
namespace fs = std::filesystem;

// Built once and returned by reference, so callers can test any error against this one with
// base::Is.
const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("secret not found in keyring");
  return e;
}

namespace {

// Names are written in hex behind a fixed letter, so "", "..", "a/b" all become plain names.
// A name whose hex form would not fit in a file name (with room for the temporary suffix
// beside it) becomes "h" and the SHA-256 of the name instead; shorter names keep the hex form
// that earlier stores wrote.
std::string Encode(std::string_view name, std::size_t max_len) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Appends two lowercase hex digits per byte to the prefix passed in as out, so the result is the
  // prefix plus 2n characters.
  auto hex = [](const unsigned char* p, std::size_t n, std::string out) {
    for (std::size_t i = 0; i < n; ++i) {
      out += kHex[p[i] >> 4];
      out += kHex[p[i] & 15];
    }
    return out;
  };
  // The hex form takes 1 + 2n bytes: a 127-byte service gives 255 and still fits, while a 128-byte
  // one falls to the digest; for accounts the cut comes at 121 bytes.
  if (1 + 2 * name.size() <= max_len) {
    return hex(reinterpret_cast<const unsigned char*>(name.data()), name.size(), "x");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest form is "h" plus 64 hex digits, 65 bytes whatever the name's length; its first
  // letter differs from the hex form's "x", so the two forms can never produce the same name.
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len, "h");
}

// Folder names may use the whole 255 bytes; item files leave room for ".tmp" and ten digits.
constexpr std::size_t kMaxServiceName = 255;
// 241 plus ".tmp" (4 bytes) plus at most 10 decimal digits of a 32-bit random number comes to 255.
constexpr std::size_t kMaxAccountName = 241;

std::string ServiceName(std::string_view service) { return Encode(service, kMaxServiceName); }
std::string AccountName(std::string_view account) { return Encode(account, kMaxAccountName); }

// Formats a failed system call with the text of the errno value given, which callers capture
// before later calls can change it.
base::Error Sys(std::string_view what, const std::string& path, int err) {
  return base::Errorf("unable to {} {}: {}", what, path, std::strerror(err));
}

// A folder of the store must be a real folder (no link) of this user, closed to everyone else:
// one made beforehand by another user could hold values planted for us to read.
base::Status CheckDir(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return base::Fail(Sys("inspect", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("unable to use {}: not a folder", path));
  // Ownership is compared with the effective uid, so a store run as root accepts only root-owned
  // folders.
  if (st.st_uid != geteuid()) {
    return base::Fail(base::Errorf("unable to use {}: owned by uid {}, not by this user", path, st.st_uid));
  }
  // A looser mode is tightened on the spot rather than refused; bits outside 0777 are ignored.
  if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0) return base::Fail(Sys("protect", path, errno));
  return base::Ok();
}

// Opens (and with create, makes) the folder `name` inside the folder `at`, never through a link.
base::Result<int> OpenDir(int at, const std::string& name, const std::string& path, bool create) {
  // EEXIST is accepted so an existing entry is reused; the open and CheckDir that follow settle
  // whether it is a folder, not a link, and ours.
  if (create && mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(Sys("create", path, errno));
  }
  // O_NOFOLLOW makes a link in the last component fail with ELOOP, and O_DIRECTORY makes any other
  // non-folder fail with ENOTDIR.
  int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A missing folder surfaces as ErrNotFound, which is what Get and Delete report for a service
    // never written.
    if (err == ENOENT) return base::Fail(ErrNotFound());
    if (err == ELOOP || err == ENOTDIR) return base::Fail(base::Errorf("unable to use {}: not a folder", path));
    return base::Fail(Sys("open", path, err));
  }
  if (auto st = CheckDir(fd, path); !st) {
    // Closed here because the caller owns the descriptor only on success.
    close(fd);
    return base::Fail(st.error());
  }
  return fd;
}

// Closes its descriptor when it leaves scope, so each early return in the methods below releases
// it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

base::Result<std::unique_ptr<FileKeychain>> FileKeychain::New(std::string dir) {
  std::error_code ec;
  fs::path parent = fs::path(dir).parent_path();
  // Errors here are dropped; if the parent still cannot be made, mkdirat in OpenDir fails and
  // reports it.
  if (!parent.empty()) fs::create_directories(parent, ec);
  auto fd = OpenDir(AT_FDCWD, dir, dir, true);
  if (!fd) {
    // Here ENOENT means the path could not be made, so it is reported as a create failure rather
    // than as a missing secret.
    if (base::Is(fd.error(), ErrNotFound())) return base::Fail(Sys("create", dir, ENOENT));
    return base::Fail(fd.error());
  }
  // Only the path is kept; each call reopens and rechecks the folder, so a change of owner or mode
  // after New is still caught.
  close(*fd);
  return std::unique_ptr<FileKeychain>(new FileKeychain(std::move(dir)));
}

base::Result<int> FileKeychain::OpenService(std::string_view service, bool create) const {
  // O_NOFOLLOW refuses a store path whose last component is a link.
  Fd root{open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (root.fd < 0) return base::Fail(Sys("open", dir_, errno));
  if (auto st = CheckDir(root.fd, dir_); !st) return base::Fail(st.error());
  std::string name = ServiceName(service);
  // The returned descriptor belongs to the caller, which wraps it in an Fd.
  return OpenDir(root.fd, name, dir_ + "/" + name, create);
}

base::Status FileKeychain::Set(std::string_view service, std::string_view account, std::string_view value) {
  auto sdir = OpenService(service, true);
  if (!sdir) return base::Fail(sdir.error());
  Fd dir{*sdir};
  std::string name = AccountName(account);
  // The random suffix lets concurrent Sets of one item use separate temporary files.
  std::string tmp = name + ".tmp" + std::to_string(std::random_device{}());
  // O_EXCL fails rather than reuse anything already under that name, a planted link included.
  int fd = openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Sys("create", tmp, errno));
  std::size_t off = 0;
  // write may store fewer bytes than asked, so the loop resumes at off, and EINTR retries with no
  // progress; an empty value writes nothing and leaves an empty file.
  while (off < value.size()) {
    ssize_t n = write(fd, value.data() + off, value.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlinkat(dir.fd, tmp.c_str(), 0);
      return base::Fail(Sys("write", tmp, err));
    }
    off += std::size_t(n);
  }
  // The data reaches disk before the rename publishes it, and a failure at either step removes the
  // temporary file.
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlinkat(dir.fd, tmp.c_str(), 0);
    return base::Fail(Sys("write", tmp, err));
  }
  // renameat replaces any older item in one step; on failure the temporary file is removed and the
  // old value stays.
  if (renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) {
    int err = errno;
    unlinkat(dir.fd, tmp.c_str(), 0);
    return base::Fail(Sys("store", name, err));
  }
  return base::Ok();
}

base::Result<std::string> FileKeychain::Get(std::string_view service, std::string_view account) {
  auto sdir = OpenService(service, false);
  if (!sdir) return base::Fail(sdir.error());
  Fd dir{*sdir};
  std::string name = AccountName(account);
  // O_NOFOLLOW keeps a link planted as the item file from being read through.
  Fd file{openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return base::Fail(ErrNotFound());
    return base::Fail(Sys("read", name, errno));
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return base::Fail(Sys("inspect", name, errno));
  // A non-regular file, or one owned by another user, is refused even though it sits in a checked
  // folder.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    return base::Fail(base::Errorf("unable to use {}: not a file of this user", name));
  }
  std::string out;
  char buf[8192];
  // Reads 8 KiB at a time until read returns 0 at end of file; an empty file yields an empty
  // value.
  for (;;) {
    ssize_t n = read(file.fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Sys("read", name, errno));
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

base::Status FileKeychain::Delete(std::string_view service, std::string_view account) {
  auto sdir = OpenService(service, false);
  if (!sdir) return base::Fail(sdir.error());
  Fd dir{*sdir};
  std::string name = AccountName(account);
  // Flag 0 makes unlinkat refuse folders, so only an item file can be removed.
  if (unlinkat(dir.fd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return base::Fail(ErrNotFound());
    return base::Fail(Sys("delete", name, errno));
  }
  return base::Ok();
}

base::Status FileKeychain::DeleteAll(std::string_view service) {
  if (service.empty()) return base::Fail(ErrNotFound());
  std::error_code ec;
  // remove_all does not follow a link: a linked service folder only loses the link.
  fs::remove_all(dir_ + "/" + ServiceName(service), ec);
  // remove_all reports no error for a path that does not exist, so DeleteAll of a service never
  // written succeeds.
  if (ec) return base::Fail(base::Errorf("unable to delete {}: {}", service, ec.message()));
  return base::Ok();
}

std::string DefaultDir() {
  // Root gets a system-wide folder; other users get a folder under their data home.
  if (geteuid() == 0) {
    // The agent's state folder moves for tests run as root (see xdg::kStateDirEnv).
    if (const char* state = std::getenv("CORVANE_STATE_DIR"); state && state[0] == '/') {
      return std::string(state) + "/keychain";
    }
    return "/var/lib/corvane/keychain";
  }
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    return std::string(x) + "/corvane/keychain";
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/corvane/keychain";
}

base::Status FakeKeychain::Set(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
  // The countdown runs only when armed: it fails the Set that brings it to zero and then stays at
  // zero, so later Sets succeed. A failing Set stores nothing.
  if (fail_in_ > 0 && --fail_in_ == 0) return base::Fail("keychain write failed");
  items_[{std::string(service), std::string(account)}] = std::string(value);
  return base::Ok();
}

base::Result<std::string> FakeKeychain::Get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return base::Fail(ErrNotFound());
  return it->second;
}

base::Status FakeKeychain::Delete(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (items_.erase({std::string(service), std::string(account)}) == 0) return base::Fail(ErrNotFound());
  return base::Ok();
}

base::Status FakeKeychain::DeleteAll(std::string_view service) {
  std::lock_guard lock(mu_);
  if (service.empty()) return base::Fail(ErrNotFound());
  // Removes every pair whose service matches; none matching is still success.
  std::erase_if(items_, [&](const auto& kv) { return kv.first.first == service; });
  return base::Ok();
}

void FakeKeychain::FailSetAfter(int n) {
  std::lock_guard lock(mu_);
  fail_in_ = n;
}

std::map<std::string, std::string> FakeKeychain::Items() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  // Each pair is flattened into one key, so ("s", "a") becomes "s|a".
  for (const auto& [k, v] : items_) out[k.first + "|" + k.second] = v;
  return out;
}

}  // namespace corvane::keychain
