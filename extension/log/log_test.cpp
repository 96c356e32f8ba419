/*
 * Checks LogFile against a temporary folder with a fake clock: folder and file creation and their
 * modes, refusal of a link at the log name, the exact rotation boundary, and the pruning of
 * backups by count and age. It then checks Log's line format with TZ set to UTC, and that every
 * level reaches the file while only enabled levels reach the unified log, which is captured
 * through a test sink.
 */
#include "extension/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rotating-log/logger.h"

namespace corvane::extension::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests apart.
    root_ = fs::temp_directory_path() / ("extlog-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "support" / "corvane";
    path_ = dir_ / "corvane.extension.log";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The fake clock both names the backups and ages them, so rotation times are predictable.
  std::unique_ptr<LogFile> Open() { return std::make_unique<LogFile>(path_.string(), &clock_); }

  // ftruncate gives the file an exact size without writing its contents, so the 10 MiB limit is
  // reached cheaply.
  void MakeSized(const fs::path& p, off_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Builds the expected backup name the same way Rotate does: the prefix "corvane.extension-", the
  // formatted time and ".log".
  std::string Backup(std::chrono::system_clock::time_point t) {
    return "corvane.extension-" + rotatinglog::FormatBackupTime(t, false) + ".log";
  }

  base::FakeClock clock_;
  fs::path root_, dir_, path_;
};

TEST_F(LogFileTest, FirstLineCreatesPrivateFolderAndFile) {
  auto f = Open();
  EXPECT_EQ(f->BackupPrefix(), "corvane.extension-");
  f->Append("one\n");
  f->Enqueue("two\n");
  f->Flush();
  EXPECT_EQ(Slurp(path_), "one\ntwo\n");
  // The folder is created 0700 and the file 0600.
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Deleted behind our back: the next line starts a new file.
  fs::remove(path_);
  f->Append("three\n");
  // IsCurrent fails once the path is gone, so Write reopens and creates a new file.
  EXPECT_EQ(Slurp(path_), "three\n");
}

TEST_F(LogFileTest, LinkAtTheLogNameIsNotFollowed) {
  fs::create_directories(dir_);
  fs::path target = root_ / "elsewhere";
  std::ofstream(target) << "";
  fs::create_symlink(target, path_);
  auto f = Open();
  f->Append("secret\n");
  // O_NOFOLLOW makes the open fail, so the line is lost rather than written through the link.
  EXPECT_EQ(Slurp(target), "");
}

TEST_F(LogFileTest, RotatesOnlyPastTheLimit) {
  const auto t0 = clock_.Now();
  MakeSized(path_, kMaxLogFileSize - 1);
  auto f = Open();
  // limit-1 plus 1 byte equals the limit, and only a size above it triggers rotation.
  f->Append("x");  // exactly the limit: no rotation
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(kMaxLogFileSize));
  EXPECT_EQ(Names(), std::vector<std::string>{"corvane.extension.log"});
  clock_.Advance(1500ms);
  // limit plus 1 exceeds the limit, so the full file becomes the backup stamped t0+1500ms.
  f->Append("y");  // one byte more: rotated first
  EXPECT_EQ(Slurp(path_), "y");
  EXPECT_EQ(Names(), (std::vector<std::string>{Backup(t0 + 1500ms), "corvane.extension.log"}));
  EXPECT_EQ(fs::file_size(dir_ / Backup(t0 + 1500ms)), static_cast<uintmax_t>(kMaxLogFileSize));

  // An empty file is never rotated, even by a line larger than the limit.
  fs::remove(dir_ / Backup(t0 + 1500ms));
  fs::remove(path_);
  std::string big(kMaxLogFileSize + 10, 'z');
  // The file reopens with size 0, and the size_ >= 1 check skips rotation despite the line's size.
  f->Append(big);
  EXPECT_EQ(Names(), std::vector<std::string>{"corvane.extension.log"});
  EXPECT_EQ(fs::file_size(path_), big.size());
}

TEST_F(LogFileTest, OversizedExistingFileIsRotatedBeforeTheFirstLine) {
  MakeSized(path_, kMaxLogFileSize + 1);
  auto f = Open();
  // Reopen reads size limit+1 from fstat, so this first line rotates the old file away, leaving
  // the backup and the new file.
  f->Append("fresh\n");
  EXPECT_EQ(Slurp(path_), "fresh\n");
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(LogFileTest, KeepsTheThreeNewestBackupsOfTheLastFourWeeks) {
  const auto now = clock_.Now();
  fs::create_directories(dir_);
  std::vector<std::string> days;
  // Backups 1 to 5 days old: sorted newest first, indices 3 and 4 (days 4 and 5) exceed the three
  // kept.
  for (int d = 1; d <= 5; ++d) {
    days.push_back(Backup(now - std::chrono::hours(24 * d)));
    std::ofstream(dir_ / days.back()) << "old";
  }
  // Names that give no backup time, and other prefixes, are expected to stay.
  std::ofstream(dir_ / "corvane.extension-not-a-time.log") << "keep";
  std::ofstream(dir_ / "corvane.dylib.log") << "keep";
  auto f = Open();
  f->Append("line\n");
  std::vector<std::string> want = {days[2], days[1], days[0], "corvane.dylib.log", "corvane.extension-not-a-time.log",
                                   "corvane.extension.log"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(), want);

  // A backup from 29 days ago goes even when it is among the three newest.
  fs::remove(dir_ / days[1]);
  fs::remove(dir_ / days[2]);
  // 29 days is past the 28-day cutoff, so this backup goes even though it is the newest.
  std::string stale = Backup(now - std::chrono::hours(24 * 29));
  std::ofstream(dir_ / stale) << "stale";
  fs::remove(path_);  // makes the next line reopen, which prunes
  f->Append("again\n");
  EXPECT_FALSE(fs::exists(dir_ / stale));
  EXPECT_TRUE(fs::exists(dir_ / days[0]));
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    unifiedlog::SetSinkForTesting([this](const unifiedlog::Record& r) { records_.push_back(r); });
  }
  void TearDown() override { unifiedlog::SetSinkForTesting(nullptr); }
  std::vector<unifiedlog::Record> records_;
};

TEST_F(LogTest, LineFormat) {
  // 7 March 2024, 09:05:31.250 UTC.
  auto t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 7) + 9h + 5min + 31s + 250ms;
  struct Case {
    std::string_view message;
    std::string want;
  } cases[] = {
      {"flow adopted: 1.2.3.4:443", "Mar  7 09:05:31 INF flow adopted: 1.2.3.4:443 category=flow\n"},
      {"two\nlines", "Mar  7 09:05:31 INF two lines category=flow\n"},
      {"crlf\r\nend", "Mar  7 09:05:31 INF crlf  end category=flow\n"},
      {"tab\tvt\vff\fls\u2028ps\u2029nel\u0085.", "Mar  7 09:05:31 INF tab\tvt ff ls ps nel . category=flow\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Log::Line(t, "INF", c.message, "flow"), c.want);
  // Five days on gives day 12, whose two digits take no padding.
  EXPECT_EQ(Log::Line(t + std::chrono::hours(24 * 5), "ERR", "x", "config"), "Mar 12 09:05:31 ERR x category=config\n");
}

TEST_F(LogTest, LevelsReachTheFileAndTheSystemLog) {
  auto dir = fs::temp_directory_path() / ("extlog-levels-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto file = std::make_shared<LogFile>((dir / "corvane.extension.log").string());
  Log log(std::string(kExtensionSubsystem), "flow", file);
  log.Notice("n\none");
  log.Error("e");
  log.Debug("d");
  file->Flush();
  std::string text = Slurp(dir / "corvane.extension.log");
  EXPECT_NE(text.find(" INF n one category=flow\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ERR e category=flow\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" DBG d category=flow\n"), std::string::npos) << text;
  // The system log keeps the message as it is; debug records only once enabled.
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].message, "n\none");
  EXPECT_EQ(records_[0].subsystem, "corvane.proxy");
  EXPECT_EQ(records_[0].category, "flow");
  EXPECT_EQ(records_[1].level, unifiedlog::Level::kError);
  unifiedlog::SetDebugEnabled(true);
  log.Debug("d2");
  unifiedlog::SetDebugEnabled(false);
  ASSERT_EQ(records_.size(), 3u);
  EXPECT_EQ(records_[2].level, unifiedlog::Level::kDebug);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::extension::log
