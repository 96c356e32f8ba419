// Who is at the other end of a local socket: the kernel's record of the peer process (its
// user, primary group and supplementary groups), and the groups the system's user database
// gives that user. Local servers use it to admit only the users they trust.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::peercred {

struct Credentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;               // the peer's primary group
  std::vector<gid_t> groups;   // every group id found for the peer, primary one included

  bool InGroup(gid_t g) const;
};

// The peer of a connected Unix stream socket. Its groups are the union of the groups the
// process held when it connected (SO_PEERGROUPS) and the user's membership in the group
// database, so a member added to a group is admitted before logging in again.
base::Result<Credentials> Of(int unix_fd);

// A user of the account database.
struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
};
// The account of a user id; nullopt when the database has none (or cannot be read).
std::optional<User> LookupUser(uid_t uid);

// The groups of a user in the group database, its primary group included; empty when the
// user has no entry.
std::vector<gid_t> UserGroups(uid_t uid, gid_t primary);

// The id of a group of the group database; nullopt when there is none of that name.
std::optional<gid_t> GroupID(std::string_view name);

}  // namespace corvane::peercred
