/*
 * Looks up a user's primary group, supplementary groups and home folder, and runs a callback on a
 * thread of its own whose file-system uid, gid and group list are that user's. Lookup reads the
 * password database with getpwuid_r and then the group list with getgrouplist, growing each buffer
 * until the answer fits. RunAs starts a base::Task and waits for it with Join. On root, that
 * thread saves its own groups and file-system ids, switches with Switch, runs fn only if the
 * switch worked, and restores the saved values. The Switch error reaches the caller through a
 * captured optional that is read after Join.
 */
#include "platform/fsuser/fsuser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/syserror.h"
#include "base/task.h"

namespace corvane::fsuser {
namespace {

// The raw calls change only the calling thread; the C library's wrappers of setgroups would
// change every thread of the process.
long SetGroups(const std::vector<gid_t>& groups) {
  // An empty list is passed as a null pointer with size 0, which clears the supplementary groups.
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}
// setfsuid reports the previous id rather than an error, and -1 changes nothing, so this call only
// reads the current file-system uid.
uid_t CurrentFsuid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t CurrentFsgid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

std::optional<base::Error> Switch(const Identity& id) {
  // setfsgid and setfsuid return no failure code, so each one is checked by reading the id back; a
  // mismatch is reported as EPERM.
  if (SetGroups(id.groups) != 0) return base::SysError("setgroups", errno);
  ::syscall(SYS_setfsgid, id.gid);
  if (CurrentFsgid() != id.gid) return base::SysError("setfsgid", EPERM);
  ::syscall(SYS_setfsuid, id.uid);
  if (CurrentFsuid() != id.uid) return base::SysError("setfsuid", EPERM);
  return std::nullopt;
}

}  // namespace

base::Result<Identity> Lookup(uid_t uid) {
  // sysconf gives -1 when the system sets no size, which falls back to 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // getpwuid_r returns ERANGE when the buffer is too small, so the size doubles: 16384, 32768, and
  // so on up to 1 MiB. An ERANGE at 1 MiB ends the loop with rc still ERANGE, which is reported
  // below.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // getpwuid_r returns its error number directly and does not set errno.
  if (rc != 0) return base::Fail(base::Wrap(base::SysError("getpwuid", rc), fmt::format("unable to look up user {}", uid)));
  // rc 0 with no entry found means the uid is not in the database.
  if (found == nullptr) return base::Fail(fmt::format("unable to look up user {}: no such user", uid));
  // The groups are filled in below; a null pw_dir leaves home empty.
  Identity id{uid, pw.pw_gid, {}, pw.pw_dir ? pw.pw_dir : ""};
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // getgrouplist returns -1 when the array is too short and sets n to the count it needs. For
  // example, a user in 40 groups fails at 32, n becomes 40, and the second call fits. If n does
  // not grow or passes 65536, the lookup fails instead of looping.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size()) || n > 65536) {
      return base::Fail(fmt::format("unable to list the groups of user {}", uid));
    }
    groups.resize(static_cast<std::size_t>(n));
  }
  // On success n is the number of groups stored, so the vector is trimmed to it; the primary gid
  // is among them.
  groups.resize(static_cast<std::size_t>(n));
  id.groups = std::move(groups);
  return id;
}

base::Status RunAs(const Identity& id, const std::function<void()>& fn) {
  const bool root = ::geteuid() == 0;
  // A caller that is not root may only name its own euid; the gid and groups of id are then not
  // applied.
  if (!root && id.uid != ::geteuid()) {
    return base::Fail(fmt::format("unable to act as user {}: only root can", id.uid));
  }
  // Written on the task thread and read here only after Join has returned.
  std::optional<base::Error> failed;
  base::Task t = base::Task::Start(
      [&] {
        if (!root) {
          fn();
          return;
        }
        // getgroups(0, nullptr) returns the count; std::max turns a failing -1 into an empty list.
        std::vector<gid_t> saved(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
        // If the second call fails, saved is cleared, so the restore below installs an empty group
        // list.
        if (!saved.empty() && ::getgroups(static_cast<int>(saved.size()), saved.data()) < 0) saved.clear();
        const uid_t saved_uid = CurrentFsuid();
        const gid_t saved_gid = CurrentFsgid();
        failed = Switch(id);
        // fn runs only after all three parts of the switch have taken effect.
        if (!failed) fn();
        // Back to root's identity even after a partial switch; the thread ends right after,
        // and its identity with it, should this fail.
        ::syscall(SYS_setfsuid, saved_uid);
        ::syscall(SYS_setfsgid, saved_gid);
        SetGroups(saved);
      },
      0, "fsuser");
  // Join keeps fn, id and the captured references alive for as long as the thread uses them.
  t.Join();
  if (failed) return base::Fail(base::Wrap(*failed, fmt::format("unable to act as user {}", id.uid)));
  return base::Ok();
}

}  // namespace corvane::fsuser
