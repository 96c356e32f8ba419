/*
 * Tells who the peer of a local socket is. Of takes pid, uid and gid from
 * base::GetPeerCredentials, then adds the groups the socket recorded at connect time through
 * SO_PEERGROUPS and the user's current memberships through getgrouplist. The merged list is then
 * sorted and deduplicated, with the primary group included. The database helpers grow their
 * buffers on demand and give an empty or absent result on failure.
 */
#include "platform/peercred/peercred.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/net.h"
#include "base/syserror.h"

namespace corvane::peercred {
namespace {

// Far above any real group list; bounds the buffers a broken database could ask for.
constexpr std::size_t kMaxGroups = 65536;

// Starts with room for 64 ids; on ERANGE the kernel writes the needed byte count back into len, so
// the next try uses exactly that size. Any other failure, a size that does not grow, or one above
// kMaxGroups gives an empty list, leaving Of with the database groups.
std::vector<gid_t> PeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    // ERANGE tells the size needed; anything else (an old kernel) leaves the database's view.
    std::size_t need = len / sizeof(gid_t);
    if (errno != ERANGE || need <= groups.size() || need > kMaxGroups) return {};
    groups.resize(need);
  }
}

}  // namespace

bool Credentials::InGroup(gid_t g) const {
  return gid == g || std::find(groups.begin(), groups.end(), g) != groups.end();
}

std::optional<User> LookupUser(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // The buffer doubles from the sysconf hint (or 16384) up to 1 MiB; an ERANGE at that size
    // falls through to rc != 0 and gives nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return User{pw.pw_name, pw.pw_uid, pw.pw_gid};
  }
}

std::vector<gid_t> UserGroups(uid_t uid, gid_t primary) {
  auto user = LookupUser(uid);
  if (!user) return {};
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    // getgrouplist returns -1 when the array is too small; requiring n to exceed the current size
    // stops a loop that would never grow.
    if (::getgrouplist(user->name.c_str(), primary, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    // n now holds the number needed.
    if (n <= static_cast<int>(groups.size()) || static_cast<std::size_t>(n) > kMaxGroups) return {};
    groups.resize(static_cast<std::size_t>(n));
  }
}

std::optional<gid_t> GroupID(std::string_view name) {
  std::string n(name);
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  group gr{};
  group* found = nullptr;
  for (;;) {
    int rc = ::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found);
    // The same doubling as in LookupUser, but it goes up to 16 MiB before an ERANGE gives nullopt.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

base::Result<Credentials> Of(int fd) {
  auto pc = base::GetPeerCredentials(fd);
  if (!pc) return base::Fail(pc.error());
  Credentials c{pc->pid, pc->uid, pc->gid, {}};
  c.groups = PeerGroups(fd);
  for (gid_t g : UserGroups(c.uid, c.gid)) c.groups.push_back(g);
  // The primary gid is added even when both lists came back empty, so InGroup holds for it in any
  // case; sort and unique then drop the repeats that merging three sources produces.
  c.groups.push_back(c.gid);
  std::sort(c.groups.begin(), c.groups.end());
  c.groups.erase(std::unique(c.groups.begin(), c.groups.end()), c.groups.end());
  return c;
}

}  // namespace corvane::peercred
