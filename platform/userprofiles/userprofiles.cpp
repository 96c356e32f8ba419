#include "platform/userprofiles/userprofiles.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/syserror.h"
#include "base/task.h"

namespace corvane::userprofiles {
namespace {

// getpwent walks one process-wide cursor.
std::mutex& PasswdMutex() {
  static std::mutex mu;
  return mu;
}

bool IsRealFolder(const std::string& path, struct stat* st = nullptr) {
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) return false;
  if (st) *st = s;
  return true;
}

std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string WithoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::vector<gid_t> GroupsOf(const char* name, gid_t gid) {
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  while (::getgrouplist(name, gid, groups.data(), &n) == -1 && n <= 65536) {
    groups.resize(static_cast<std::size_t>(n));
  }
  groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  return groups;
}

// The names in an open folder, sorted, without "." and ".."; closes the folder.
std::vector<std::string> SortedNames(DIR* d) {
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Directory services (SSSD, winbind) do not list their users by default, so the password
// database alone misses them. A folder directly below the users' root that no listed user
// has as home counts as the home of its owner when the owner's uid resolves to a user who is
// not root and has no profile yet.
void AddHomesByOwner(const std::string& users_root, std::set<std::string>& homes, std::vector<Profile>& out) {
  DIR* d = ::opendir(users_root.c_str());
  if (!d) return;
  std::vector<std::string> names = SortedNames(d);
  std::set<uid_t> listed;
  for (const auto& p : out) {
    if (p.identity) listed.insert(p.identity->uid);
  }
  std::vector<char> buf(16384);
  for (const auto& name : names) {
    const std::string home = users_root + "/" + name;
    struct stat st {};
    if (homes.contains(home) || !IsRealFolder(home, &st) || st.st_uid == 0 || listed.contains(st.st_uid)) continue;
    passwd pw{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
    }
    if (rc != 0 || !found) continue;
    homes.insert(home);
    listed.insert(found->pw_uid);
    out.push_back(Profile{found->pw_name, home,
                          Identity{found->pw_uid, found->pw_gid, GroupsOf(found->pw_name, found->pw_gid)}});
  }
}

base::Result<std::vector<Profile>> FromPasswd(const Settings& s) {
  const std::string users_root = WithoutTrailingSlash(s.users_root);
  std::vector<Profile> out;
  std::set<std::string> homes;
  std::lock_guard lock(PasswdMutex());
  ::setpwent();
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) break;
    std::string home = WithoutTrailingSlash(found->pw_dir ? found->pw_dir : "");
    bool wanted = Parent(home) == users_root && home != users_root;
    for (const auto& extra : s.extra_homes) wanted = wanted || home == WithoutTrailingSlash(extra);
    if (!wanted || homes.contains(home) || !IsRealFolder(home)) continue;
    homes.insert(home);
    out.push_back(Profile{found->pw_name, home,
                          Identity{found->pw_uid, found->pw_gid, GroupsOf(found->pw_name, found->pw_gid)}});
  }
  ::endpwent();
  AddHomesByOwner(users_root, homes, out);
  std::sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) { return a.name < b.name; });
  return out;
}

base::Result<std::vector<Profile>> FromTree(const Settings& s) {
  const std::string dir = WithoutTrailingSlash(s.root + s.users_root);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::Errorf("unable to read user dir '{}': {}", dir, base::SysError("open " + dir, errno)));
  std::vector<std::string> names = SortedNames(d);
  std::vector<Profile> out;
  auto add = [&](const std::string& name, const std::string& home) {
    struct stat st {};
    if (!IsRealFolder(home, &st)) return;
    out.push_back(Profile{name, home, Identity{st.st_uid, st.st_gid, {}}});
  };
  for (const auto& name : names) add(name, dir + "/" + name);
  for (const auto& extra : s.extra_homes) {
    std::string home = WithoutTrailingSlash(s.root + extra);
    if (Parent(home) == dir) continue;  // listed already
    add(home.substr(home.find_last_of('/') + 1), home);
  }
  return out;
}

// The thread's file-system identity, taken and given back. Raw system calls: glibc's
// setgroups changes every thread of the process.
class ThreadIdentity {
 public:
  base::Status Take(const Identity& id) {
    int n = ::getgroups(0, nullptr);
    if (n < 0) return base::Fail(base::SysError("getgroups", errno));
    saved_groups_.resize(static_cast<std::size_t>(n));
    if (n > 0 && ::getgroups(n, saved_groups_.data()) < 0) return base::Fail(base::SysError("getgroups", errno));
    saved_uid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    saved_gid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) {
      return base::Fail(base::SysError("setgroups", errno));
    }
    taken_ = true;
    ::setfsgid(id.gid);
    ::setfsuid(id.uid);
    // Both calls report the old value, never an error: read back to be sure.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != id.uid ||
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != id.gid) {
      return base::Fail(fmt::format("unable to take file-system identity {}:{}", id.uid, id.gid));
    }
    return base::Ok();
  }
  ~ThreadIdentity() {
    if (!taken_) return;
    ::setfsuid(saved_uid_);
    ::setfsgid(saved_gid_);
    ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
  }

 private:
  bool taken_ = false;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

}  // namespace

base::Result<std::vector<Profile>> List(const Settings& settings) {
  return settings.root.empty() ? FromPasswd(settings) : FromTree(settings);
}

base::Result<Identity> LookupIdentity(const std::string& name) {
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::Fail(base::SysError("look up user " + name, rc));
    if (!found) return base::Fail(fmt::format("unknown user '{}'", name));
    return Identity{found->pw_uid, found->pw_gid, GroupsOf(found->pw_name, found->pw_gid)};
  }
}

base::Status RunAs(const std::optional<Identity>& identity, const std::function<void()>& fn) {
  const bool change = identity && ::geteuid() == 0 && identity->uid != 0;
  base::Status result = base::Ok();
  std::exception_ptr fault;
  base::Task t = base::Task::Start(
      [&] {
        ThreadIdentity tid;
        if (change) {
          if (auto st = tid.Take(*identity); !st) {
            result = st;
            return;
          }
        }
        try {
          fn();
        } catch (...) {
          fault = std::current_exception();
        }
      },
      0, "scan-as-user");
  t.Join();
  if (fault) std::rethrow_exception(fault);
  return result;
}

}  // namespace corvane::userprofiles
