#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace corvane::keychain {
namespace fs = std::filesystem;

const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("secret not found in keyring");
  return e;
}

namespace {

// Names are written in hex behind a fixed letter, so "", "..", "a/b" all become plain names.
std::string Encode(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : name) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

base::Error Sys(std::string_view what, const std::string& path, int err) {
  return base::Errorf("unable to {} {}: {}", what, path, std::strerror(err));
}

base::Status EnsureDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Sys("create", path, errno));
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return base::Fail(Sys("inspect", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("unable to use {}: not a folder", path));
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    return base::Fail(Sys("protect", path, errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<FileKeychain>> FileKeychain::New(std::string dir) {
  std::error_code ec;
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (auto st = EnsureDir(dir); !st) return base::Fail(st.error());
  return std::unique_ptr<FileKeychain>(new FileKeychain(std::move(dir)));
}

base::Status FileKeychain::Set(std::string_view service, std::string_view account, std::string_view value) {
  std::string sdir = dir_ + "/" + Encode(service);
  if (auto st = EnsureDir(sdir); !st) return st;
  std::string path = sdir + "/" + Encode(account);
  std::string tmp = path + ".tmp" + std::to_string(std::random_device{}());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Sys("create", tmp, errno));
  std::size_t off = 0;
  while (off < value.size()) {
    ssize_t n = write(fd, value.data() + off, value.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return base::Fail(Sys("write", tmp, err));
    }
    off += std::size_t(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return base::Fail(Sys("write", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return base::Fail(Sys("store", path, err));
  }
  return base::Ok();
}

base::Result<std::string> FileKeychain::Get(std::string_view service, std::string_view account) {
  std::string path = dir_ + "/" + Encode(service) + "/" + Encode(account);
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Fail(ErrNotFound());
    return base::Fail(Sys("read", path, errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return base::Fail(Sys("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  close(fd);
  return out;
}

base::Status FileKeychain::Delete(std::string_view service, std::string_view account) {
  std::string path = dir_ + "/" + Encode(service) + "/" + Encode(account);
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return base::Fail(ErrNotFound());
    return base::Fail(Sys("delete", path, errno));
  }
  return base::Ok();
}

base::Status FileKeychain::DeleteAll(std::string_view service) {
  if (service.empty()) return base::Fail(ErrNotFound());
  std::error_code ec;
  fs::remove_all(dir_ + "/" + Encode(service), ec);
  if (ec) return base::Fail(base::Errorf("unable to delete {}: {}", service, ec.message()));
  return base::Ok();
}

std::string DefaultDir() {
  if (geteuid() == 0) return "/var/lib/corvane/keychain";
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    return std::string(x) + "/corvane/keychain";
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/corvane/keychain";
}

base::Status FakeKeychain::Set(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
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
  for (const auto& [k, v] : items_) out[k.first + "|" + k.second] = v;
  return out;
}

}  // namespace corvane::keychain
