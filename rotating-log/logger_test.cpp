/*
 * Tests Logger on real files in a fresh temporary folder per test, with a fake clock fixed at
 * 2026-03-01T10:00Z so backup names are known in advance. They cover the rotation boundary,
 * refused writes, file modes, backup naming in UTC and local time, and clean-up by count and age,
 * extreme ages and years included. They also cover gzip output, CopyFile, concurrent writers and a
 * simulated full disk. MillRunOnce is called directly, so clean-up results can be checked without
 * waiting for the background task.
 */
#include "rotating-log/logger.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace corvane::rotatinglog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keeps file names only, not paths, so expectations list plain names and directory order does not
// matter.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class RotatingTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and returns tmpl, which dir_ copies before the array goes
  // out of scope.
  void SetUp() override {
    char tmpl[] = "/tmp/rotlogXXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  // 2026-03-01T10:00:00Z
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 10h};
};

// 1 MiB - 10 bytes plus 10 bytes ends exactly at the limit, which Write allows; only the next byte
// makes size_ + len pass it. The backup takes the fake clock's time, so its name is fixed.
TEST_F(RotatingTest, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  Logger l;
  l.filename = dir_ + "/corvane.agent.log";
  l.max_size = 1;
  l.clock = &clock_;
  std::string big(kMegabyte - 10, 'a');
  ASSERT_TRUE(l.Write(big).has_value());
  ASSERT_EQ(l.Write("0123456789").value(), 10u);  // exactly at the limit: same file
  EXPECT_EQ(fs::file_size(l.filename), static_cast<uintmax_t>(kMegabyte));
  EXPECT_EQ(Names(dir_).size(), 1u);
  ASSERT_TRUE(l.Write("x").has_value());  // one more byte rotates first
  auto names = Names(dir_);
  EXPECT_EQ(names, (std::set<std::string>{"corvane.agent.log", "corvane.agent-2026-03-01T10-00-00.000.log"}));
  EXPECT_EQ(ReadAll(l.filename), "x");
  EXPECT_EQ(fs::file_size(dir_ + "/corvane.agent-2026-03-01T10-00-00.000.log"), static_cast<uintmax_t>(kMegabyte));
}

// First case: 1 MiB - 5 bytes on disk plus a 5-byte write reaches the limit, which
// OpenExistingOrNew rotates. Second case: the file starts one byte lower, so the write is appended
// and the file ends at 1 MiB - 1.
TEST_F(RotatingTest, ExistingFileAtTheLimitIsRotatedBeforeTheFirstWrite) {
  std::string name = dir_ + "/x.log";
  std::ofstream(name) << std::string(kMegabyte - 5, 'a');
  {
    Logger l;
    l.filename = name;
    l.max_size = 1;
    l.clock = &clock_;
    ASSERT_TRUE(l.Write("12345").has_value());  // size + write == limit: rotate (at least)
    EXPECT_EQ(ReadAll(name), "12345");
    EXPECT_EQ(Names(dir_).size(), 2u);
  }
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  std::ofstream(name) << std::string(kMegabyte - 6, 'a');
  Logger l;
  l.filename = name;
  l.max_size = 1;
  l.clock = &clock_;
  ASSERT_TRUE(l.Write("12345").has_value());  // one byte below: appended
  EXPECT_EQ(fs::file_size(name), static_cast<uintmax_t>(kMegabyte - 1));
  EXPECT_EQ(Names(dir_).size(), 1u);
}

// 1 MiB + 1 bytes is refused before any file is opened, so the file does not exist afterwards.
TEST_F(RotatingTest, TooLongWriteIsRefused) {
  Logger l;
  l.filename = dir_ + "/x.log";
  l.max_size = 1;
  auto r = l.Write(std::string(kMegabyte + 1, 'a'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_FALSE(fs::exists(l.filename));
}

TEST_F(RotatingTest, NewFileKeepsTheModeOfTheOldOne) {
  Logger l;
  l.filename = dir_ + "/m.log";
  l.clock = &clock_;
  ASSERT_TRUE(l.Write("a").has_value());
  struct stat st{};
  ::stat(l.filename.c_str(), &st);
  // The mask keeps only the owner bits, so the check passes whatever group and other bits the file
  // has; the owner must have read and write from the 0600 default.
  EXPECT_EQ(st.st_mode & 0777 & ~0077u, 0600u);
  ::chmod(l.filename.c_str(), 0640);
  // OpenNew gives the new file the old file's mode, so the chmod carries over.
  ASSERT_TRUE(l.Rotate().has_value());
  ::stat(l.filename.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(l.Close().has_value());
  // The rotated file is empty, so after the reopen it holds just "b".
  ASSERT_TRUE(l.Write("b").has_value());  // reopens after Close
  EXPECT_EQ(ReadAll(l.filename), "b");
}

TEST_F(RotatingTest, BackupNamesUseUtcUnlessLocalTime) {
  ::setenv("TZ", "XYZ-5", 1);  // five hours east of UTC
  ::tzset();
  Logger l;
  l.filename = dir_ + "/corvane.connections.log";
  auto t = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) - 30min + 123ms;  // 23:30 UTC, 04:30 local
  EXPECT_EQ(fs::path(l.BackupName(t)).filename(), "corvane.connections-2025-12-31T23-30-00.123.log");
  l.local_time = true;
  EXPECT_EQ(fs::path(l.BackupName(t)).filename(), "corvane.connections-2026-01-01T04-30-00.123.log");
  // A name without a dot gets an empty extension, so the time ends the backup name.
  Logger noext;
  noext.filename = dir_ + "/plain";
  EXPECT_EQ(fs::path(noext.BackupName(t)).filename(), "plain-2025-12-31T23-30-00.123");
  ::unsetenv("TZ");
  ::tzset();
}

// The first pass runs at 2026-03-01T10:00, when every dated backup is within 28 days, so only the
// count rule acts. Newest first, 02-28, 02-27 (its .log and .gz as one) and 02-26 take the three
// places, and 02-25 and 02-24 go. Names that lack the "corvane.agent-" prefix, or whose time part
// does not parse, are never touched.
TEST_F(RotatingTest, CleanupKeepsCountAndAge) {
  Logger l;
  l.filename = dir_ + "/corvane.agent.log";
  l.max_backups = 3;
  l.max_age = 28;
  l.clock = &clock_;
  auto touch = [&](const std::string& n) { std::ofstream(dir_ + "/" + n) << "x"; };
  touch("corvane.agent.log");
  touch("corvane.agent-2026-02-28T00-00-00.000.log");
  touch("corvane.agent-2026-02-27T00-00-00.000.log");
  touch("corvane.agent-2026-02-27T00-00-00.000.log.gz");  // compressed twin counts as one
  touch("corvane.agent-2026-02-26T00-00-00.000.log");
  touch("corvane.agent-2026-02-25T00-00-00.000.log");
  touch("corvane.agent-2026-02-24T00-00-00.000.log");
  touch("corvane.agent-notatime.log");
  touch("corvane.agent.log-other");
  // Another log's backups in the same folder start with the same prefix but never parse.
  touch("corvane.agent-summary-2026-02-20T00-00-00.000.log");
  ASSERT_TRUE(l.MillRunOnce().has_value());
  EXPECT_EQ(Names(dir_), (std::set<std::string>{
                             "corvane.agent.log",
                             "corvane.agent-2026-02-28T00-00-00.000.log",
                             "corvane.agent-2026-02-27T00-00-00.000.log",
                             "corvane.agent-2026-02-27T00-00-00.000.log.gz",
                             "corvane.agent-2026-02-26T00-00-00.000.log",
                             "corvane.agent-notatime.log",
                             "corvane.agent.log-other",
                             "corvane.agent-summary-2026-02-20T00-00-00.000.log",
                         }));

  // Age beats count: 29 days old goes even though it is among the newest three.
  clock_.Advance(std::chrono::hours(24 * 29));
  // At 2026-03-30T10:00 the cut-off is 2026-03-02T10:00, so 02-28 and every older dated backup are
  // removed.
  ASSERT_TRUE(l.MillRunOnce().has_value());
  EXPECT_FALSE(fs::exists(dir_ + "/corvane.agent-2026-02-28T00-00-00.000.log"));
  EXPECT_TRUE(fs::exists(dir_ + "/corvane.agent-notatime.log"));
}

// Ages of any number of days keep backups of any time; an age past the clock's range in
// nanoseconds used to wrap the cut-off into the future and remove them all.
TEST_F(RotatingTest, LongMaxAgesKeepEveryBackup) {
  // 106751 days is about the span of 2^63 nanoseconds, so the list covers just below it, just
  // above it and far beyond it, up to INT_MAX days. Nothing is written, so no current log file
  // joins the two backups.
  for (int days : {106751, 106752, 200000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(days);
    Logger l;
    l.filename = dir_ + "/corvane.agent.log";
    l.max_age = days;
    l.clock = &clock_;
    const std::set<std::string> backups = {"corvane.agent-2026-02-28T00-00-00.000.log",
                                           "corvane.agent-1990-01-01T00-00-00.000.log"};
    for (const auto& n : backups) std::ofstream(dir_ + "/" + n) << "x";
    ASSERT_TRUE(l.MillRunOnce().has_value());
    EXPECT_EQ(Names(dir_), backups);
  }
}

// Names may carry any four-digit year: those beyond the clock's range count as its first or
// last time, so the newest stay and the oldest go, without the time arithmetic overflowing.
TEST_F(RotatingTest, BackupYearsBeyondTheClocksRangeSortAtItsEnds) {
  // With two places, the 9999 name (held at the clock's latest time) and 02-28 are the newest.
  // 02-27, 1000 and 0000 (held at the earliest time) go.
  Logger l;
  l.filename = dir_ + "/corvane.agent.log";
  l.max_backups = 2;
  l.clock = &clock_;
  for (const char* n : {"corvane.agent-9999-12-31T23-59-59.999.log", "corvane.agent-2026-02-28T00-00-00.000.log",
                        "corvane.agent-2026-02-27T00-00-00.000.log", "corvane.agent-0000-01-01T00-00-00.000.log",
                        "corvane.agent-1000-06-01T00-00-00.000.log"}) {
    std::ofstream(dir_ + "/" + n) << "x";
  }
  ASSERT_TRUE(l.MillRunOnce().has_value());
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"corvane.agent-9999-12-31T23-59-59.999.log",
                                                "corvane.agent-2026-02-28T00-00-00.000.log"}));
  auto far = TimeFromName("a-9999-12-31T23-59-59.999.log", "a-", ".log");
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(*far, std::chrono::system_clock::time_point::max());
  auto early = TimeFromName("a-0000-01-01T00-00-00.000.log", "a-", ".log");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, std::chrono::system_clock::time_point::min());
}

// Rotate also wakes the background pass, which may compress the backup first. mill_mu_ runs the
// passes one at a time, and the later pass finds only the .gz and leaves it, so the checks hold
// either way. The gzip tool then reads the result back.
TEST_F(RotatingTest, CompressedBackupsAreGzip) {
  Logger l;
  l.filename = dir_ + "/c.log";
  l.compress = true;
  l.clock = &clock_;
  ASSERT_TRUE(l.Write("hello backup\n").has_value());
  ASSERT_TRUE(l.Rotate().has_value());
  ASSERT_TRUE(l.MillRunOnce().has_value());
  std::string gz = dir_ + "/c-2026-03-01T10-00-00.000.log.gz";
  ASSERT_TRUE(fs::exists(gz));
  EXPECT_FALSE(fs::exists(dir_ + "/c-2026-03-01T10-00-00.000.log"));
  FILE* p = ::popen(("gzip -dc " + gz).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "hello backup\n");
}

// O_EXCL refuses the second copy onto b. A missing source fails before the destination is created,
// so c never appears.
TEST_F(RotatingTest, CopyFileRefusesAnExistingDestination) {
  std::ofstream(dir_ + "/a") << "data";
  ASSERT_TRUE(CopyFile(dir_ + "/a", dir_ + "/b").has_value());
  EXPECT_EQ(ReadAll(dir_ + "/b"), "data");
  auto r = CopyFile(dir_ + "/a", dir_ + "/b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("unable to open destination file '" + dir_ + "/b': ", 0), 0u);
  r = CopyFile(dir_ + "/none", dir_ + "/c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("unable to open source file", 0), 0u);
}

// 4 threads × 5000 lines × 100 bytes is 2,000,000 bytes. The first file takes 10,485 lines
// (1,048,500 bytes), the next line rotates, and the other 9,515 fit in the new file, so the fixed
// clock's single backup name is enough. Every line must be 99 copies of one letter, so any
// interleaving fails, and the total of 20000 shows no line was lost.
TEST_F(RotatingTest, ConcurrentWritersNeverInterleave) {
  Logger l;
  l.filename = dir_ + "/cc.log";
  l.max_size = 1;
  l.max_backups = 100;
  l.clock = &clock_;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      std::string line(99, static_cast<char>('a' + t));
      line.push_back('\n');
      for (int i = 0; i < 5000; ++i) ASSERT_TRUE(l.Write(line).has_value());
    });
  }
  for (auto& t : ts) t.join();
  std::size_t total = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::ifstream f(e.path());
    std::string line;
    while (std::getline(f, line)) {
      ASSERT_EQ(line.size(), 99u);
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
      ++total;
    }
  }
  EXPECT_EQ(total, 20000u);
}

// A disk that fills up takes only part of a line. The file keeps whole lines only, and once
// writes succeed again one line says how many were lost. The process's file size limit stands
// in for the full disk: a write past it is cut short and the next one fails.
TEST_F(RotatingTest, AFullDiskLosesWholeLinesAndReportsThem) {
  Logger l;
  l.filename = dir_ + "/corvane.agent.log";
  l.clock = &clock_;
  const std::string line(39, 'a');
  ASSERT_TRUE(l.Write(line + "\n").has_value());  // opens the file before the limit is set

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past the size limit fail instead of ending the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // With 100 bytes, the second line brings the file to 80. The third and fourth lines each get 20
  // bytes in before the rest fails, and each is cut back to 80.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool second = l.Write(line + "\n").has_value();
  const bool third = l.Write(line + "\n").has_value();    // 20 bytes fit, 20 do not
  const bool fourth = l.Write(line + "\n").has_value();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(second);
  EXPECT_FALSE(third);
  EXPECT_FALSE(fourth);
  EXPECT_EQ(ReadAll(l.filename), line + "\n" + line + "\n") << "a torn line stays in the file";
  // The limit is restored, so this write succeeds and carries the report of the two lost lines.
  // The fake clock does not move, so LostLinesLine yields the same text here.
  ASSERT_TRUE(l.Write("after\n").has_value());
  EXPECT_EQ(ReadAll(l.filename), line + "\n" + line + "\n" + LostLinesLine(clock_.Now(), 2) + "after\n");
  EXPECT_NE(LostLinesLine(clock_.Now(), 2).find(" WRN Log lines lost while the log file could not be written count=2\n"),
            std::string::npos);
  // Reported once.
  ASSERT_TRUE(l.Write("next\n").has_value());
  // The previous success cleared lost_, so no second report comes before "next".
  EXPECT_TRUE(ReadAll(l.filename).ends_with("count=2\nafter\nnext\n"));
}

}  // namespace
}  // namespace corvane::rotatinglog
