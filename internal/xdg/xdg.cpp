/*
 * Works out where the program's files live, creates the per-user folders when needed, and
 * remembers a few values chosen at run time. A process-wide State, built on first use and guarded
 * by one mutex, holds the base folders, the system paths, an optional effective-uid override, the
 * found token path, a CA path override and the API suffix. The base folders are resolved from the
 * real environment on first use unless a test hook set them first. Logs, locks, trust checks and
 * shared-folder ownership take their root-only branches from EffectiveUid(), so the override
 * steers them in tests.
 */
#include "internal/xdg/xdg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/syserror.h"
#include "internal/logging/log.h"

namespace corvane::xdg {
namespace {

namespace fs = std::filesystem;

// Joins as path text, the way a shell would: "/home" + "/cfg" is "/home/cfg".
std::string Join(std::string_view a, std::string_view b) {
  // lexically_normal works on the text alone, collapsing doubled slashes and "." or ".." parts:
  // Join("/home/u", "/d") builds "/home/u//d" and yields "/home/u/d".
  std::string s = fs::path(std::string(a) + "/" + std::string(b)).lexically_normal().string();
  // A normal form keeps a trailing slash, as in Join("/home/u", "") giving "/home/u/", so it is
  // dropped; the size check leaves a lone "/" intact.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Every field is read and written under mu. An empty token_path, ca_override or api_suffix means
// "not set", and bases stays empty until Bases() or a test hook fills it.
struct State {
  std::mutex mu;
  std::optional<BaseDirs> bases;
  SystemPaths system;
  std::optional<uid_t> euid;
  std::string token_path;
  std::string ca_override;
  std::string api_suffix;
};

// Keeps unset (nullopt) apart from set-but-empty (""), which the resolvers treat differently for
// HOME and the state folder.
std::optional<std::string> RealEnv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Built once, on the first call, by a thread-safe static initialisation, and never deleted. The
// system paths are read from the environment at that moment, so later changes to kStateDirEnv are
// not seen.
State& S() {
  static State* s = [] {
    auto* st = new State();
    st->system = ResolveSystemPaths(RealEnv);
    return st;
  }();
  return *s;
}

[[noreturn]] void Fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// Creates each prefix of dir in turn, ignoring EEXIST so that existing parents, or an existing
// dir, are accepted. The modes apply only to folders made here and pass through the umask.
base::Status MkdirAll(const std::string& dir, mode_t mode, mode_t parent_mode) {
  std::string cur;
  for (const auto& part : fs::path(dir)) {
    cur = cur.empty() ? part.string() : (fs::path(cur) / part).string();
    if (cur == "/" || cur.empty()) continue;
    // The last component is found by length: for "/a/b/c" the prefixes are "/a", "/a/b" and
    // "/a/b/c", and only the last one matches the length of the normalised dir, so only it gets
    // mode.
    mode_t m = cur.size() == fs::path(dir).lexically_normal().string().size() ? mode : parent_mode;
    if (::mkdir(cur.c_str(), m) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir " + cur, errno));
  }
  struct stat st{};
  // EEXIST is also returned when a file already sits at the path, so the final stat confirms a
  // directory; stat follows links, so a link to a directory passes.
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::SysError("mkdir " + dir, ENOTDIR));
  return base::Ok();
}

// An existing path is returned as it is, with no check of its type or mode. Missing folders are
// made 0700, parents included, and any failure ends the process through Fatal.
std::string EnsureDir(const std::string& path, const char* what) {
  auto ex = Exists(path);
  if (!ex) Fatal(fmt::format("unable to make {} dir {}: {}", what, path, ex.error()));
  if (*ex) return path;
  if (auto st = MkdirAll(path, 0700, 0700); !st) Fatal(fmt::format("unable to make {} dir {}: {}", what, path, st.error()));
  return path;
}

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Covers ::ffff:127.x.x.x; host names such as "localhost" parse as neither family and give
    // false.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

// An unset or empty HOME becomes "/", so the defaults turn into "/.local/share" and "/.config".
BaseDirs ResolveBaseDirs(const EnvFunc& env) {
  BaseDirs d;
  auto home = env("HOME");
  d.home = home && !home->empty() ? *home : "/";
  auto expand = [&](std::string v) -> std::optional<std::string> {
    // A leading "~" or "$HOME" is replaced by the home folder: with home "/home/u", "~/d" becomes
    // Join("/home/u", "/d"), which is "/home/u/d".
    if (v.starts_with("~")) {
      v = Join(d.home, v.substr(1));
    } else if (v.starts_with("$HOME")) {
      v = Join(d.home, v.substr(5));
    }
    // Empty and relative values are refused, so the caller falls back to the default, or drops a
    // list entry.
    if (v.empty() || v[0] != '/') return std::nullopt;
    return fs::path(v).lexically_normal().string();
  };
  auto from_env = [&](std::string_view key) -> std::optional<std::string> {
    auto v = env(key);
    if (!v) return std::nullopt;
    return expand(*v);
  };
  d.data_home = from_env("XDG_DATA_HOME").value_or(Join(d.home, ".local/share"));
  d.config_home = from_env("XDG_CONFIG_HOME").value_or(Join(d.home, ".config"));
  // Keeps the first occurrence in order: "~/cfg:/etc/x:~/cfg" gives {"/home/u/cfg", "/etc/x"}.
  auto add = [&](const std::string& p) {
    for (const auto& e : d.config_dirs) {
      if (e == p) return;
    }
    d.config_dirs.push_back(p);
  };
  if (auto dirs = env("XDG_CONFIG_DIRS")) {
    std::string_view rest = *dirs;
    while (true) {
      // The last piece is handled when find returns npos, because substr(0, npos) takes the rest;
      // empty pieces between colons are refused by expand.
      auto colon = rest.find(':');
      if (auto e = expand(std::string(rest.substr(0, colon)))) add(*e);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The default is used only when no entry survived, for example with "relative::".
  if (d.config_dirs.empty()) add("/etc/xdg");
  return d;
}

SystemPaths ResolveSystemPaths(const EnvFunc& env) {
  SystemPaths p;
  auto dir = env(kStateDirEnv);
  // An unset, empty or relative value keeps every default. run is never moved.
  if (!dir || dir->empty() || (*dir)[0] != '/') return p;
  const std::string root = fs::path(*dir).lexically_normal().string();
  p.shared = Join(root, "shared");
  p.log = Join(root, "log");
  return p;
}

void SetBaseDirsForTesting(BaseDirs dirs) {
  std::lock_guard lock(S().mu);
  S().bases = std::move(dirs);
}

void SetSystemPathsForTesting(SystemPaths paths) {
  std::lock_guard lock(S().mu);
  S().system = std::move(paths);
}

void SetEuidForTesting(std::optional<uid_t> euid) {
  std::lock_guard lock(S().mu);
  S().euid = euid;
}

// The base folders, system paths and euid override are left as they are.
void ResetStateForTesting() {
  std::lock_guard lock(S().mu);
  S().token_path.clear();
  S().ca_override.clear();
  S().api_suffix.clear();
}

const BaseDirs& Bases() {
  std::lock_guard lock(S().mu);
  // Resolved on the first call that finds none set, then reused. The reference points into the
  // shared State.
  if (!S().bases) S().bases = ResolveBaseDirs(RealEnv);
  return *S().bases;
}

uid_t EffectiveUid() {
  std::lock_guard lock(S().mu);
  return S().euid.value_or(::geteuid());
}

static SystemPaths System() {
  std::lock_guard lock(S().mu);
  // Returned by value, so the caller uses it without holding the lock.
  return S().system;
}

// Each call joins the path again and re-checks it, creating the folder if it has gone.
std::string DataDir() { return EnsureDir(Join(Bases().data_home, kProduct), "data"); }
std::string ConfigHomeDir() { return EnsureDir(Join(Bases().config_home, kProduct), "config"); }

std::vector<std::string> ConfigSystemDir() {
  std::vector<std::string> out;
  for (const auto& d : Bases().config_dirs) out.push_back(Join(d, kProduct));
  return out;
}

std::string SharedFolder() { return System().shared; }

std::string LogDir() {
  // Root's system log folder is not created here, while other users get a data folder that is
  // created.
  if (EffectiveUid() == 0) return System().log;
  return DataDir();
}

std::string LockDir() {
  if (EffectiveUid() == 0) return System().run;
  return ConfigHomeDir();
}

base::Result<bool> Exists(const std::string& path) {
  struct stat st{};
  // stat follows links, so a dangling link reports false. A path that runs through a regular file
  // fails with ENOTDIR and is returned as an error, not as absence.
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::SysError("stat " + path, errno));
}

base::Status MakeSharedFolder() {
  const std::string path = SharedFolder();
  const bool root = EffectiveUid() == 0;
  // The parents are the system's (0755); only the shared folder itself is open to all.
  if (auto st = MkdirAll(path, 0777, 0755); !st) return base::Fail(base::Errorf("unable to make shared folder: {}", st.error()));
  struct stat st{};
  // lstat, unlike the stat in MkdirAll, does not follow a link, so a link to a directory is
  // refused below.
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("unable to check shared folder: {}", base::SysError("lstat " + path, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("shared folder {} is not a directory", path));
  if (root) {
    // Whoever may write to the parent can swap the folder for one of their own.
    std::string parent = fs::path(path).parent_path().string();
    struct stat pst{};
    if (::lstat(parent.c_str(), &pst) != 0) {
      return base::Fail(base::Errorf("unable to check shared folder: {}", base::SysError("lstat " + parent, errno)));
    }
    if (!S_ISDIR(pst.st_mode) || pst.st_uid != 0 || (pst.st_mode & (S_IWGRP | S_IWOTH))) {
      return base::Fail(fmt::format("shared folder parent {} must be a directory owned by root and writable only by root",
                                    parent));
    }
  }
  // The descriptor refers to the folder itself (O_NOFOLLOW, O_DIRECTORY). The inode and device
  // check that follows ensures the ownership and mode changes hit the same folder that lstat
  // examined.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Errorf("unable to check shared folder: {}", base::SysError("open " + path, errno)));
  }
  struct stat fst{};
  if (::fstat(fd, &fst) != 0 || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev) {
    ::close(fd);
    return base::Fail(fmt::format("shared folder {} changed while being checked", path));
  }
  if (root && fst.st_uid != 0) {
    // A folder another user made first is taken over: its owner could otherwise delete what
    // others keep in it.
    if (::fchown(fd, 0, 0) != 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::Errorf("unable to set shared folder owner: {}", base::SysError("chown " + path, e)));
    }
  }
  // Set through the descriptor and not subject to the umask, so it also restores a folder whose
  // mode was changed since it was made.
  if (::fchmod(fd, 01777) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("unable to set shared folder permissions: {}", base::SysError("chmod " + path, e)));
  }
  ::close(fd);
  return base::Ok();
}

bool MustCheckTrust() { return EffectiveUid() == 0; }

// A remembered path is returned even if the file has since been deleted. Otherwise the candidates
// are searched in order: the system config folders, then the user config folder, the data folder
// and the shared folder, and the first qualifying file wins. The calls to ConfigHomeDir and
// DataDir create those folders as a side effect.
std::string TokenFile() {
  {
    std::lock_guard lock(S().mu);
    if (!S().token_path.empty()) return S().token_path;
  }
  std::vector<std::string> candidates = ConfigSystemDir();
  candidates.push_back(ConfigHomeDir());
  candidates.push_back(DataDir());
  candidates.push_back(SharedFolder());
  const bool check = MustCheckTrust();
  for (const auto& dir : candidates) {
    std::string path = Join(dir, kTokenFileName);
    struct stat st{};
    // lstat skips missing files. Without trust checks, the stat below also skips a link whose
    // target is gone.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (check) {
      if (auto t = base::CheckTrustedFile(path); !t) {
        logging::Warn("Skipping token file that is not trusted", {{"path", path}, t.error()});
        continue;
      }
    } else if (::stat(path.c_str(), &st) != 0) {
      continue;
    }
    std::lock_guard lock(S().mu);
    // If two callers race, the first stored path wins and both return it. When nothing qualifies,
    // nothing is stored, so the next call searches again.
    if (S().token_path.empty()) S().token_path = path;
    return S().token_path;
  }
  return "";
}

// An empty path clears the memory, and the next TokenFile() searches again.
void OverrideTokenPath(std::string path) {
  std::lock_guard lock(S().mu);
  S().token_path = std::move(path);
}

bool TokenFileOverridden() {
  {
    std::lock_guard lock(S().mu);
    if (!S().token_path.empty()) return true;
  }
  // A successful search here also stores the path, so later calls return true even after the file
  // is deleted.
  return !TokenFile().empty();
}

void SetAPISuffix(std::string_view api_url) {
  std::string text(api_url);
  UriUriA uri;
  const char* err_pos = nullptr;
  bool bad = uriParseSingleUriA(&uri, text.c_str(), &err_pos) != URI_SUCCESS;
  if (!bad) {
    // uriparser accepts some bytes a strict URL parser refuses; control characters never belong.
    for (unsigned char c : text) {
      // On any failure the previous suffix stays, because the function returns before the
      // assignment.
      if (c < 0x20 || c == 0x7f) bad = true;
    }
    if (bad) uriFreeUriMembersA(&uri);
  }
  if (bad) {
    logging::Warn("Unable to set api suffix",
                  {{"api", text}, base::Errorf("parse {:?}: invalid URL", text)});
    return;
  }
  std::string host;
  // A URL with no host, such as "api.example.com" (which is parsed as a path), leaves host empty
  // and gives the suffix "-".
  if (uri.hostText.first) host.assign(uri.hostText.first, uri.hostText.afterLast);
  uriFreeUriMembersA(&uri);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (IsLoopback(host)) host = "localhost";
  for (char& c : host) {
    if (c == '.') c = '-';
  }
  std::lock_guard lock(S().mu);
  S().api_suffix = "-" + host;
}

std::string APISuffix() {
  std::lock_guard lock(S().mu);
  return S().api_suffix;
}

std::string CAFile() {
  {
    std::lock_guard lock(S().mu);
    if (!S().ca_override.empty()) return S().ca_override;
  }
  // Without a suffix the name has none; with the suffix "-x-y" it is inserted before ".pem".
  // Calling DataDir() creates the data folder.
  return Join(DataDir(), fmt::format("vantry{}.pem", APISuffix()));
}

void OverriddenCAPath(std::string path) {
  std::lock_guard lock(S().mu);
  S().ca_override = std::move(path);
}

bool CAFileOverridden() {
  std::lock_guard lock(S().mu);
  return !S().ca_override.empty();
}

// Only the file name is kept, so the override "/opt/ca.pem" maps to "<shared>/ca.pem".
std::string CASharedFilePath() { return Join(SharedFolder(), fs::path(CAFile()).filename().string()); }

// The suffix is pasted into the name as given, so ".agent" gives a name that ends in ".agent.log".
std::string LogFile(std::string_view suffix) { return Join(LogDir(), fmt::format("corvane{}.log", suffix)); }

}  // namespace corvane::xdg
