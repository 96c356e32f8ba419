/*
 * Tests path resolution, folder creation, token search, the shared folder and the API suffix. The
 * pure resolvers get a map-backed environment from MapEnv. The fixture uses the test hooks to
 * place every base and system folder below a fresh mkdtemp root, clears the euid override and the
 * remembered values, and removes the tree afterwards. Root behaviour is simulated with
 * SetEuidForTesting, except in the ownership takeover test, which needs a real root and is skipped
 * otherwise.
 */
#include "internal/xdg/xdg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace corvane::xdg {
namespace {

namespace fs = std::filesystem;

// The map is captured by value. A missing key gives nullopt and a key mapped to "" gives "", so
// the cases can tell unset from empty.
EnvFunc MapEnv(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// The cases cover, in order: no HOME, an empty HOME, plain defaults, an ignored relative
// XDG_DATA_HOME, "~" and "$HOME" expansion, a list with a duplicate removed, and a list with no
// usable entry falling back to /etc/xdg.
TEST(ResolveBaseDirs, FollowsXdgRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data, config;
    std::vector<std::string> dirs;
  } cases[] = {
      {{}, "/.local/share", "/.config", {"/etc/xdg"}},
      {{{"HOME", ""}}, "/.local/share", "/.config", {"/etc/xdg"}},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share", "/home/u/.config", {"/etc/xdg"}},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/data"}}, "/home/u/.local/share", "/home/u/.config", {"/etc/xdg"}},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "~/d"}, {"XDG_CONFIG_HOME", "$HOME/c"}},
       "/home/u/d", "/home/u/c", {"/etc/xdg"}},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_DIRS", "~/cfg:/etc/x:~/cfg"}},
       "/home/u/.local/share", "/home/u/.config", {"/home/u/cfg", "/etc/x"}},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_DIRS", "relative::"}}, "/home/u/.local/share", "/home/u/.config", {"/etc/xdg"}},
  };
  for (const auto& c : cases) {
    BaseDirs d = ResolveBaseDirs(MapEnv(c.env));
    EXPECT_EQ(d.data_home, c.data);
    EXPECT_EQ(d.config_home, c.config);
    EXPECT_EQ(d.config_dirs, c.dirs);
  }
}

// The last case shows that a trailing slash on the state folder does not produce a doubled slash
// in the results.
TEST(ResolveSystemPaths, AnAbsoluteStateFolderTakesTheSystemFoldersPlace) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string shared, log;
  } cases[] = {
      {{}, "/var/lib/corvane/shared", "/var/log/corvane"},
      {{{"CORVANE_STATE_DIR", ""}}, "/var/lib/corvane/shared", "/var/log/corvane"},
      {{{"CORVANE_STATE_DIR", "relative/state"}}, "/var/lib/corvane/shared", "/var/log/corvane"},
      {{{"CORVANE_STATE_DIR", "/tmp/t1/state/"}}, "/tmp/t1/state/shared", "/tmp/t1/state/log"},
  };
  for (const auto& c : cases) {
    SystemPaths p = ResolveSystemPaths(MapEnv(c.env));
    EXPECT_EQ(p.shared, c.shared);
    EXPECT_EQ(p.log, c.log);
    EXPECT_EQ(p.run, "/run") << "the lock and socket folders have variables of their own";
  }
}

class XdgTest : public ::testing::Test {
 protected:
  // The state is process-wide, so each test resets every hook here. ResetStateForTesting also
  // drops a token path, CA override or suffix left over from an earlier test.
  void SetUp() override {
    char tmpl[] = "/tmp/xdgtestXXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and creates the folder.
    root_ = ::mkdtemp(tmpl);
    BaseDirs b;
    b.home = root_ + "/home";
    b.data_home = root_ + "/home/.local/share";
    b.config_home = root_ + "/home/.config";
    b.config_dirs = {root_ + "/etc/a", root_ + "/etc/b"};
    SetBaseDirsForTesting(b);
    SystemPaths s;
    s.shared = root_ + "/var/lib/corvane/shared";
    s.log = root_ + "/var/log/corvane";
    s.run = root_ + "/run";
    SetSystemPathsForTesting(s);
    SetEuidForTesting(std::nullopt);
    ResetStateForTesting();
  }
  void TearDown() override {
    SetEuidForTesting(std::nullopt);
    fs::remove_all(root_);
  }
  // The chmod sets the exact mode, since the ofstream creates the file through the umask.
  void Touch(const std::string& path, mode_t mode = 0600) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "tok";
    ::chmod(path.c_str(), mode);
  }
  std::string root_;
};

TEST_F(XdgTest, DataAndConfigFoldersAreCreatedPrivate) {
  std::string d = DataDir();
  EXPECT_EQ(d, root_ + "/home/.local/share/corvane");
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  // Group and other write bits are masked on both sides, then the next check requires no group or
  // other bits at all, which the 0700 creation mode gives.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0700u & ~0022u);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(ConfigHomeDir(), root_ + "/home/.config/corvane");
  EXPECT_TRUE(fs::is_directory(ConfigHomeDir()));
  EXPECT_EQ(ConfigSystemDir(), (std::vector<std::string>{root_ + "/etc/a/corvane", root_ + "/etc/b/corvane"}));
  // ConfigSystemDir only names folders, so nothing is created below etc.
  EXPECT_FALSE(fs::exists(root_ + "/etc/a/corvane"));
}

TEST_F(XdgTest, DataDirThatCannotBeMadeEndsTheProgram) {
  Touch(root_ + "/blocker");
  // The current bases are copied so that only data_home changes.
  BaseDirs b = Bases();
  b.data_home = root_ + "/blocker/sub";
  SetBaseDirsForTesting(b);
  // EXPECT_EXIT runs DataDir in a child process. Because blocker is a regular file, Exists fails
  // with ENOTDIR, which is an error and not absence, so Fatal exits with code 1 and the message
  // goes to stderr.
  EXPECT_EXIT(DataDir(), ::testing::ExitedWithCode(1), "unable to make data dir .*/blocker/sub/corvane: ");
}

TEST_F(XdgTest, ExistsTellsMissingFromFailure) {
  EXPECT_EQ(Exists(root_).value(), true);
  EXPECT_EQ(Exists(root_ + "/nope").value(), false);
  Touch(root_ + "/file");
  auto r = Exists(root_ + "/file/below");
  EXPECT_FALSE(r.has_value());  // ENOTDIR is a failure, not absence
}

TEST_F(XdgTest, TokenFileSearchOrderAndMemory) {
  // Even when nothing is found, the search creates the user config and data folders, as the next
  // two checks show.
  EXPECT_EQ(TokenFile(), "");
  EXPECT_TRUE(fs::is_directory(root_ + "/home/.local/share/corvane"));
  EXPECT_TRUE(fs::is_directory(root_ + "/home/.config/corvane"));
  EXPECT_FALSE(TokenFileOverridden());

  Touch(root_ + "/var/lib/corvane/shared/corvane.token");
  Touch(root_ + "/etc/b/corvane/corvane.token");
  std::string found = TokenFile();
  // etc/b is a system config folder, and system folders are searched before the shared folder, so
  // it wins over the shared copy.
  EXPECT_EQ(found, root_ + "/etc/b/corvane/corvane.token");
  fs::remove(found);
  EXPECT_EQ(TokenFile(), found);  // remembered even after deletion
  EXPECT_TRUE(TokenFileOverridden());
}

TEST_F(XdgTest, RootSkipsUntrustedTokenFiles) {
  SetEuidForTesting(0);
  // Planted by another user in the shared folder: skipped.
  std::string planted = root_ + "/var/lib/corvane/shared/corvane.token";
  Touch(planted);
  ASSERT_EQ(::chown(planted.c_str(), 12345, 12345), 0);
  // Writable by others in a system folder: skipped.
  std::string loose = root_ + "/etc/a/corvane/corvane.token";
  Touch(loose, 0666);
  // A link in the user folder: skipped.
  fs::create_directories(root_ + "/home/.config/corvane");
  fs::create_symlink(loose, root_ + "/home/.config/corvane/corvane.token");
  // Nothing trusted was found, so nothing was remembered and the next call searches afresh.
  EXPECT_EQ(TokenFile(), "");

  std::string good = root_ + "/home/.local/share/corvane/corvane.token";
  Touch(good, 0600);
  // The data folder comes after the system and user config folders, whose files were all skipped,
  // so the new file is found.
  EXPECT_EQ(TokenFile(), good);
}

TEST_F(XdgTest, MakeSharedFolder) {
  SetEuidForTesting(1000);  // plain user: no root checks
  ASSERT_TRUE(MakeSharedFolder().has_value());
  struct stat st{};
  ASSERT_EQ(::lstat(SharedFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::lstat((root_ + "/var/lib/corvane").c_str(), &st), 0);
  // The parents are made 0755, which the umask can only narrow, so group and other write stay off.
  EXPECT_EQ(st.st_mode & 0022, 0u);

  ::chmod(SharedFolder().c_str(), 0755);
  // A folder that already exists is brought back to 01777 by the fchmod.
  ASSERT_TRUE(MakeSharedFolder().has_value());
  ::lstat(SharedFolder().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  fs::remove(SharedFolder());
  fs::create_directories(root_ + "/elsewhere");
  fs::create_symlink(root_ + "/elsewhere", SharedFolder());
  // MkdirAll's stat follows the link to a real directory and succeeds, but lstat sees the link and
  // refuses it.
  auto r = MakeSharedFolder();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "shared folder " + SharedFolder() + " is not a directory");
}

TEST_F(XdgTest, MakeSharedFolderAsRootTakesOverOrRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  SetEuidForTesting(0);
  fs::create_directories(SharedFolder());
  ASSERT_EQ(::chown(SharedFolder().c_str(), 12345, 12345), 0);
  // The folder that another uid created is taken over with fchown, and its mode is set to 01777.
  ASSERT_TRUE(MakeSharedFolder().has_value());
  struct stat st{};
  ::lstat(SharedFolder().c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  // A parent that others can write to lets them replace the folder: refused.
  ::chmod((root_ + "/var/lib/corvane").c_str(), 0777);
  auto r = MakeSharedFolder();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("must be a directory owned by root"), std::string::npos);
}

TEST_F(XdgTest, APISuffixAndCAFile) {
  // Before any SetAPISuffix the suffix is empty, so the name carries none.
  EXPECT_EQ(CAFile(), root_ + "/home/.local/share/corvane/vantry.pem");
  struct Case {
    std::string url, suffix;
  } cases[] = {
      {"https://a.b.c:8443/x", "-a-b-c"},
      {"https://127.0.0.1:4443", "-localhost"},
      {"https://127.8.9.1", "-localhost"},
      {"https://[::1]:8443/", "-localhost"},
      {"api.example.com", "-"},
      {"https://api.example.com", "-api-example-com"},
  };
  for (const auto& c : cases) {
    SetAPISuffix(c.url);
    EXPECT_EQ(APISuffix(), c.suffix) << c.url;
  }
  SetAPISuffix("https://x.y");
  SetAPISuffix("https://bad\x01host");
  EXPECT_EQ(APISuffix(), "-x-y");
  EXPECT_EQ(CAFile(), root_ + "/home/.local/share/corvane/vantry-x-y.pem");
  EXPECT_EQ(CASharedFilePath(), SharedFolder() + "/vantry-x-y.pem");
  EXPECT_FALSE(CAFileOverridden());
  OverriddenCAPath("/opt/ca.pem");
  EXPECT_TRUE(CAFileOverridden());
  EXPECT_EQ(CAFile(), "/opt/ca.pem");
  // With an override, the shared copy keeps only the override's file name.
  EXPECT_EQ(CASharedFilePath(), SharedFolder() + "/ca.pem");
}

TEST_F(XdgTest, LogFileFollowsTheUser) {
  SetEuidForTesting(1000);
  // The euid override alone switches LogDir between the data folder and the system log folder.
  EXPECT_EQ(LogFile(".agent"), root_ + "/home/.local/share/corvane/corvane.agent.log");
  SetEuidForTesting(0);
  EXPECT_EQ(LogFile(".agent"), root_ + "/var/log/corvane/corvane.agent.log");
  EXPECT_EQ(LockDir(), root_ + "/run");
}

}  // namespace
}  // namespace corvane::xdg
