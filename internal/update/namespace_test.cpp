// Updates as root into a private mount namespace whose /opt is a fresh tmpfs: the outer test
// re-runs this binary under unshare(1) for the inner tests, which install and revert real
// trees there, and compare them with what tar(1) and cmp(1) make of the same artifacts.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/process.h"
#include "internal/update/testutil.h"
#include "internal/update/updater.h"
#include "ipctransport/testutil.h"

extern char** environ;

namespace corvane::update {
namespace {

using namespace testing;  // NOLINT
using Json = nlohmann::json;
using ipctransport::testing::LogCapture;

// Set for the re-run child only; its presence makes the outer test skip and the inner fixture run.
constexpr const char* kInside = "CORVANE_UPDATE_TEST_IN_NAMESPACE";

TEST(NamespaceTest, InstallAndRevertAsRootInAPrivateMountNamespace) {
  // Without this skip, the child would run the outer test again and re-run itself.
  if (std::getenv(kInside)) GTEST_SKIP() << "inside the namespace already";
  if (::geteuid() != 0) GTEST_SKIP() << "installing as root into a private mount namespace needs root";
  if (auto why = NoPrivateMountNamespace()) GTEST_SKIP() << "private mount namespaces are not allowed here: " << *why;
  auto self = selfupdate::GetExecutablePath();
  ASSERT_TRUE(self) << self.error().Message();
  // Only the InNamespaceTest cases run in the child, with kInside set and a 300-second limit.
  auto r = RerunInPrivateMountNamespace(*self, "InNamespaceTest.*", kInside, std::chrono::seconds(300));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success()) << r->out << r->err;
  // The count must match the number of TEST_F cases below; adding one means changing this string.
  EXPECT_NE(r->out.find("[  PASSED  ] 2 tests."), std::string::npos) << r->out << r->err;
  // A SKIPPED line would mean the child never ran the fixture, which would otherwise pass
  // silently.
  EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
}

class InNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInside)) GTEST_SKIP() << "runs inside the namespace that NamespaceTest makes";
    // Mounted again for each test and unmounted in TearDown, so every test starts from an empty
    // /opt. Because the namespace is private, the host's /opt is untouched.
    ASSERT_EQ(::mount("corvane-test", "/opt", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    MakeKey(keys_.Path(), "release");
    hub_ = std::make_unique<Hub>(keys_.Path("hub"));
    svc_ = std::make_shared<services::Fake>();
    // Every "show" query to the fake services reports the unit as inactive.
    svc_->SetAnswer("show", services::Output{"ActiveState=inactive\n", "", std::nullopt});
    // The installed 2.3.0, owned by someone else than root, as a careless copy would leave it.
    WriteFile("/opt/corvane/bin/corvaned", "corvaned 2.3.0");
    WriteFile("/opt/corvane/share/doc/README", "readme 2.3.0");
    WriteFile("/opt/corvane-etc/corvane.conf", "conf 2.3.0");
    WriteFile("/opt/corvane-etc/existing", "kept");
    // This ownership is what lets the find at the end prove that installing resets it to 0:0.
    ASSERT_TRUE(RunTool({"chown", "-R", "1000:1000", "/opt/corvane"})->Success());
  }
  void TearDown() override {
    hub_.reset();
    // Unmounts only in the child, where SetUp mounted the tmpfs.
    if (std::getenv(kInside)) ::umount("/opt");
  }

  // The application tree of 2.4.0 as a release ships it, and a single configuration file.
  std::string AppArchive() {
    // Holds a setuid file, a symlink and a 100000-byte file, so that ownership, mode stripping,
    // links and larger contents are all compared against tar's result.
    return MakeTarGz(Json::array({{{"name", "corvane/"}, {"type", "dir"}},
                                  {{"name", "corvane/bin/"}, {"type", "dir"}, {"mode", 0755}},
                                  {{"name", "corvane/bin/corvaned"}, {"data", "corvaned 2.4.0"}, {"mode", 0755}},
                                  {{"name", "corvane/bin/corvaneh"}, {"data", "corvaneh 2.4.0"}, {"mode", 04755}},
                                  {{"name", "corvane/bin/corvane-daemon"}, {"type", "symlink"}, {"link", "corvaned"}},
                                  {{"name", "corvane/lib/libcorvane.so"}, {"data", std::string(100000, 'L')}},
                                  {{"name", "corvane/share/doc/README"}, {"data", "readme 2.4.0"}}}));
  }
  std::string ConfArchive() { return MakeTarGz(Json::array({{{"name", "corvane.conf"}, {"data", "conf 2.4.0"}}})); }

  // Saves the app archive for the tar comparison, then publishes tag v2.4.0 with a manifest signed
  // by the release key. The sha256 values are the archives' hashes. No size is given, so the size
  // check in Update is skipped. Each url's stem ("app-2", "conf-2") prefixes its asset name.
  void Publish(const Json& operations) {
    std::string app = AppArchive();
    std::string conf = ConfArchive();
    WriteFile(keys_.Path("app.tar.gz"), app);
    Json m = {{"version", "2.4.0"},
              {"artifacts",
               {{{"id", "app"}, {"url", "https://x.invalid/app-2.4.0.tar.gz"}, {"sha256", HexOf(Sha256Raw(app))}},
                {{"id", "conf"}, {"url", "https://x.invalid/conf-2.4.0.tar.gz"}, {"sha256", HexOf(Sha256Raw(conf))}}}},
              {"operations", operations}};
    hub_->Publish("releases/corvane", {{"v2.4.0", false,
                                        ReleaseAssets(m.dump(), keys_.Path("release.key"),
                                                      {{"app-2.4.0.tar.gz", app}, {"conf-2.4.0.tar.gz", conf}})}});
  }

  // Runs one application update as root owner against the local hub, from 2.3.0 on the Stable
  // train, so the published 2.4.0 is newer.
  base::Result<bool> Update() {
    Options o;
    o.release_hub = hub_->URL();
    o.signing_key_pem = ReadFile(keys_.Path("release.pub"));
    o.services = svc_;
    o.owner = Owner{0, 0};
    ipc::HelperConfiguration cfg;
    cfg.release_train = "Stable";
    Updater u(cfg, nullptr, o);
    u.SetCurrentVersion("2.3.0", "2.3.0500");
    return u.Update(base::Context::Background(), kUpdateKindApp, false);
  }

  Scratch keys_;
  std::unique_ptr<Hub> hub_;
  std::shared_ptr<services::Fake> svc_;
};

// Replaces a folder and a file, adds a second copy of the folder, and stops and starts the daemon
// through the fake services.
TEST_F(InNamespaceTest, UpdateOfTheApplicationInstallsTheArtifactOwnedByRoot) {
  Publish(Json::array({{{"type", "STOP_DAEMON"}, {"pathTo", "/etc/systemd/system/corvaned.service"}},
                       {{"type", "REPLACE_FOLDER"}, {"artifactID", "app"}, {"pathTo", "/opt/corvane"}},
                       {{"type", "REPLACE_FILE"}, {"artifactID", "conf"}, {"pathTo", "/opt/corvane-etc/corvane.conf"}},
                       {{"type", "ADD_FOLDER"}, {"artifactID", "app"}, {"pathTo", "/opt/corvane-new/tree"}},
                       {{"type", "START_DAEMON"}, {"pathTo", "/etc/systemd/system/corvaned.service"}}}));
  LogCapture logs;
  auto r = Update();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(logs.Has("Successfully updated version"));

  // What tar makes of the same artifact is what was installed.
  std::filesystem::create_directories("/opt/expected");
  // tar's own extraction is the reference tree for both installed copies.
  ASSERT_TRUE(RunTool({"tar", "-xzf", keys_.Path("app.tar.gz"), "-C", "/opt/expected"})->Success());
  // --no-dereference makes diff compare the symlink itself rather than its target.
  auto diff = RunTool({"diff", "-r", "--no-dereference", "/opt/expected/corvane", "/opt/corvane"});
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->Success()) << diff->out << diff->err;
  auto diff2 = RunTool({"diff", "-r", "--no-dereference", "/opt/expected/corvane", "/opt/corvane-new/tree"});
  EXPECT_TRUE(diff2->Success()) << diff2->out << diff2->err;
  EXPECT_EQ(ReadFile("/opt/corvane-etc/corvane.conf"), "conf 2.4.0");
  // These backups are the ones CleanupBackups removes after success.
  EXPECT_FALSE(fs::exists("/opt/corvane.old")) << "backups are removed";
  EXPECT_FALSE(fs::exists("/opt/corvane-etc/corvane.conf.old"));

  // Prints any path whose owner or group is not 0, which catches the 1000:1000 left by SetUp.
  auto foreign = RunTool({"find", "/opt/corvane", "/opt/corvane-etc", "/opt/corvane-new", "(", "!", "-uid", "0", "-o",
                          "!", "-gid", "0", ")", "-print"});
  ASSERT_TRUE(foreign && foreign->Success());
  EXPECT_EQ(foreign->out, "") << "every installed path belongs to 0:0";
  // /6000 matches either the setuid or the setgid bit, so corvaneh's 04755 must have lost its
  // 4000.
  auto setuid = RunTool({"find", "/opt/corvane", "-perm", "/6000", "-print"});
  EXPECT_EQ(setuid->out, "") << "no setuid or setgid bits survive";
}

// The third step adds a file where one already exists, so Revert must undo the folder and file
// replacements made by the first two.
TEST_F(InNamespaceTest, FailedThirdStepRestoresWhatTheFirstTwoReplaced) {
  // cp -a keeps ownership, modes and links, so the copies can be compared after the revert.
  ASSERT_TRUE(RunTool({"cp", "-a", "/opt/corvane", "/opt/saved-tree"})->Success());
  ASSERT_TRUE(RunTool({"cp", "-a", "/opt/corvane-etc/corvane.conf", "/opt/saved.conf"})->Success());
  Publish(Json::array({{{"type", "REPLACE_FOLDER"}, {"artifactID", "app"}, {"pathTo", "/opt/corvane"}},
                       {{"type", "REPLACE_FILE"}, {"artifactID", "conf"}, {"pathTo", "/opt/corvane-etc/corvane.conf"}},
                       {{"type", "ADD_FILE"}, {"artifactID", "conf"}, {"pathTo", "/opt/corvane-etc/existing"}},
                       {{"type", "START_DAEMON"}, {"pathTo", "/etc/systemd/system/corvaned.service"}}}));
  LogCapture logs;
  auto r = Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unable to execute operations: unable to add '/opt/corvane-etc/existing' as it already exists");
  EXPECT_TRUE(logs.Has("Revert Finished"));
  auto diff = RunTool({"diff", "-r", "--no-dereference", "/opt/saved-tree", "/opt/corvane"});
  EXPECT_TRUE(diff->Success()) << diff->out << diff->err;
  auto cmp = RunTool({"cmp", "/opt/saved.conf", "/opt/corvane-etc/corvane.conf"});
  EXPECT_TRUE(cmp->Success()) << cmp->out << cmp->err;
  EXPECT_EQ(ReadFile("/opt/corvane-etc/existing"), "kept");
  EXPECT_FALSE(fs::exists("/opt/corvane.old"));
  EXPECT_FALSE(fs::exists("/opt/corvane-etc/corvane.conf.old"));
  // The failure comes before START_DAEMON and there is no stop step, so the fake services record
  // no calls.
  EXPECT_TRUE(svc_->Calls().empty()) << "no service was touched";
}

}  // namespace
}  // namespace corvane::update
