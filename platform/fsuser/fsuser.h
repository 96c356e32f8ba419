// Acting on files as another user: a root process that creates files in a user's folder
// takes that user's file-system identity, so the kernel grants exactly what the user could
// do there (no writing through a link to a file the user cannot write).
//
// Linux keeps the file-system user and group ids and the supplementary groups per thread
// when they are changed with the raw system calls, so the switch is made on a thread of its
// own and never touches the rest of the process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::fsuser {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string home;           // from the password database; may be empty
};

// The user's primary group, supplementary groups and home from the system databases.
base::Result<Identity> Lookup(uid_t uid);

// Runs fn on a new thread whose file-system identity is `id` and waits for it. The thread
// puts back root's identity before it ends. Switching needs root; a process that is not
// root may only "switch" to its own user, and then fn simply runs on the new thread.
base::Status RunAs(const Identity& id, const std::function<void()>& fn);

}  // namespace corvane::fsuser
