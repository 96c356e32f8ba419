/*
 * Tests Popups against a headless dialog backend that records each dialog shown and replays queued
 * answers, so no window opens. Each fixture test gets its own icon folder through
 * Options::temp_dir and records the fatal callback's message in a string instead of exiting. The
 * tests cover which severities show a dialog, remaking a deleted icon file, Cancel versus a
 * failing dialog, the save chooser's proposed name and filter, the icon file's name, mode and
 * bytes, the cleanup of old icon files, and the default per-user icon folder.
 */
#include "internal/popups/popups.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/icons/icons.h"

namespace corvane::popups {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class PopupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so concurrent test processes and
    // different tests do not share one; remove_all first clears whatever an aborted earlier run
    // left behind.
    dir_ = fs::temp_directory_path() / ("popups-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dialogs_ = std::make_shared<dialogs::Headless>(nullptr, std::vector<std::string>{});
    // fatal is replaced so a failure to make the icon is recorded in fatal_ and the test process
    // keeps running.
    popups_ = std::make_unique<Popups>(dialogs_, Options{.temp_dir = [this] { return dir_.string(); },
                                                         .fatal = [this](const base::Error& e) { fatal_ = e.Message(); }});
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<dialogs::Headless> dialogs_;
  std::unique_ptr<Popups> popups_;
  std::string fatal_;
};

TEST_F(PopupsTest, SeverityChoosesTheDialogAndUnknownOnesShowNothing) {
  ASSERT_TRUE(popups_->CreateIcon());
  // Severity matching is exact and case-sensitive: "Info", the empty string and "fatal" add
  // nothing to the history, so only three of these six calls show a dialog.
  for (const char* s : {"info", "warning", "error", "Info", "", "fatal"}) popups_->ShowPopup(s, std::string("m-") + s);
  auto h = dialogs_->History();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].type, "info");
  EXPECT_EQ(h[1].type, "warning");
  EXPECT_EQ(h[2].type, "error");
  for (const auto& s : h) {
    EXPECT_EQ(s.decoration.title, "Corvane");
    EXPECT_EQ(s.decoration.ok_label, "OK");
    EXPECT_EQ(s.decoration.icon_path, popups_->IconPath());
  }
  EXPECT_EQ(h[2].text, "m-error");
}

TEST_F(PopupsTest, MissingIconIsMadeAgainForMessagesAndQuestionsButNotForTextEntry) {
  // Before CreateIcon: the first popup makes the icon, then shows.
  popups_->ShowPopup("info", "first");
  // No CreateIcon has run yet, so this path exists only because ShowPopup made the icon before
  // showing the message.
  std::string first = popups_->IconPath();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(fs::exists(first));
  ASSERT_EQ(dialogs_->History().size(), 1u);
  EXPECT_EQ(dialogs_->History()[0].decoration.icon_path, first);

  // Deleted while running: the next question makes a new one and asks.
  fs::remove(first);
  dialogs_->Answer("ok");
  auto q = popups_->ShowQuestionPopup("Sure?");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_TRUE(*q);
  std::string second = popups_->IconPath();
  // The remade icon is a fresh digits-named file, so its path differs from the deleted one.
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(second));

  fs::remove(second);
  popups_->ShowPopup("warning", "again");
  EXPECT_TRUE(fs::exists(popups_->IconPath()));

  // A text entry reports the missing icon instead.
  fs::remove(popups_->IconPath());
  // Unlike the message and the question, a text entry does not remake the icon: it returns the
  // dialog layer's not-exist error and leaves fatal_ untouched.
  auto t = popups_->ShowTextEntry("Organization?");
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), dialogs::ErrFileNotExist()));
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(PopupsTest, CancelIsNeverAnError) {
  ASSERT_TRUE(popups_->CreateIcon());
  // Answers are queued one per dialog, in order, so the three cancels go to the question, the text
  // entry and the save chooser.
  dialogs_->Answer("cancel");
  dialogs_->Answer("cancel");
  dialogs_->Answer("cancel");
  EXPECT_EQ(popups_->ShowQuestionPopup("q").value(), false);
  EXPECT_EQ(popups_->ShowTextEntry("p").value(), "");
  EXPECT_EQ(popups_->ShowSaveDialog().value(), "");
  // A "fail" answer makes the dialog itself fail; the text after the keyword comes back unchanged
  // as the error message, unlike Cancel, which is a normal result.
  dialogs_->Answer("fail boom");
  auto q = popups_->ShowQuestionPopup("q");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "boom");
}

TEST_F(PopupsTest, SaveChooserProposesADatedNameAndFiltersArchives) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-12-15 09:04:13 UTC
  base::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1797325453)));
  Popups p(dialogs_, Options{.temp_dir = [this] { return dir_.string(); }, .clock = &clock});
  dialogs_->Answer("path /home/u/logs.tar.gz");
  EXPECT_EQ(p.ShowSaveDialog().value(), "/home/u/logs.tar.gz");
  auto h = dialogs_->History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].text, "corvane_logs_12-15-2026_09-04-13.tar.gz");
  // The save chooser needs no CreateIcon call: its decoration carries neither the title nor an
  // icon.
  EXPECT_TRUE(h[0].decoration.title.empty());
  EXPECT_TRUE(h[0].decoration.icon_path.empty());
  ASSERT_EQ(h[0].filters.size(), 1u);
  EXPECT_EQ(h[0].filters[0].name, "Tar GZ Archives");
  EXPECT_EQ(h[0].filters[0].patterns, (std::vector<std::string>{"*.tar.gz", "*.tgz"}));
}

TEST_F(PopupsTest, IconFileIsOwnerOnlyDigitsNamedAndHoldsTheProductIcon) {
  ASSERT_TRUE(popups_->CreateIcon());
  std::string path = popups_->IconPath();
  // The name is the prefix, digits only and ".png"; the mode is owner read-write with no other
  // permission bits.
  EXPECT_THAT(fs::path(path).filename().string(), MatchesRegex("corvane-icon-[0-9]+\\.png"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The file holds exactly the info icon's bytes.
  EXPECT_EQ(ss.str(), std::string(icons::InfoBytes()));
  popups_->RemoveIcon();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(popups_->IconPath(), path) << "the path is kept";
  popups_->RemoveIcon();  // a second removal is harmless
}

TEST_F(PopupsTest, CleanupRemovesEveryIconEntryAndNothingElse) {
  // Plain files named with the icon prefix are deleted whatever follows it, even nothing or a
  // non-digit suffix; names that only share "corvane-" and unrelated names stay.
  for (const char* n : {"corvane-icon-1", "corvane-icon-abc", "corvane-icon-", "corvane-x", "other"}) {
    std::ofstream(dir_ / n) << "x";
  }
  // A directory with the icon prefix is expected to survive cleanup.
  fs::create_directory(dir_ / "corvane-icon-dir");
  // Another user's file is never ours to delete (a client run as root meets every user's).
  const bool root = ::geteuid() == 0;
  if (root) {
    std::ofstream(dir_ / "corvane-icon-2.png") << "x";
    // Only root may give the file to a different uid; the test then expects that file to survive
    // cleanup.
    ASSERT_EQ(::chown((dir_ / "corvane-icon-2.png").c_str(), 65534, 65534), 0);
  }
  popups_->CleanupTempIcons();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {"corvane-icon-dir", "corvane-x", "other"};
  if (root) want.insert(want.begin(), "corvane-icon-2.png");
  EXPECT_EQ(left, want);

  // A missing icon folder must not throw or abort CleanupTempIcons.
  Popups missing(dialogs_, Options{.temp_dir = [] { return std::string("/nonexistent/popups"); }});
  missing.CleanupTempIcons();  // logged, nothing else
}

TEST_F(PopupsTest, IconFailureStopsTheClient) {
  Popups p(dialogs_, Options{.temp_dir = [] { return std::string("/nonexistent/popups"); },
                             .fatal = [this](const base::Error& e) { fatal_ = e.Message(); }});
  auto r = p.CreateIcon();
  ASSERT_FALSE(r);
  // The error names the would-be file path under the missing folder.
  EXPECT_THAT(r.error().Message(), HasSubstr("unable to create temp file: /nonexistent/popups/corvane-icon-"));
  // With no icon yet, ShowPopup tries to make one, fails, and hands the error to the fatal
  // callback instead of showing the message.
  p.ShowPopup("info", "x");
  EXPECT_THAT(fatal_, HasSubstr("unable to create temp file"));
}

// Restores an environment variable at the end of a test.
class EnvSaver {
 public:
  explicit EnvSaver(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v) value_ = v;
    // had_ is kept apart from value_ so a variable that was unset is unset again, not restored as
    // an empty string.
    had_ = v != nullptr;
  }
  ~EnvSaver() {
    if (had_) ::setenv(name_, value_.c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string value_;
  bool had_ = false;
};

// Icons live in the user's own runtime folder, never in the /tmp that every user shares.
TEST(PopupsDefaults, IconsGoToThePrivateFolderOfTheUser) {
  // Both variables are restored when the savers leave scope, also when a failed ASSERT returns
  // early.
  EnvSaver run("XDG_RUNTIME_DIR"), tmp("TMPDIR");
  fs::path root = fs::temp_directory_path() / ("popups-defaults-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "run");
  fs::create_directories(root / "tmp");
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  // No Options here, so the default temp_dir is used; the test relies on the folder being looked
  // up again on each CreateIcon, as it changes the environment between calls.
  Popups p(std::make_shared<dialogs::Headless>(nullptr, std::vector<std::string>{}));
  ASSERT_TRUE(p.CreateIcon());
  EXPECT_EQ(fs::path(p.IconPath()).parent_path(), root / "run/corvane/icons");
  struct stat st{};
  ASSERT_EQ(::stat((root / "run/corvane").c_str(), &st), 0);
  // The "corvane" folder in the runtime folder is made owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  p.RemoveIcon();

  // Without a runtime folder: a folder of the user's own in TMPDIR.
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(p.CreateIcon());
  EXPECT_EQ(fs::path(p.IconPath()).parent_path(), root / "tmp" / ("corvane-" + std::to_string(::geteuid())) / "icons");
  p.RemoveIcon();

  // A folder others may enter is not taken.
  fs::permissions(root / "tmp" / ("corvane-" + std::to_string(::geteuid())), fs::perms(0755));
  // Once widened to 0755, the TMPDIR folder is refused with an error rather than used.
  auto refused = UserIconDir();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("is not a private folder of this user"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::popups
