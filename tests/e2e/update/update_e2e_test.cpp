// The update engine end to end: a program built with release version 1.0.0, installed in /opt
// of a private mount namespace, updates itself to 1.1.0 from a release hub on loopback whose
// manifest is signed with a test key; tampered releases are refused and change nothing. The
// outer test re-runs this binary under unshare(1) as root for the inner one.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/process.h"
#include "internal/update/testutil.h"

extern char** environ;

namespace corvane::update {
namespace {

using namespace testing;  // NOLINT
using Json = nlohmann::json;

// Its presence marks the inner run: the outer test skips when it is set, the fixture skips when it
// is not, and its name is handed to RerunInPrivateMountNamespace.
constexpr const char* kInside = "CORVANE_UPDATE_E2E_IN_NAMESPACE";
// Lies inside the tmpfs mounted over /opt, so it is both the program each run starts and the path
// that the manifest's REPLACE_FILE operation targets.
constexpr const char* kInstalled = "/opt/corvane/bin/corvane-update-e2e";

// With CORVANE_BINARY_DIR unset, Program("x") gives "./tests/e2e/update/x", relative to the
// working directory.
std::string Program(const std::string& name) {
  const char* bin = std::getenv("CORVANE_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tests/e2e/update/" + name;
}

// Only the exact value "true" counts, so "1" or "TRUE" is treated as a local run and skips instead
// of failing.
bool OnCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// The outer test only checks its preconditions and re-runs this binary; on CI a missing
// precondition fails rather than skips, so the end to end cannot silently vanish there.
TEST(UpdateE2ETest, AReleaseBuildUpdatesItselfInAPrivateMountNamespace) {
  if (std::getenv(kInside)) GTEST_SKIP() << "inside the namespace already";
  if (::geteuid() != 0) {
    if (OnCI()) FAIL() << "CI runs as root; the update end to end needs it";
    GTEST_SKIP() << "installing as root into a private mount namespace needs root";
  }
  if (auto why = NoPrivateMountNamespace()) {
    if (OnCI()) FAIL() << "private mount namespaces are not allowed: " << *why;
    GTEST_SKIP() << "private mount namespaces are not allowed here: " << *why;
  }
  auto self = selfupdate::GetExecutablePath();
  ASSERT_TRUE(self) << self.error().Message();
  // Only the inner fixture's tests run in the re-run, with 120 seconds to finish.
  auto r = RerunInPrivateMountNamespace(*self, "InNamespaceE2ETest.*", kInside, std::chrono::seconds(120));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success()) << r->out << r->err;
  // Requiring exactly one passed test and no SKIPPED line means an inner run that skipped, for
  // instance because kInside never reached it, is not taken as success.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test."), std::string::npos) << r->out << r->err;
  EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
}

class InNamespaceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInside)) GTEST_SKIP() << "runs inside the namespace that UpdateE2ETest makes";
    // The tmpfs hides the host's /opt only inside this mount namespace, so installing and
    // replacing there leaves the real /opt untouched.
    ASSERT_EQ(::mount("corvane-e2e", "/opt", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    // Set only after the mount succeeded, so TearDown never unmounts an /opt it did not mount.
    mounted_ = true;
    fs::create_directories("/opt/corvane/bin");
    // This copy is the 1.0.0 build; the test asserts that version before anything is published.
    fs::copy_file(Program("corvane-update-e2e-installed"), kInstalled);
    ::chmod(kInstalled, 0755);
    // The release key's public half is what the tool trusts; "other" signs the case that must be
    // refused.
    MakeKey(keys_.Path(), "release");
    MakeKey(keys_.Path(), "other");
    hub_ = std::make_unique<Hub>(keys_.Path("hub"));
    // The released program as its artifact, packed at build time.
    artifact_ = ReadFile(Program("corvane-update-e2e-1.1.0.tar.gz"));
    ASSERT_FALSE(artifact_.empty());
  }
  void TearDown() override {
    hub_.reset();
    // A lazy detach, so the unmount still succeeds if something still holds a file under /opt.
    if (mounted_) ::umount2("/opt", MNT_DETACH);
  }

  // The manifest always gives artifact_'s size; only the hash varies, which is enough because the
  // tampered artifact has the same length.
  std::string Manifest(const std::string& sha) const {
    Json m = {{"version", "1.1.0"},
              {"artifacts",
               {{{"id", "prog"},
                 {"url", "https://releases.invalid/prog-1.1.0.tar.gz"},
                 {"sha256", sha},
                 {"size", artifact_.size()}}}},
              {"operations", {{{"type", "REPLACE_FILE"}, {"artifactID", "prog"}, {"pathTo", kInstalled}}}}};
    return m.dump();
  }
  // Publishes v1.1.0 with the manifest, its bundle signed by key over signed_manifest, and
  // the artifact.
  void Publish(const std::string& manifest, const std::string& key, const std::string& signed_manifest,
               const std::string& artifact) {
    // The bundle signs signed_manifest rather than the manifest being published, so a case can
    // sign one text and publish another.
    std::vector<Hub::Asset> assets{{ManifestName(kUpdateKindApp), manifest},
                                   {BundleName(ManifestName(kUpdateKindApp)),
                                    SignBundle(keys_.Path(key + ".key"), signed_manifest)},
                                   {"prog-1.1.0.tar.gz", artifact}};
    hub_->Publish("releases/corvane", {{"v1.1.0", false, assets}});
  }
  base::Result<base::ProcessResult> Update() {
    // The repo argument must match the repository that Publish fills.
    return RunTool({kInstalled, "update", hub_->URL(), keys_.Path("release.pub"), "releases/corvane"});
  }
  std::string InstalledVersion() {
    auto r = RunTool({kInstalled, "version"});
    // "(failed)" never equals a version line, so a broken run fails the comparison and shows up in
    // its message.
    return r && r->Success() ? r->out : "(failed)";
  }

  bool mounted_ = false;
  Scratch keys_;
  std::unique_ptr<Hub> hub_;
  std::string artifact_;
};

TEST_F(InNamespaceE2ETest, SignedReleaseIsInstalledAndTamperedOnesChangeNothing) {
  // The trailing newline comes from the program printing the tag followed by "\n".
  ASSERT_EQ(InstalledVersion(), "v1.0.0\n");
  const std::string installed = Sha256Raw(ReadFile(kInstalled));
  auto inode = [] {
    struct stat st {};
    return ::stat(kInstalled, &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t installed_inode = inode();
  const std::string sha = HexOf(Sha256Raw(artifact_));
  const std::string genuine = Manifest(sha);
  std::string swapped = artifact_;
  // Flips one bit of the middle byte: same size, different SHA-256.
  swapped[swapped.size() / 2] ^= 0x40;
  struct Case {
    const char* what;
    std::string manifest, key, signed_manifest, artifact, error;
  } tampered[] = {
      {"manifest changed after signing", Manifest(HexOf(Sha256Raw(swapped))), "release", genuine, swapped,
       "unable to cosign validate 'manifest-app-linux.json': unable to verify manifest: "},
      {"signed with another key", genuine, "other", genuine, artifact_,
       "unable to cosign validate 'manifest-app-linux.json': unable to verify manifest: "},
      {"artifact swapped", genuine, "release", genuine, swapped,
       "unable to manifest validate 'prog-1.1.0.tar.gz': unable to verify file 'prog-1.1.0.tar.gz': "},
  };
  // Case one publishes a manifest naming the swapped hash under a signature over the genuine one;
  // case two is signed by an untrusted key; case three is genuine and properly signed but serves a
  // different artifact, so only the file check catches it.
  for (const auto& c : tampered) {
    Publish(c.manifest, c.key, c.signed_manifest, c.artifact);
    auto r = Update();
    ASSERT_TRUE(r) << r.error().Message();
    // 1 is the tool's failure status; 3 would mean it found nothing newer and never checked
    // anything.
    EXPECT_EQ(r->exit_code, 1) << c.what << ": " << r->err;
    EXPECT_NE(r->err.find(c.error), std::string::npos) << c.what << ": " << r->err;
    EXPECT_EQ(inode(), installed_inode) << c.what << ": the installed program was replaced";
    // No ".old" backup may be left behind by a refused run.
    EXPECT_FALSE(fs::exists(std::string(kInstalled) + ".old")) << c.what;
  }
  EXPECT_TRUE(Sha256Raw(ReadFile(kInstalled)) == installed) << "the installed program changed";
  EXPECT_EQ(InstalledVersion(), "v1.0.0\n");

  Publish(genuine, "release", genuine, artifact_);
  auto r = Update();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->err.find("Successfully updated version"), std::string::npos) << r->err;
  EXPECT_EQ(InstalledVersion(), "v1.1.0\n");
  // After a successful install the ".old" backup must be gone again.
  EXPECT_FALSE(fs::exists(std::string(kInstalled) + ".old")) << "the backup is removed";
  struct stat st {};
  ASSERT_EQ(::stat(kInstalled, &st), 0);
  // The replaced program must stay owned by root.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);

  // Installed and current: the next run finds nothing newer.
  auto again = Update();
  ASSERT_TRUE(again);
  // 3 is the tool's status for nothing newer, since the running version is now 1.1.0.
  EXPECT_EQ(again->exit_code, 3) << again->err;
}

}  // namespace
}  // namespace corvane::update
