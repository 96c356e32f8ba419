/*
 * Runs Manager against a tree of temporary folders for each test, with xdg pointed into it. euid
 * is set to 0 so the store work runs in this process, and the rebuild command is a script that
 * logs its arguments and the store folder's contents and exits with $UPDATE_STATUS. Two CAs are
 * made once for the whole suite. opts_.run records every argv before running it, and show_popup
 * records each message, so tests can check what ran and what was shown. Tests that need a real NSS
 * database skip when certutil is not installed.
 */
#include "internal/platform/certmgr/certmgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/logging/logtest/logtest.h"
#include "internal/xdg/xdg.h"
#include "tests/fixtures/softhsm/softhsm.h"

namespace corvane::certmgr {
namespace {
namespace fs = std::filesystem;

std::string Read(const std::string& p) { return testsofthsm::ReadFile(p); }

// Only tests that need a real NSS database call this and skip when it is false.
bool HaveCertutil() { return ::access("/usr/bin/certutil", X_OK) == 0; }

// Folders of the test's own for the user's files, the shared folder, the system store and the
// NSS database; the store's rebuild command is a script that records what it saw.
class CertMgrTest : public ::testing::Test {
 protected:
  // A folder named by process id keeps concurrent runs of this binary apart. The first CA's common
  // name holds a ':', which lets the tests see Nickname drop it.
  static void SetUpTestSuite() {
    dir_ = new std::string((fs::temp_directory_path() / ("certmgr-" + std::to_string(::getpid()))).string());
    auto ca = testsofthsm::MakeCa(*dir_ + "/ca", "Pelmux: System Root CA");
    auto other = testsofthsm::MakeCa(*dir_ + "/other", "Another Root");
    ASSERT_TRUE(ca && other);
    ca_ = new testsofthsm::Ca(*ca);
    other_ = new testsofthsm::Ca(*other);
  }
  static void TearDownTestSuite() { fs::remove_all(*dir_); }

  void SetUp() override {
    // Each test gets its own root under the suite folder, named after the test, so files from one
    // test never reach another.
    root_ = *dir_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(root_ + "/local");
    // xdg's home, data and config folders and the shared folder all point into root_, so every CA
    // path the Manager computes lands there.
    xdg::SetBaseDirsForTesting({root_ + "/home", root_ + "/home/.local/share", root_ + "/home/.config", {}});
    xdg::SetSystemPathsForTesting({root_ + "/shared", root_ + "/log", root_ + "/run"});
    // Clears xdg state, such as an override or API suffix, that an earlier test may have left.
    xdg::ResetStateForTesting();
    update_log_ = root_ + "/update.log";
    const std::string script = root_ + "/update";
    // The script prints "update <args>" to stdout and to the log, appends a listing of the store's
    // folder, and exits with UPDATE_STATUS, or 0 when it is unset.
    std::ofstream(script) << "#!/bin/sh\necho \"update $*\" | tee -a " << update_log_ << "\nls " << root_
                          << "/local/corvane >> " << update_log_ << " 2>/dev/null\nexit ${UPDATE_STATUS:-0}\n";
    fs::permissions(script, fs::perms::owner_all);
    opts_.local_ca_dir = root_ + "/local";
    opts_.update_command = script;
    opts_.nss_db = root_ + "/nssdb";
    opts_.euid = 0;  // the store's work runs here, on the test's own folders
    opts_.show_popup = [this](std::string_view sev, std::string_view msg) {
      popups_.push_back(std::string(sev) + ": " + std::string(msg));
    };
    // Commands are recorded and then really run, so certutil and the scripts still act on the
    // test's folders.
    opts_.run = [this](const base::Context& ctx, const base::ProcessOptions& po) {
      commands_.push_back(po.argv);
      return base::RunProcess(ctx, po);
    };
  }
  // UPDATE_STATUS is cleared so a failing rebuild set by one test cannot fail the next.
  void TearDown() override {
    xdg::ResetStateForTesting();
    ::unsetenv("UPDATE_STATUS");
  }

  // Returns the whole listing as one element, or nothing when certutil fails, for example with no
  // database; so size 1 means the database exists.
  std::vector<std::string> NSSList() {
    base::ProcessOptions po;
    po.argv = {"certutil", "-d", "sql:" + opts_.nss_db, "-L"};
    auto r = base::RunProcess(base::Context::Background(), po);
    return r && r->Success() ? std::vector<std::string>{r->out} : std::vector<std::string>{};
  }
  // True when any argument of any recorded command equals program, not only argv[0].
  bool Ran(std::string_view program) {
    for (const auto& c : commands_) {
      for (const auto& a : c) {
        if (a == program) return true;
      }
    }
    return false;
  }

  static inline std::string* dir_ = nullptr;
  static inline testsofthsm::Ca *ca_ = nullptr, *other_ = nullptr;
  std::string root_, update_log_;
  Options opts_;
  std::vector<std::string> popups_;
  std::vector<std::vector<std::string>> commands_;
};

// Both CAs go into one text, so one file yields two store copies and two NSS entries.
TEST_F(CertMgrTest, InstallWritesTheSharedCopyAndTrustsEachCertificate) {
  if (!HaveCertutil()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  logtest::CapturedLog log;
  Manager m(opts_);
  fs::create_directories(root_ + "/shared");
  const std::string both = ca_->cert_pem + other_->cert_pem;
  ASSERT_TRUE(m.AddTrustedCertificate(base::Context::Background(), "https://api.example.com", both));
  EXPECT_EQ(popups_, std::vector<std::string>{"info: " + std::string(kInstallMessage)});

  // The file name follows from the API URL passed to AddTrustedCertificate.
  const std::string shared = root_ + "/shared/vantry-api-example-com.pem";
  EXPECT_EQ(Read(shared), both);
  struct stat st{};
  ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // One file per certificate in our folder of the system store, then the rebuild.
  std::vector<std::string> installed;
  for (const auto& e : fs::directory_iterator(root_ + "/local/corvane")) installed.push_back(e.path().filename());
  ASSERT_EQ(installed.size(), 2u);
  for (const auto& f : installed) EXPECT_TRUE(f.starts_with("vantry-api-example-com-") && f.ends_with(".crt")) << f;
  // A log line of "update" with nothing after it shows the install ran the rebuild with no
  // arguments.
  EXPECT_NE(Read(update_log_).find("update \n"), std::string::npos);
  auto nss = NSSList();
  ASSERT_EQ(nss.size(), 1u);
  // The nickname is the first CA's common name with its ':' removed.
  EXPECT_NE(nss[0].find("Pelmux System Root CA"), std::string::npos);
  EXPECT_NE(nss[0].find("Another Root"), std::string::npos);
  EXPECT_TRUE(log.Has("CA certificate installed"));

  // A second installation shows the message again.
  ASSERT_TRUE(m.AddTrustedCertificate(base::Context::Background(), "https://api.example.com", both));
  EXPECT_EQ(popups_.size(), 2u);
}

// With an override there is no popup, no command and no file, and the override path itself is not
// created.
TEST_F(CertMgrTest, OverrideInstallsNothing) {
  xdg::OverriddenCAPath(root_ + "/my-ca.pem");
  Manager m(opts_);
  ASSERT_TRUE(m.AddTrustedCertificate(base::Context::Background(), "https://api.example.com", ca_->cert_pem));
  EXPECT_TRUE(popups_.empty());
  EXPECT_TRUE(commands_.empty());
  EXPECT_FALSE(fs::exists(root_ + "/my-ca.pem"));
}

TEST_F(CertMgrTest, SharedFolderProblemsFallBackToTheDataFolder) {
  Manager m(opts_);
  xdg::SetAPISuffix("https://api.example.com");
  // The shared folder cannot be made: a file is in the way.
  std::ofstream(root_ + "/shared") << "x";
  // create_directories fails on the file, so the text goes to xdg::CAFile() with mode 0644.
  auto path = m.CreateCertFile(ca_->cert_pem);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, xdg::CAFile());
  EXPECT_EQ(Read(*path), ca_->cert_pem);
  struct stat st{};
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A link planted at the shared path is replaced, never followed.
  fs::remove(root_ + "/shared");
  fs::create_directories(root_ + "/shared");
  std::ofstream(root_ + "/victim") << "keep";
  fs::create_symlink(root_ + "/victim", xdg::CASharedFilePath());
  path = m.CreateCertFile(ca_->cert_pem);
  ASSERT_TRUE(path.has_value());
  // The link's target keeps its text, and after the write the shared path is a plain file.
  EXPECT_EQ(Read(root_ + "/victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(xdg::CASharedFilePath()));

  // Empty text returns an empty path without writing anything.
  EXPECT_EQ(*m.CreateCertFile(""), "");
}

TEST_F(CertMgrTest, TrustStepRefusesLinksAndFilesWithoutCertificates) {
  Manager m(opts_);
  const std::string junk = root_ + "/junk.pem";
  // A PEM block of another type parses to no certificate at all.
  std::ofstream(junk) << "-----BEGIN SECRET-----\nc2VjcmV0\n-----END SECRET-----\n";
  auto st = m.AddTrustedCertificateFile(base::Context::Background(), junk);
  ASSERT_FALSE(st);
  // The error names the file by its path.
  EXPECT_NE(st.error().Message().find(junk), std::string::npos);
  EXPECT_EQ(st.error().Message().find("c2VjcmV0"), std::string::npos);  // reported by path, not text

  const std::string link = root_ + "/link.pem";
  std::ofstream(root_ + "/real.pem") << ca_->cert_pem;
  fs::create_symlink(root_ + "/real.pem", link);
  // A link fails the no-follow read even though its target holds a valid CA.
  EXPECT_FALSE(m.AddTrustedCertificateFile(base::Context::Background(), link));

  // A private folder others can write to is not used.
  Options o = opts_;
  o.private_dir = root_ + "/open";
  fs::create_directories(o.private_dir);
  fs::permissions(o.private_dir, fs::perms::all);
  // Mode 0777 sets the group and other write bits, so PrivateFolder refuses the folder before any
  // copy or store work.
  st = Manager(o).AddTrustedCertificateFile(base::Context::Background(), root_ + "/real.pem");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("only this user can write"), std::string::npos);
  // No recorded command carries the update script's path.
  EXPECT_FALSE(Ran(opts_.update_command));
}

TEST_F(CertMgrTest, FailedRebuildReportsItsOutput) {
  ::setenv("UPDATE_STATUS", "3", 1);
  Manager m(opts_);
  std::ofstream(root_ + "/ca.pem") << ca_->cert_pem;
  auto st = m.AddTrustedCertificateFile(base::Context::Background(), root_ + "/ca.pem");
  ASSERT_FALSE(st);
  // The message follows CommandError's layout: what, the two outputs, then the exit text.
  EXPECT_TRUE(st.error().Message().starts_with("unable to add trusted certificate (stdout: ")) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": exit status 3")) << st.error().Message();
}

TEST_F(CertMgrTest, RemovalByCommonNameFromBothStores) {
  if (!HaveCertutil()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  Manager m(opts_);
  // Nothing installed: success, nothing run.
  ASSERT_TRUE(m.RemoveTrustedCertificateFile(base::Context::Background(), "Pelmux: System Root CA"));
  EXPECT_TRUE(commands_.empty());

  std::ofstream(root_ + "/ca.pem") << ca_->cert_pem + other_->cert_pem;
  // Installs both CAs; this also creates the NSS database.
  ASSERT_TRUE(m.AddTrustedCertificateFile(base::Context::Background(), root_ + "/ca.pem"));
  // Only what we installed goes: an administrator's own file with the same name stays.
  std::ofstream(root_ + "/local/admin.crt") << ca_->cert_pem;
  std::ofstream(root_ + "/local/keep.crt") << other_->cert_pem;
  commands_.clear();

  // Only the matching CA leaves the store folder and the NSS database, the other stays, and the
  // rebuild runs with --fresh.
  ASSERT_TRUE(m.RemoveTrustedCertificateFile(base::Context::Background(), "Pelmux: System Root CA"));
  EXPECT_TRUE(fs::exists(root_ + "/local/admin.crt"));
  EXPECT_TRUE(fs::exists(root_ + "/local/keep.crt"));
  int left = 0;
  for (const auto& e : fs::directory_iterator(root_ + "/local/corvane")) left += e.path().extension() == ".crt";
  EXPECT_EQ(left, 1);
  EXPECT_NE(Read(update_log_).find("update --fresh"), std::string::npos);
  auto nss = NSSList();
  ASSERT_EQ(nss.size(), 1u);
  EXPECT_EQ(nss[0].find("Pelmux System Root CA"), std::string::npos);
  EXPECT_NE(nss[0].find("Another Root"), std::string::npos);
  // A name that differs only by a trailing character matches nothing.
  commands_.clear();
  // Common names are compared exactly.
  ASSERT_TRUE(m.RemoveTrustedCertificateFile(base::Context::Background(), "Another Root/"));
  EXPECT_TRUE(fs::exists(root_ + "/local/keep.crt"));
}

TEST_F(CertMgrTest, RemovalThatFailsToUntrustSaysSo) {
  Manager m(opts_);
  // A file placed straight into the store's folder is found by its common name. No NSS database
  // exists here, so only the store removal runs, fails with status 1, and its stdout leads the
  // message.
  fs::create_directories(root_ + "/local/corvane");
  std::ofstream(root_ + "/local/corvane/ours.crt") << ca_->cert_pem;
  ::setenv("UPDATE_STATUS", "1", 1);
  auto st = m.RemoveTrustedCertificateFile(base::Context::Background(), "Pelmux: System Root CA");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unable to untrust certificate (stdout: update --fresh"))
      << st.error().Message();
}

// A user who is not root changes the system store through pkexec and our root program, given
// the CA text on standard input; without pkexec or the program the failure says what is
// missing.
TEST_F(CertMgrTest, UserInstallsThroughPkexecOrSaysWhatIsMissing) {
  const std::string rec = root_ + "/pkexec.args";
  const std::string fake = root_ + "/pkexec";
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" > " << rec << "\ncat > " << rec << ".stdin\n";
  fs::permissions(fake, fs::perms::owner_all);
  std::ofstream(root_ + "/ca.pem") << ca_->cert_pem;
  Options o = opts_;
  o.private_dir = root_ + "/private";
  // Not root: as root, a user's private folder of the test's own.
  if (::geteuid() == 0) {
    fs::create_directories(o.private_dir);
    fs::permissions(o.private_dir, fs::perms::owner_all);
    ASSERT_EQ(::chown(o.private_dir.c_str(), 1000, 1000), 0);
    o.euid = 1000;
  } else {
    o.euid = std::nullopt;
  }
  // With no NSS database and no certutil, AddToNSS fails, which only logs a warning, so the call
  // still succeeds.
  o.nss_db = root_ + "/no-nss";
  o.certutil = "/nonexistent/certutil";
  o.pkexec = fake;
  o.trust_helper = "/bin/true";  // a program that is there
  auto st = Manager(o).AddTrustedCertificateFile(base::Context::Background(), root_ + "/ca.pem");
  ASSERT_TRUE(st) << st.error().Message();
  // The fake pkexec received the helper, "install" and the stem of ca.pem as arguments, and the CA
  // text on its input.
  EXPECT_EQ(Read(rec), "/bin/true install ca\n");
  auto given = systemstore::ParseCAText(Read(rec + ".stdin"));
  ASSERT_TRUE(given) << given.error().Message();
  ASSERT_EQ(given->size(), 1u);
  EXPECT_EQ(given->at(0).common_name, "Pelmux: System Root CA");
  EXPECT_FALSE(fs::exists(root_ + "/local/corvane")) << "nothing was written as this user";

  // First pkexec is missing, then only the helper; each error names the path that is missing.
  for (auto [pkexec, helper, missing] : {std::tuple{"/nonexistent/pkexec", "/bin/true", "/nonexistent/pkexec"},
                                         std::tuple{fake.c_str(), "/nonexistent/corvane-trust", "/nonexistent/corvane-trust"}}) {
    o.pkexec = pkexec;
    o.trust_helper = helper;
    st = Manager(o).AddTrustedCertificateFile(base::Context::Background(), root_ + "/ca.pem");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(std::string("no way to run the installation as root: ") + missing + " is missing"),
              std::string::npos)
        << st.error().Message();
  }
}

}  // namespace
}  // namespace corvane::certmgr
