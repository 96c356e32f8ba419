/*
 * Tests the path helpers, archive extraction, the retrying Rename and CopyFile against real files
 * in a scratch folder. Archives are described as JSON entry lists, packed by MakeTarGz, opened
 * with OpenTarGz and extracted with DecompressArchiveToPath, each into its own target so that one
 * case cannot disturb another. Hostile archives are checked both for the error they raise and for
 * leaving an outside file unchanged. Rename runs on a fake clock that the test advances from
 * another thread, so its 3 s pauses take no real time.
 */
#include "internal/update/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/clock.h"
#include "internal/update/testutil.h"
#include "ipctransport/testutil.h"

namespace corvane::update {
namespace {

using namespace testing;  // NOLINT
using Json = nlohmann::json;
using ipctransport::testing::LogCapture;

// Worked example: in "/opt//corvane/./bin/../lib/" the double slash collapses, "." is dropped,
// ".." removes "bin" and the trailing "/" goes, giving "/opt/corvane/lib". In "/../x" the ".." at
// the root is dropped.
TEST(PathTest, CleanAndScope) {
  EXPECT_EQ(CleanPath("/opt//corvane/./bin/../lib/"), "/opt/corvane/lib");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  // Relative paths are cleaned too, before any scope check sees them.
  EXPECT_EQ(CleanPath("relative/../x"), "x");
  EXPECT_EQ(CleanPath("corvane/../etc/passwd"), "etc/passwd");
  // The first ".." removes "corvane"; the second has nothing before it in a relative path, so it
  // is kept at the front.
  EXPECT_EQ(CleanPath("corvane/../../etc"), "../etc");
  EXPECT_EQ(CleanPath(""), "");
  // The raw string contains "corvane" and would pass the scope check; only the cleaned
  // "etc/passwd" shows it leaves the product's folder.
  EXPECT_FALSE(CheckPathWithinScope(CleanPath("corvane/../etc/passwd")));
  EXPECT_EQ(DirName("/opt/corvane"), "/opt");
  EXPECT_EQ(DirName("/corvane"), "/");
  EXPECT_EQ(DirName("corvane"), ".");
  // The check lower-cases the path, so "Corvane" and "PELLORY" match.
  EXPECT_TRUE(CheckPathWithinScope("/opt/Corvane"));
  EXPECT_TRUE(CheckPathWithinScope("/Library/PELLORY/x"));
  auto out = CheckPathWithinScope("/etc/passwd");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "path '/etc/passwd' is outside of product's scope");
}

// Extracts entries made by Python's tarfile into a scratch folder.
class ExtractTest : public ::testing::Test {
 protected:
  // An open failure is turned into a failed Status, so each case compares errors from opening and
  // extracting in the same way.
  base::Status Extract(const Json& entries, const std::string& target, bool single) {
    auto r = OpenTarGz(MakeTarGz(entries));
    if (!r) return base::Fail(r.error());
    return DecompressArchiveToPath(**r, target, single, TestOwner());
  }
  Scratch s_;
};

// The root is written "./app/" but the other entries use plain "app/"; both map onto D. The ".."
// inside "a/../b.so" is cleaned to "lib/b.so", and relative link texts that stay inside D are kept
// as written.
TEST_F(ExtractTest, FolderModeMapsTheRootFolderOntoTheTarget) {
  auto st = Extract(Json::array({{{"name", "./app/"}, {"type", "dir"}},
                                 {{"name", "app/bin/tool"}, {"data", "tool"}, {"mode", 0755}},
                                 {{"name", "app/lib/a/../b.so"}, {"data", "b"}},
                                 {{"name", "app/bin/run"}, {"type", "symlink"}, {"link", "tool"}},
                                 {{"name", "app/bin/libs"}, {"type", "symlink"}, {"link", "../lib"}},
                                 {{"name", "app/fifo"}, {"type", "fifo"}}}),
                    s_.Path("D"), false);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(s_.Path("D/bin/tool")), "tool");
  EXPECT_EQ(ReadFile(s_.Path("D/lib/b.so")), "b");
  EXPECT_EQ(fs::read_symlink(s_.Path("D/bin/run")), "tool");
  EXPECT_EQ(fs::read_symlink(s_.Path("D/bin/libs")), "../lib");
  EXPECT_FALSE(fs::exists(s_.Path("D/fifo"))) << "other types are skipped";

  // "other" is a second top-level folder beside the root "app", so the extraction stops with that
  // entry's name.
  auto outside = Extract(Json::array({{{"name", "app/"}, {"type", "dir"}},
                                      {{"name", "app/bin/tool"}, {"data", "x"}},
                                      {{"name", "other/x"}, {"data", "x"}}}),
                         s_.Path("E"), false);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "unexpected archive entry outside root app: other/x");
}

// Folder entries are ignored in single-file mode, so "dir" is never created; both files are
// written to the target and "second" wins.
TEST_F(ExtractTest, SingleFileModeKeepsTheLastEntry) {
  auto st = Extract(Json::array({{{"name", "dir/"}, {"type", "dir"}},
                                 {{"name", "first"}, {"data", "one"}},
                                 {{"name", "second"}, {"data", "two"}, {"mode", 0700}}}),
                    s_.Path("corvane.bin"), true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(s_.Path("corvane.bin")), "two");
  EXPECT_FALSE(fs::exists(s_.Path("dir")));

  // A symbolic link entry becomes the target itself; its relative text points below the scratch
  // folder, so it is accepted.
  auto link = Extract(Json::array({{{"name", "corvane"}, {"type", "symlink"}, {"link", "corvane-2.4/bin/corvane"}}}),
                      s_.Path("link"), true);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(fs::read_symlink(s_.Path("link")), "corvane-2.4/bin/corvane");
}

TEST_F(ExtractTest, HostileArchivesAreRefusedOrNeutralised) {
  // A file the archive must not reach.
  WriteFile(s_.Path("victim"), "untouched");
  // Each case gets a fresh target, and after each one the victim file beside the targets must
  // still read "untouched".
  struct Case {
    const char* what;
    Json entries;
    bool single;
    std::string error;  // empty: extraction succeeds (and is checked below)
  } cases[] = {
      {"dot-dot below the root",
       Json::array({{{"name", "app/"}, {"type", "dir"}}, {{"name", "app/../../victim"}, {"data", "x"}}}), false,
       "invalid archive path: app/../../victim"},
      // ".." is taken for the archive's root folder, so the file lands inside the target.
      {"dot-dot as the root", Json::array({{{"name", "../victim"}, {"data", "x"}}}), false, ""},
      // An absolute name is read below the target.
      {"absolute entry name", Json::array({{{"name", "/victim"}, {"data", "y"}}}), false, ""},
      {"absolute link text",
       Json::array({{{"name", "app/"}, {"type", "dir"}}, {{"name", "app/l"}, {"type", "symlink"}, {"link", "/etc"}}}),
       false, "link leaves the extraction folder"},
      {"link text leaving the target",
       Json::array(
           {{{"name", "app/"}, {"type", "dir"}}, {{"name", "app/l"}, {"type", "symlink"}, {"link", "../victim"}}}),
       false, "link leaves the extraction folder"},
      {"link text stepping back through a name",
       Json::array({{{"name", "app/"}, {"type", "dir"}},
                    {{"name", "app/sub/up"}, {"type", "symlink"}, {"link", ".."}},
                    {{"name", "app/sub/l"}, {"type", "symlink"}, {"link", "up/../../victim"}}}),
       false, "link leaves the extraction folder"},
      {"link in single-file mode leaving the folder",
       Json::array({{{"name", "x"}, {"type", "symlink"}, {"link", "../victim"}}}), true,
       "link leaves the extraction folder"},
      {"a file through a link the archive made",
       Json::array({{{"name", "app/"}, {"type", "dir"}},
                    {{"name", "app/sub"}, {"type", "symlink"}, {"link", "."}},
                    {{"name", "app/sub/x"}, {"data", "x"}}}),
       false, "unable to create parent directory for"},
      {"hard link",
       Json::array(
           {{{"name", "app/"}, {"type", "dir"}}, {{"name", "app/h"}, {"type", "hardlink"}, {"link", "../victim"}}}),
       false, ""},
      {"setuid and sticky modes",
       Json::array({{{"name", "app/"}, {"type", "dir"}, {"mode", 01777}},
                    {{"name", "app/suid"}, {"data", "x"}, {"mode", 06755}}}),
       false, ""},
  };
  // n numbers the targets t0 to t9 in case order, so the checks after the loop find case 1 in t1,
  // case 2 in t2, the hard link in t8 and the modes in t9.
  int n = 0;
  for (const auto& c : cases) {
    std::string target = s_.Path("t" + std::to_string(n++));
    auto st = Extract(c.entries, target, c.single);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.what;
      // Only a substring is compared, since the messages can carry more text, such as the
      // offending path.
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << c.what << ": " << st.error().Message();
    }
    EXPECT_EQ(ReadFile(s_.Path("victim")), "untouched") << c.what;
  }
  // "../victim" with ".." taken as the root folder lands at t1/victim, not beside the targets.
  EXPECT_EQ(ReadFile(s_.Path("t1/victim")), "x");
  EXPECT_EQ(ReadFile(s_.Path("t2/victim")), "y");
  EXPECT_FALSE(fs::exists(s_.Path("t8/h"))) << "hard links are skipped";
  struct stat st {};
  ASSERT_EQ(::stat(s_.Path("t9/suid").c_str(), &st), 0);
  // 06755 keeps only 0755: the setuid and setgid bits are cleared.
  EXPECT_EQ(st.st_mode & 07000, 0u) << "setuid and setgid bits are dropped";
  ASSERT_EQ(::stat(s_.Path("t9").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << "the sticky bit is dropped";
}

// A small artifact cannot expand without bound: past the ceiling the extraction stops.
TEST_F(ExtractTest, ExpansionIsBounded) {
  // With a 50000-byte ceiling: "app/" costs 512, "small" 1000 + 512 (2024 so far), and "zeros"
  // adds 100512, crossing the ceiling at its own entry. So "small" is written but "zeros" and
  // "after" are not.
  const Json entries = Json::array({{{"name", "app/"}, {"type", "dir"}},
                                    {{"name", "app/small"}, {"data", std::string(1000, 'a')}},
                                    {{"name", "app/zeros"}, {"data", std::string(100000, 'z')}},
                                    {{"name", "app/after"}, {"data", "x"}}});
  const std::string gz = MakeTarGz(entries);
  // The content is over 100 KB while the gzip is under 10 KB, so the bound must be counted on the
  // expanded entries, not on the artifact's size.
  ASSERT_LT(gz.size(), 10000u) << "the archive is small";
  auto r = OpenTarGz(gz);
  ASSERT_TRUE(r);
  auto st = DecompressArchiveToPath(**r, s_.Path("out"), false, TestOwner(), 50000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "archive expands to more than 50000 bytes at entry app/zeros");
  EXPECT_TRUE(fs::exists(s_.Path("out/small")));
  EXPECT_FALSE(fs::exists(s_.Path("out/zeros")));
  EXPECT_FALSE(fs::exists(s_.Path("out/after")));
  // The first reader was consumed by the failed extraction, so a fresh one is opened; 200000 is
  // above the total of about 103 KB.
  r = OpenTarGz(gz);
  ASSERT_TRUE(r);
  EXPECT_TRUE(DecompressArchiveToPath(**r, s_.Path("all"), false, TestOwner(), 200000));
  EXPECT_EQ(fs::file_size(s_.Path("all/zeros")), 100000u);
  EXPECT_GE(kMaxExpandedSize, int64_t{64} << 20) << "the built-in ceiling leaves room for a whole application";
}

// Plain text fails at open, since the gzip header is read at once. Half a stream may still open
// with an intact header; then the failure has to come from extraction.
TEST_F(ExtractTest, NotGzipAndBrokenArchives) {
  auto plain = OpenTarGz("this is not gzip at all");
  ASSERT_FALSE(plain);
  std::string good = MakeTarGz(Json::array({{{"name", "app/x"}, {"data", std::string(5000, 'x')}}}));
  auto cut = OpenTarGz(std::string_view(good).substr(0, good.size() / 2));
  if (cut) {
    EXPECT_FALSE(DecompressArchiveToPath(**cut, s_.Path("cut"), false, TestOwner()));
  }
}

// The source is missing, so every attempt fails: five attempts with four 3 s pauses. Each loop
// waits until a pause is pending on the fake clock and then advances the clock past it, so the
// thread ends after the fifth attempt.
TEST(RenameTest, FiveAttemptsWithFourPauses) {
  Scratch s;
  LogCapture logs;
  base::FakeClock clock;
  base::Status st;
  std::thread t([&] { st = Rename(base::Context::Background(), clock, s.Path("missing"), s.Path("to")); });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(std::chrono::seconds(3));
  }
  t.join();
  ASSERT_FALSE(st);
  int warned = 0;
  for (const auto& l : logs.Lines())
    warned += l.find("Issue renaming path. Waiting and will retry...") != std::string::npos;
  EXPECT_EQ(warned, 4);

  // A cancelled context ends the pauses.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the call, so the first pause ends with ErrCanceled at once and
  // no thread has to advance the clock.
  cancel();
  auto canceled = Rename(ctx, clock, s.Path("missing"), s.Path("to"));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled()));
}

// The umask can only be read by setting it, so the old value is put back at once. Created files
// have their modes reduced by it, so the expected modes below are masked with it.
mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(CopyFileTest, ModeOfTheReplacedFileAndNoLinks) {
  Scratch s;
  WriteFile(s.Path("src"), "content");
  struct stat replaced {};
  // The setuid bit in 04751 is not copied; only the permission bits 0751 are.
  replaced.st_mode = S_IFREG | 04751;
  ASSERT_TRUE(CopyFile(s.Path("src"), s.Path("a"), replaced, TestOwner()));
  ASSERT_TRUE(CopyFile(s.Path("src"), s.Path("b"), std::nullopt, TestOwner()));
  struct stat st {};
  ASSERT_EQ(::stat(s.Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u & ~Umask()) << "permission bits only";
  EXPECT_EQ(ReadFile(s.Path("a")), "content");
  ASSERT_EQ(::stat(s.Path("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0544u & ~Umask());

  // A link is refused as the source at open and as the target when the new file is created; src
  // reading "content" afterwards shows nothing was written through the link.
  fs::create_symlink(s.Path("src"), s.Path("link"));
  auto from_link = CopyFile(s.Path("link"), s.Path("c"), std::nullopt, TestOwner());
  ASSERT_FALSE(from_link);
  EXPECT_EQ(from_link.error().Message().rfind("unable to open source file at '", 0), 0u);
  auto onto_link = CopyFile(s.Path("src"), s.Path("link"), std::nullopt, TestOwner());
  ASSERT_FALSE(onto_link);
  EXPECT_EQ(onto_link.error().Message().rfind("unable to open new file at '", 0), 0u);
  EXPECT_EQ(ReadFile(s.Path("src")), "content");
}

}  // namespace
}  // namespace corvane::update
