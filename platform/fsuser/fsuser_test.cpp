#include "platform/fsuser/fsuser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane::fsuser {
namespace {

constexpr uid_t kNobody = 65534;

// Opens path for writing as `id`; the errno of the failure, 0 on success.
int CreateAs(const Identity& id, const std::string& path) {
  int err = -1;
  auto st = RunAs(id, [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    err = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
  });
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  return err;
}

TEST(FsUserTest, LookupGivesGroupsAndHome) {
  auto me = Lookup(::getuid());
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->gid, ::getgid());
  EXPECT_FALSE(me->home.empty());
  EXPECT_NE(std::find(me->groups.begin(), me->groups.end(), me->gid), me->groups.end());
  EXPECT_FALSE(Lookup(static_cast<uid_t>(4000000000u)));
}

TEST(FsUserTest, WithoutRootOnlyOurOwnUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs as root: the switch itself is tested below";
  bool ran = false;
  EXPECT_TRUE(RunAs(Identity{::geteuid(), ::getegid(), {}, ""}, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  ran = false;
  EXPECT_FALSE(RunAs(Identity{::geteuid() + 1, ::getegid(), {}, ""}, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// The kernel grants the switched thread exactly what the user may do, and the rest of the
// process keeps root's rights.
TEST(FsUserTest, FilesAreCreatedWithTheUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching the file-system identity needs root";
  auto nobody = Lookup(kNobody);
  if (!nobody) GTEST_SKIP() << "no user nobody on this machine";
  namespace fs = std::filesystem;
  fs::path base = fs::path(::testing::TempDir()) / "fsuser_test";
  fs::remove_all(base);
  fs::create_directories(base / "root_only");
  fs::create_directories(base / "users");
  ::chmod(base.c_str(), 0755);
  ::chmod((base / "root_only").c_str(), 0755);
  ASSERT_EQ(::chown((base / "users").c_str(), kNobody, nobody->gid), 0);
  // A file of root's group that the group may write: root's supplementary groups must not
  // carry over to the user.
  std::ofstream((base / "users" / "group_file")) << "x";
  ::chmod((base / "users" / "group_file").c_str(), 0660);

  EXPECT_EQ(CreateAs(*nobody, (base / "root_only" / "f").string()), EACCES);
  EXPECT_EQ(CreateAs(*nobody, (base / "users" / "group_file").string()), EACCES);
  EXPECT_EQ(CreateAs(*nobody, (base / "users" / "new").string()), 0);
  struct stat st {};
  ASSERT_EQ(::stat((base / "users" / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, nobody->gid);

  // This thread, and a new one, are root as before.
  int fd = ::open((base / "root_only" / "g").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(CreateAs(Identity{0, 0, {0}, "/root"}, (base / "root_only" / "h").string()), 0);
  fs::remove_all(base);
}

}  // namespace
}  // namespace corvane::fsuser
