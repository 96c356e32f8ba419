// The user profiles of the machine (people with a home folder) and reading their files with
// their own file-system identity, so that a root daemon never reads what the user could not.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::userprofiles {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

struct Profile {
  std::string name;  // the login name, or the folder's name in a fixture tree
  std::string home;  // the home folder's full path
  std::optional<Identity> identity;
};

struct Settings {
  // Put in front of every absolute path a scan looks at. Empty on a real machine; tests point
  // it at a fixture tree laid out like one.
  std::string root;
  // Homes directly below this folder are people's homes.
  std::string users_root = "/home";
  // Further homes that count.
  std::vector<std::string> extra_homes = {"/root"};
};

// Without a root: the entries of the password database whose home is a folder (not a link)
// directly below users_root or one of extra_homes, and every other folder (not a link)
// directly below users_root whose owner's uid resolves to a user (not root) who has no home
// listed yet, as that user's home: users of directory services that are not enumerated are
// found this way. Sorted by name, one per home and at most one per user.
// With a root: every folder (not a link) directly below root + users_root, then the
// root + extra_homes folders that exist; each named by its folder and owned by its owner.
// Fails with "unable to read user dir '%s': %w" when the users' folder of a fixture tree
// cannot be read.
base::Result<std::vector<Profile>> List(const Settings& settings);

// Runs fn on a thread of its own and waits for it. When we are root and the identity is
// another user's, the thread takes that user's file-system user, group and supplementary
// groups first and gives them back afterwards; these are per thread on Linux, so no other task
// is affected. Without the rights to change identity, fn runs as we are. An exception of fn is
// rethrown here.
base::Status RunAs(const std::optional<Identity>& identity, const std::function<void()>& fn);

// The identity of a user of the password database, with its supplementary groups.
base::Result<Identity> LookupIdentity(const std::string& name);

}  // namespace corvane::userprofiles
