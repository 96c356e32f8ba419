/*
 * Tests List against a fixture tree and against the real password database, and tests RunAs for
 * its separate thread and its file-system identity. Fixture tests build folders under a temporary
 * directory named after the process and remove it at the end. Tests skip themselves when our home
 * is not a folder, when a uid has no name, or when the test is not running as root. The RunAs
 * checks open files from inside fn, then compare those results with what the calling thread sees
 * afterwards.
 */
#include "platform/userprofiles/userprofiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane::userprofiles {
namespace {

namespace fs = std::filesystem;

// Gives a fresh, empty folder for each tag and process id, so concurrent runs never share one; a
// leftover from an earlier run with the same pid is removed first.
fs::path TempDir(const std::string& tag) {
  auto d = fs::temp_directory_path() / ("corvane-profiles-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Returns the profile names in List's order, so they can be compared with an expected sorted list.
std::vector<std::string> Names(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

// With root set, only real folders directly below root + /home count, plus the extra home root +
// /root. The link home/linked and the plain file home/afile are left out. Names sort by byte, so
// "Ann" comes before "bob".
TEST(ListTest, FixtureTreeTakesRealFoldersOnly) {
  auto root = TempDir("tree");
  fs::create_directories(root / "home/bob");
  fs::create_directories(root / "home/Ann");
  fs::create_directories(root / "root");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "home/linked");
  std::ofstream(root / "home/afile") << "x";

  auto got = List({.root = root.string()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"Ann", "bob", "root"}));
  EXPECT_EQ((*got)[0].home, (root / "home/Ann").string());
  ASSERT_TRUE((*got)[0].identity);
  EXPECT_EQ((*got)[0].identity->uid, ::getuid()) << "a fixture home is owned by whoever made it";

  // A root with no home folder below it makes List fail, and the message starts with the path that
  // could not be read.
  auto missing = List({.root = (root / "nothing").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("unable to read user dir '" + (root / "nothing/home").string() + "': ", 0),
            0u)
      << missing.error().Message();
  fs::remove_all(root);
}

// Our own account must be found when its home is passed as an extra home and users_root names no
// folder, and its groups must include our primary group.
TEST(ListTest, PasswordDatabaseGivesOurOwnAccount) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  std::string home = me->pw_dir;
  std::error_code ec;
  // symlink_status does not follow links, so a home that is a link is skipped, just as List would
  // not take it.
  if (!fs::is_directory(fs::symlink_status(home, ec))) GTEST_SKIP() << "our home " << home << " is not a folder";
  std::string name = me->pw_name;

  auto as_extra = List({.users_root = "/nonexistent-users", .extra_homes = {home}});
  ASSERT_TRUE(as_extra);
  auto names = Names(*as_extra);
  ASSERT_NE(std::find(names.begin(), names.end(), name), names.end());
  for (const auto& p : *as_extra) {
    if (p.name != name) continue;
    EXPECT_EQ(p.home, home);
    ASSERT_TRUE(p.identity);
    EXPECT_EQ(p.identity->uid, ::getuid());
    EXPECT_NE(std::find(p.identity->groups.begin(), p.identity->groups.end(), ::getgid()), p.identity->groups.end());
  }

  // Homes outside the users' folder and the extra homes are not people's homes.
  auto none = List({.users_root = "/nonexistent-users", .extra_homes = {}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Even with no identity, fn must run on a thread other than the caller's, and an exception it
// throws must come back out of RunAs.
TEST(RunAsTest, RethrowsAndRunsOnAnotherThread) {
  pid_t caller = ::gettid();
  pid_t ran_on = caller;
  ASSERT_TRUE(RunAs(std::nullopt, [&] { ran_on = ::gettid(); }));
  EXPECT_NE(ran_on, caller);
  EXPECT_THROW((void)RunAs(std::nullopt, [] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(RunAsTest, ReadsWithTheUsersFileSystemIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the file-system identity needs root";
  auto dir = TempDir("fsuid");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  auto secret = dir / "secret";
  std::ofstream(secret) << "root only";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  // Readable by root's group: the user must not keep root's supplementary groups.
  auto group_secret = dir / "group-secret";
  std::ofstream(group_secret) << "root's group";
  fs::permissions(group_secret, fs::perms::owner_read | fs::perms::group_read);
  auto shared = dir / "shared";
  std::ofstream(shared) << "everyone";
  fs::permissions(shared, fs::perms::owner_read | fs::perms::others_read);

  Identity nobody{65534, 65534, {}};
  int secret_errno = 0, group_errno = 0, shared_fd = -1;
  uid_t inside_fsuid = 0;
  ASSERT_TRUE(RunAs(nobody, [&] {
    // Passing -1 to setfsuid changes nothing and returns this thread's current file-system uid.
    inside_fsuid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    int fd = ::open(secret.c_str(), O_RDONLY);
    secret_errno = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    fd = ::open(group_secret.c_str(), O_RDONLY);
    group_errno = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    shared_fd = ::open(shared.c_str(), O_RDONLY);
    if (shared_fd >= 0) ::close(shared_fd);
  }));
  EXPECT_EQ(inside_fsuid, 65534u);
  EXPECT_EQ(secret_errno, EACCES) << "root's file must stay closed to the user";
  EXPECT_EQ(group_errno, EACCES) << "root's supplementary groups must be dropped";
  EXPECT_GE(shared_fd, 0);
  // This thread never changed.
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
  // Root can still open the secret afterwards, so the calling thread's identity is intact.
  int fd = ::open(secret.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::userprofiles

namespace corvane::userprofiles {
namespace {

// Users of a directory service that does not list its users have no entry the password
// database enumerates: their homes under the users' root are found by their owner's uid.
TEST(ListTest, HomesOfUnlistedUsersAreFoundByTheirOwner) {
  namespace fs = std::filesystem;
  // Here the folder is itself users_root, so its direct subfolders are the candidate homes.
  fs::path dir = fs::temp_directory_path() / ("corvane-owners-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "someone");
  fs::create_directory_symlink(dir / "someone", dir / "linked");
  uid_t uid = ::getuid();
  // Without root, only our own uid can own the folder, so the expected name is ours.
  if (uid == 0) {
    // As root: the folder goes to nobody; root keeps one, and one goes to a uid that
    // resolves to no one.
    fs::create_directories(dir / "rootowned");
    fs::create_directories(dir / "ghost");
    uid = 65534;
    ASSERT_EQ(::chown((dir / "someone").c_str(), uid, uid), 0);
    ASSERT_EQ(::chown((dir / "ghost").c_str(), 3999999, 3999999), 0);
  }
  passwd* pw = ::getpwuid(uid);
  if (!pw) {
    fs::remove_all(dir);
    GTEST_SKIP() << "uid " << uid << " has no name here";
  }
  const std::string name = pw->pw_name;
  auto got = List({.users_root = dir.string(), .extra_homes = {}});
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> homes;
  for (const auto& p : *got) homes.push_back(p.home);
  EXPECT_EQ(homes, (std::vector<std::string>{(dir / "someone").string()}))
      << "root's folders, unresolved owners and links are not homes";
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, name);
  ASSERT_TRUE((*got)[0].identity);
  EXPECT_EQ((*got)[0].identity->uid, uid);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::userprofiles
