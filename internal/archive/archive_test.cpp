/*
 * Tests the archive writers and Save by building real file trees under a per-process temporary
 * folder, running the code on them, and checking the results with the system tar and unzip tools
 * through RunTool and Tree. ArchiveTest covers the low-level writers with same-named files in
 * several folders, a planted symbolic link and a missing file. SaveTest points the XDG base
 * folders and system paths into its tree so that Save collects only from there, and Populate
 * plants files that must and must not be collected. Tests that need another user's rights run only
 * as root and skip otherwise.
 */
#include "internal/archive/archive.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "api/backend/log_bundle.h"
#include "base/process.h"
#include "internal/xdg/xdg.h"
#include "ipctransport/testutil.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipctransport::testing::LogCapture;

// Reads in binary mode so that archive bytes and file contents compare exactly.
std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Parent folders are made first, so one call can plant a deep path; the temporary stream closes at
// the end of the statement, so the content is on disk before the next step.
void Put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Runs a real archive tool and gives its standard output.
std::string RunTool(std::vector<std::string> argv) {
  // A tool that cannot start records a failure and yields "", so callers compare against an empty
  // listing instead of stopping; a nonzero exit records the tool's error output.
  base::ProcessOptions o;
  o.argv = std::move(argv);
  auto r = base::RunProcess(base::Context::Background(), o);
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << o.argv[0] << ": " << r->err;
  return r->out;
}

// Every file below dir as "relative path" -> content.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Only regular files count, so the folder entries that tar and unzip create do not show up; keys
  // are relative to dir, such as "bundle/proxy.pac".
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = Read(e.path());
  }
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps parallel test processes apart, and remove_all clears
    // whatever an earlier crashed run left behind.
    root_ = fs::temp_directory_path() / ("archive-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Files of the same name in several folders, a link to a file outside, and one that is gone.
    Put(root_ / "Application Support/corvane/corvane.agent.log", "agent one\n");
    Put(root_ / "Shared/corvane/corvane.agent.log", "agent two\n");
    Put(root_ / "Shared/other/corvane.agent.log", "agent three\n");
    Put(root_ / "Shared/corvane/proxy.pac", "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
    Put(root_ / "secret.txt", "not for the bundle\n");
    // planted.log is a link to secret.txt and must be skipped, because files are read without
    // following links; gone.log (files_[5]) is never created, so it cannot be opened.
    fs::create_symlink(root_ / "secret.txt", root_ / "Shared/corvane/planted.log");
    files_ = {(root_ / "Application Support/corvane/corvane.agent.log").string(),
              (root_ / "Shared/corvane/corvane.agent.log").string(),
              (root_ / "Shared/other/corvane.agent.log").string(),
              (root_ / "Shared/corvane/proxy.pac").string(),
              (root_ / "Shared/corvane/planted.log").string(),
              (root_ / "gone.log").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  // The first agent log keeps its base name. The second takes the folder two levels up, "Shared"
  // lowered, as a prefix: "shared_corvane.agent.log". The third gets the same prefix, finds it
  // taken and gains "_2" before ".log". The link and the missing file have no entry.
  const std::map<std::string, std::string> kExpected = {
      {"bundle/corvane.agent.log", "agent one\n"},
      {"bundle/shared_corvane.agent.log", "agent two\n"},
      {"bundle/shared_corvane.agent_2.log", "agent three\n"},
      {"bundle/proxy.pac", "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n"},
  };
  fs::path root_;
  std::vector<std::string> files_;
};

TEST_F(ArchiveTest, TarGzExtractsWithGnuTarToAFlatFolder) {
  LogCapture logs;
  const std::string path = (root_ / "bundle.tar.gz").string();
  auto r = CreateArchiveTarGZ(path, "bundle", files_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, path);
  fs::create_directories(root_ / "out");
  RunTool({"tar", "-xzf", path, "-C", (root_ / "out").string()});
  EXPECT_EQ(Tree(root_ / "out"), kExpected);
  const std::string listing = RunTool({"tar", "-tvzf", path});
  // rfind with position 0 is a prefix test: the listing's first entry must be a regular file with
  // mode 0644.
  EXPECT_EQ(listing.rfind("-rw-r--r--", 0), 0u) << listing;
  // files_[4] is the planted link and files_[5] the missing file; each must be logged as skipped.
  EXPECT_TRUE(logs.Has("Unable to open file. Skipping... path=" + files_[4]));
  EXPECT_TRUE(logs.Has("Unable to open file. Skipping... path=" + files_[5]));
}

TEST_F(ArchiveTest, ZipExtractsWithUnzipToAFlatFolder) {
  const std::string path = (root_ / "bundle.zip").string();
  auto r = CreateArchiveZIP(path, "bundle", files_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  RunTool({"unzip", "-q", path, "-d", (root_ / "out").string()});
  EXPECT_EQ(Tree(root_ / "out"), kExpected);
  // unzip -v shows "Defl:" in the method column only for deflated entries, not for stored ones.
  EXPECT_NE(RunTool({"unzip", "-v", path}).find("Defl:"), std::string::npos) << "entries are deflated";
}

TEST_F(ArchiveTest, TheArchivePathIsNeverFollowed) {
  const fs::path target = root_ / "target.txt";
  Put(target, "keep me");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  // Each case plants something at the archive path; every one must be refused with an error naming
  // that path, and the link or hard-link target must keep its content.
  const std::vector<Case> cases = {
      {"symlink", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"hardlink", [&](const fs::path& p) { fs::create_hard_link(target, p); }},
      {"folder", [&](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    const fs::path p = root_ / (c.name + ".tar.gz");
    c.plant(p);
    auto r = CreateArchiveTarGZ(p.string(), "bundle", files_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message().rfind("unable to create archive file " + p.string() + ": ", 0), 0u) << r.error().Message();
    EXPECT_EQ(Read(target), "keep me") << c.name;
  }
  // An earlier archive of its own is replaced.
  const fs::path old = root_ / "old.zip";
  // A 100000-byte file shrinking below 1000 bytes shows that the old archive was truncated and
  // replaced, not written over in place.
  Put(old, std::string(100000, 'x'));
  ASSERT_TRUE(CreateArchiveZIP(old.string(), "bundle", {files_[0]}).has_value());
  EXPECT_LT(fs::file_size(old), 1000u);
}

// The second path's folder two levels up is "Application Support", which gives
// "application_support_"; the third has the same prefix, so it gains "_2" before the extension.
// "/x" has no such folder, so its prefix is empty: "_x", and then "_x_2" with the number at the
// end, since there is no extension.
TEST(EntryNameTest, FallbackNamesAreUnique) {
  EntryNames taken;
  EXPECT_EQ(EntryName("/Library/Application Support/corvane/corvane.agent.log", taken), "corvane.agent.log");
  EXPECT_EQ(EntryName("/Users/x/Library/Application Support/corvane/corvane.agent.log", taken),
            "application_support_corvane.agent.log");
  EXPECT_EQ(EntryName("/b/Application Support/other/corvane.agent.log", taken), "application_support_corvane.agent_2.log");
  EXPECT_EQ(EntryName("/c/Application Support/more/corvane.agent.log", taken), "application_support_corvane.agent_3.log");
  EXPECT_EQ(EntryName("/x", taken), "x");
  EXPECT_EQ(EntryName("/x", taken), "_x");
  EXPECT_EQ(EntryName("/x", taken), "_x_2");
  // Many files of one name stay cheap and distinct.
  for (int i = 0; i < 20000; ++i) EntryName("/a/b/c.log", taken);
  EXPECT_EQ(taken.taken.size(), 20007u);
  EXPECT_EQ(EntryName("/a/b/c.log", taken), "a_c_20000.log");
}

// Known endings match in any case, but the path keeps its spelling. A dot in a folder name ("a.b")
// is not an extension, so that path gains ".tar.gz". Other extensions, even a bare ".", come back
// lower-cased and are refused later by Save.
TEST(FormatEndingTest, Cases) {
  struct Case {
    std::string path, ending, after;
  };
  const std::vector<Case> cases = {
      {"/t/bundle", ".tar.gz", "/t/bundle.tar.gz"},
      {"/t/a.b/bundle", ".tar.gz", "/t/a.b/bundle.tar.gz"},
      {"/t/b.TAR.GZ", ".tar.gz", "/t/b.TAR.GZ"},
      {"/t/b.tgz", ".tgz", "/t/b.tgz"},
      {"/t/b.ZIP", ".zip", "/t/b.ZIP"},
      {"/t/b.gz", ".gz", "/t/b.gz"},
      {"/t/b.", ".", "/t/b."},
  };
  for (auto c : cases) {
    std::string p = c.path;
    EXPECT_EQ(FormatEnding(p), c.ending) << c.path;
    EXPECT_EQ(p, c.after);
  }
}

TEST(UploadBundleNameTest, LocalTimeFields) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 5;
  tm.tm_min = 10;
  tm.tm_sec = 11;
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, and tm_isdst -1 lets it pick daylight saving time;
  // tm_mon 11 is December, since months count from zero. The added 900 ms checks that fractions of
  // a second are dropped, not rounded up to :12.
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(900);
  EXPECT_EQ(UploadBundleName(t), "corvane_logs_12-15-2026_05-10-11.tar.gz");
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("archive-save-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Home, data, config and system folders all point into the tree, so every folder Save reads
    // from lies inside it.
    xdg::BaseDirs b;
    b.home = root_.string();
    b.data_home = (root_ / "data").string();
    b.config_home = (root_ / "cfg").string();
    b.config_dirs = {(root_ / "sys").string()};
    xdg::SetBaseDirsForTesting(b);
    xdg::SystemPaths sp;
    sp.shared = (root_ / "Shared/corvane").string();
    sp.log = (root_ / "log").string();
    xdg::SetSystemPathsForTesting(sp);
    in_.username = "nobody";
    in_.hostname = "host1";
    in_.log_folder = (root_ / "userlogs").string();
    // A 1 ms pause keeps the retries of a failing upload short.
    in_.retry.pause = 1ms;
  }
  void TearDown() override {
    // Resetting the system paths keeps later tests from reading a tree that has been removed.
    xdg::SetSystemPathsForTesting({});
    fs::remove_all(root_);
  }
  void Populate() {
    Put(root_ / "cfg/corvane/corvane.agent.log", "user config\n");
    Put(root_ / "Shared/corvane/corvane.agent.log", "shared\n");
    Put(root_ / "Shared/corvane/settings.yaml", "a: 1\n");
    Put(root_ / "sys/corvane/policy.xml", "<x/>\n");
    // Upper-case ".LOG", ".yml", ".log.gz" and ".txt" must all stay out, as must a folder named
    // like a log and a link to a file outside.
    for (const char* skipped : {"x.LOG", "y.yml", "z.log.gz", "notes.txt"}) Put(root_ / "userlogs" / skipped, "no\n");
    Put(root_ / "userlogs/corvane.systray.log", "systray\n");
    fs::create_directories(root_ / "userlogs/folder.log");
    Put(root_ / "secret.txt", "secret\n");
    fs::create_symlink(root_ / "secret.txt", root_ / "userlogs/link.log");
  }
  fs::path root_;
  SaveInput in_;
};

TEST_F(SaveTest, CollectsOnlyRegularFilesWithTheRightEndings) {
  Populate();
  ipc::SaveLogsConfiguration s;
  s.archive_file_path = (root_ / "out/bundle").string();
  fs::create_directories(root_ / "out");
  in_.extra_files = {(root_ / "checks.txt").string()};
  Put(in_.extra_files[0], "diagnostics\n");
  auto r = Save(base::Context::Background(), in_, s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // "bundle" has no extension, so ".tar.gz" is appended, the settings are updated to match, and
  // the top folder is "bundle".
  EXPECT_EQ(*r, (root_ / "out/bundle.tar.gz").string());
  EXPECT_EQ(s.archive_file_path, *r) << "the settings hold the new path";
  RunTool({"tar", "-xzf", *r, "-C", (root_ / "out").string()});
  const std::map<std::string, std::string> want = {
      {"bundle/policy.xml", "<x/>\n"},
      {"bundle/corvane.agent.log", "user config\n"},
      {"bundle/corvane.systray.log", "systray\n"},
      {"bundle/shared_corvane.agent.log", "shared\n"},
      {"bundle/settings.yaml", "a: 1\n"},
      {"bundle/checks.txt", "diagnostics\n"},
  };
  // The archive lies inside "out", so it is removed before the tree is compared with the extracted
  // entries.
  fs::remove(*r);
  EXPECT_EQ(Tree(root_ / "out"), want);
  // As root, the zip that stays must belong to uid 65534, the uid this test takes the "nobody"
  // session user to have.
  if (::geteuid() == 0) {
    // An archive that stays is handed to the session user.
    s.archive_file_path = (root_ / "out/again.zip").string();
    auto z = Save(base::Context::Background(), in_, s);
    ASSERT_TRUE(z.has_value());
    struct stat st{};
    ASSERT_EQ(::stat(z->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

TEST_F(SaveTest, FolderNamesEndingsAndRefusals) {
  ipc::SaveLogsConfiguration s;
  s.archive_file_path = (root_ / "none.tar.gz").string();
  // Populate has not run yet and no extra files are given, so there is nothing to collect, and no
  // archive file may be left behind.
  auto r = Save(base::Context::Background(), in_, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to find log files to save");
  EXPECT_FALSE(fs::exists(s.archive_file_path));

  Populate();
  s.archive_file_path = (root_ / "b.gz").string();
  r = Save(base::Context::Background(), in_, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unsupported file extension: .gz");

  // An upper-case ending keeps the whole base name as the top folder.
  s.archive_file_path = (root_ / "Bundle.TAR.GZ").string();
  r = Save(base::Context::Background(), in_, s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_NE(RunTool({"tar", "-tzf", *r}).find("Bundle.TAR.GZ/corvane.agent.log"), std::string::npos);

  // The same folder named twice is read once.
  in_.log_folder = (root_ / "cfg/./corvane//").string();
  s.archive_file_path = (root_ / "twice.zip").string();
  r = Save(base::Context::Background(), in_, s);
  ASSERT_TRUE(r.has_value());
  const std::string listing = RunTool({"unzip", "-Z1", *r});
  EXPECT_EQ(listing.find("twice/corvane.agent.log"), listing.rfind("twice/corvane.agent.log"));
  EXPECT_EQ(listing.find("corvane.agent_2.log"), std::string::npos) << listing;
}

// A name that is only an ending, or dots before it, leaves no folder name of its own: the
// whole file name is the top folder, so no entry is absolute or climbs out of the folder it is
// extracted into.
TEST_F(SaveTest, NamesWithoutAStemKeepTheWholeNameAsTheTopFolder) {
  Populate();
  // Each archive must hold exactly the five files Populate makes collectable (policy, agent log,
  // systray log, shared agent log and settings), each under "name/".
  for (const std::string name : {".tar.gz", "...tar.gz", "..tgz", ".zip", "...zip"}) {
    SCOPED_TRACE(name);
    ipc::SaveLogsConfiguration s;
    s.archive_file_path = (root_ / name).string();
    auto r = Save(base::Context::Background(), in_, s);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const std::string listing =
        name.ends_with(".zip") ? RunTool({"unzip", "-Z1", *r}) : RunTool({"tar", "-tzf", *r});
    std::istringstream lines(listing);
    int entries = 0;
    for (std::string line; std::getline(lines, line); ++entries) {
      EXPECT_TRUE(line.starts_with(name + "/")) << line;
    }
    EXPECT_EQ(entries, 5);
    fs::remove(*r);
  }
}

TEST_F(SaveTest, UploadsAndDeletesOrKeepsTheArchiveOnFailure) {
  Populate();
  // The test gateway accepts only the token "tok", and the client trusts only its CA, not the
  // system roots.
  auto g = testgateway::Gateway::Start();
  ASSERT_TRUE(g.has_value());
  auto& gw = **g;
  gw.RequireToken("tok");
  in_.gateway_url = gw.URL();
  in_.token = "tok";
  in_.tls.ca_pem = gw.CAPem();
  in_.tls.system_roots = false;
  ipc::SaveLogsConfiguration s;
  s.upload_logs = true;
  // The path has the form UploadBundleName gives. A successful upload returns "" and deletes the
  // file.
  s.archive_file_path = (root_ / "corvane_logs_12-15-2026_05-10-11.tar.gz").string();
  auto r = Save(base::Context::Background(), in_, s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "");
  EXPECT_FALSE(fs::exists(s.archive_file_path));
  // Exactly one POST must arrive, carrying the session user in a header and a JSON body with the
  // name, the hostname and the archive bytes.
  auto reqs = gw.RequestsFor("POST", "/_pellory/logbundle");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Pellory-Discovery-User"), "nobody");
  backend::LogBundle bundle;
  ASSERT_TRUE(tessary::Decode("application/json", reqs[0].body, bundle).has_value());
  EXPECT_EQ(bundle.Name, "corvane_logs_12-15-2026_05-10-11.tar.gz");
  EXPECT_EQ(bundle.Hostname, "host1");
  ASSERT_TRUE(bundle.Data.has_value());
  // The uploaded bytes are the archive: GNU tar reads them.
  const fs::path copy = root_ / "uploaded.tar.gz";
  Put(copy, std::string(bundle.Data->begin(), bundle.Data->end()));
  EXPECT_NE(RunTool({"tar", "-tzf", copy.string()}).find("corvane_logs_12-15-2026_05-10-11/settings.yaml"), std::string::npos);

  // A rejected token must surface as an unauthorized error, and the archive must stay on disk.
  in_.token = "wrong";
  r = Save(base::Context::Background(), in_, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to upload log bundle '" + s.archive_file_path + "': unauthorized");
  EXPECT_TRUE(base::Is(r.error(), vantry::ErrUnauthorized()));
  EXPECT_TRUE(fs::exists(s.archive_file_path));
}

}  // namespace
}  // namespace corvane::archive

namespace corvane::archive {
namespace {

// Paths another user named are used with that user's rights: the archive is made where the
// user may write (and belongs to the user), never where only root may, and the user's log
// folder gives up only the files that user may read.
TEST_F(SaveTest, PathsOfAnotherUserAreUsedWithThatUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  Populate();
  // root_ becomes mode 0711, so nobody may pass through it but not list it; userlogs becomes 0777;
  // root-only.log is 0600 and root's, so nobody may not read it. "theirs" belongs to nobody, and
  // "rootonly" (0700) refuses nobody.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  Put(root_ / "userlogs/root-only.log", "root's\n");
  fs::permissions(root_ / "userlogs/root-only.log", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root_ / "userlogs", fs::perms::all);
  fs::create_directories(root_ / "theirs");
  ASSERT_EQ(::chown((root_ / "theirs").c_str(), kNobody, kNobody), 0);
  fs::create_directories(root_ / "rootonly");
  fs::permissions(root_ / "rootonly", fs::perms::owner_all);
  in_.archive_user = kNobody;
  in_.log_folder_user = kNobody;

  ipc::SaveLogsConfiguration s;
  s.archive_file_path = (root_ / "rootonly/bundle.tar.gz").string();
  auto r = Save(base::Context::Background(), in_, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("unable to create archive file"), std::string::npos) << r.error().Message();
  // Matching "ermission denied" accepts either capitalisation of the first letter.
  EXPECT_NE(r.error().Message().find("ermission denied"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(fs::exists(s.archive_file_path));

  s.archive_file_path = (root_ / "theirs/bundle.tar.gz").string();
  r = Save(base::Context::Background(), in_, s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  const std::string listing = RunTool({"tar", "-tzf", *r});
  EXPECT_NE(listing.find("bundle/corvane.systray.log"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("root-only.log"), std::string::npos) << "a file the user may not read stays out";

  // A link the user planted at the archive path is not followed.
  fs::remove(*r);
  // The link lies in a folder the user owns, so the user could have planted it; Save must fail and
  // leave secret.txt as it is.
  fs::create_symlink(root_ / "secret.txt", root_ / "theirs/planted.zip");
  s.archive_file_path = (root_ / "theirs/planted.zip").string();
  r = Save(base::Context::Background(), in_, s);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(Read(root_ / "secret.txt"), "secret\n");
}

// The shared folder is everyone's: only root's (or our) files of a bounded size go into a
// bundle. A bundle made for a reader holds only what the reader may read: the daemon's own
// logs, with every user's connections, stay out of it.
TEST_F(SaveTest, SharedFolderFilesAreTheAgentsAndAReaderGetsWhatTheyMayRead) {
  if (::geteuid() != 0) {
    const char* ci = std::getenv("CI");
    // When CI is "true" the test is expected to run as root, so skipping there counts as a failure
    // instead of passing silently.
    ASSERT_FALSE(ci != nullptr && std::string_view(ci) == "true") << "CI runs as root: this needs another user";
    GTEST_SKIP() << "needs root to plant files as another user";
  }
  constexpr uid_t kNobody = 65534;
  Populate();
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  // planted.log belongs to nobody, and huge.log is one byte over kMaxSharedFileSize; it is made
  // empty and then resized, so no data is written. Neither may be collected.
  Put(root_ / "Shared/corvane/planted.log", "another user's\n");
  ASSERT_EQ(::chown((root_ / "Shared/corvane/planted.log").c_str(), kNobody, kNobody), 0);
  {
    std::ofstream huge(root_ / "Shared/corvane/huge.log");
  }
  fs::resize_file(root_ / "Shared/corvane/huge.log", static_cast<uintmax_t>(kMaxSharedFileSize) + 1);
  // corvaned.log is root-only (0600) and readable.log is world-readable: with root's rights both
  // are collected, but a reader of nobody gets only readable.log.
  Put(root_ / "log/corvaned.log", "every user's connections\n");
  fs::permissions(root_ / "log/corvaned.log", fs::perms::owner_read | fs::perms::owner_write);
  Put(root_ / "log/readable.log", "readable\n");
  fs::permissions(root_ / "log/readable.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_directories(root_ / "out");
  fs::permissions(root_ / "out", fs::perms::all);

  struct Case {
    std::string name;
    std::optional<uid_t> reader;
    bool daemon_log;
  } cases[] = {{"the daemon's rights", std::nullopt, true}, {"a reader", kNobody, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_.reader = c.reader;
    ipc::SaveLogsConfiguration s;
    s.archive_file_path = (root_ / "out/bundle.tar.gz").string();
    auto r = Save(base::Context::Background(), in_, s);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const std::string listing = RunTool({"tar", "-tzf", *r});
    fs::remove(*r);
    EXPECT_NE(listing.find("bundle/shared_corvane.agent.log"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("planted.log"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("huge.log"), std::string::npos) << listing;
    EXPECT_NE(listing.find("bundle/readable.log"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("corvaned.log") != std::string::npos, c.daemon_log) << listing;
  }
}

}  // namespace
}  // namespace corvane::archive
