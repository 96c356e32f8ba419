/*
 * Tests for the file helpers, each run in a fresh folder under the system temp directory that
 * SetUp empties and TearDown removes. Atomic writes must set the mode exactly whatever the umask,
 * leave no temporary file behind, replace a link rather than follow it, and let a concurrent
 * reader see only whole versions. No-follow reads must refuse links, missing paths, folders, FIFOs
 * and files over the size cap. The trust check must accept only regular files owned by the caller
 * or root that have no group or world write bit, and ReadTrustedFile must agree with it.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/syserror.h"

namespace corvane::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps parallel runs of the binary apart; remove_all first clears
    // anything a crashed earlier run with the same pid left behind.
    dir_ = fs::temp_directory_path() / ("file_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  // lstat rather than stat, so a link reports its own mode; the mask keeps permission and special
  // bits and drops the file-type bits.
  static mode_t Mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Counts folder entries, so a temporary file left by WriteFileAtomic shows up as one extra.
  std::size_t Entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteCreatesReplacesAndSetsModeExactly) {
  // Under umask 077 a plain create would turn 0644 into 0600, so reading back 0644 shows the mode
  // is set explicitly; the old umask is restored at once for the writes that follow.
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(P("config"), "one", 0644).has_value());
  ::umask(old);
  EXPECT_EQ(ReadFileNoFollow(P("config")).value(), "one");
  EXPECT_EQ(Mode(P("config")), 0644u) << "the umask does not narrow the mode";

  ASSERT_TRUE(WriteFileAtomic(P("config"), std::string(1 << 20, 'x')).has_value());
  EXPECT_EQ(ReadFileNoFollow(P("config")).value().size(), 1u << 20);
  // The default 0600 replaces the earlier 0644 on a rewrite.
  EXPECT_EQ(Mode(P("config")), 0600u);
  EXPECT_EQ(Entries(), 1u) << "no temporary file is left behind";

  // A symbolic link at the path is replaced; its target is untouched.
  { std::ofstream(P("target")) << "keep"; }
  fs::create_symlink(P("target"), P("link"));
  ASSERT_TRUE(WriteFileAtomic(P("link"), "new").has_value());
  EXPECT_FALSE(fs::is_symlink(P("link")));
  EXPECT_EQ(ReadFileNoFollow(P("target")).value(), "keep");
  EXPECT_EQ(ReadFileNoFollow(P("link")).value(), "new");

  auto missing = WriteFileAtomic(P("no/such/folder/file"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT) << missing.error().Message();
  // A folder in the way: the rename fails and the temporary file goes away.
  fs::create_directories(P("adir"));
  std::size_t before = Entries();
  EXPECT_FALSE(WriteFileAtomic(P("adir"), "x").has_value());
  EXPECT_EQ(Entries(), before);
}

TEST_F(FileTest, ConcurrentReadersSeeWholeVersions) {
  std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(WriteFileAtomic(P("f"), a).has_value());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Alternates two contents of different lengths, so a reader that caught a half-written file
    // would see a size or a mix matching neither.
    for (int i = 0; i < 50; ++i) (void)WriteFileAtomic(P("f"), i % 2 ? a : b);
    stop = true;
  });
  while (!stop) {
    auto r = ReadFileNoFollow(P("f"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(*r == a || *r == b) << "torn read of " << r->size() << " bytes";
  }
  writer.join();
}

TEST_F(FileTest, ReadRefusesLinksAndNonFiles) {
  { std::ofstream(P("real")) << "data"; }
  fs::create_symlink(P("real"), P("link"));
  auto link = ReadFileNoFollow(P("link"));
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(Is(link.error(), ErrSymlink())) << link.error().Message();

  auto missing = ReadFileNoFollow(P("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);

  EXPECT_FALSE(ReadFileNoFollow(dir_.string()).has_value());
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadFileNoFollow(P("fifo")).has_value()) << "a FIFO neither blocks nor reads";

  auto big = ReadFileNoFollow(P("real"), 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Message().find("larger than 3 bytes"), std::string::npos);
}

TEST_F(FileTest, TrustedFiles) {
  struct Case {
    const char* name;
    mode_t mode;
    bool trusted;
  };
  // 0644 passes because only group and other write bits count against trust, not read bits.
  for (const auto& tc : {Case{"owner only", 0600, true}, Case{"readable by all", 0644, true},
                         Case{"group writable", 0660, false}, Case{"world writable", 0602, false}}) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(WriteFileAtomic(P("token"), "secret", tc.mode).has_value());
    EXPECT_EQ(CheckTrustedFile(P("token")).has_value(), tc.trusted);
    auto r = ReadTrustedFile(P("token"));
    EXPECT_EQ(r.has_value(), tc.trusted);
    if (r) {
      EXPECT_EQ(*r, "secret");
    } else {
      EXPECT_TRUE(Is(r.error(), ErrUntrustedFile())) << r.error().Message();
    }
  }
  // The link is made first; rewriting the token then renames a new file onto the path the link
  // names.
  fs::create_symlink(P("token"), P("link"));
  ASSERT_TRUE(WriteFileAtomic(P("token"), "secret", 0600).has_value());
  EXPECT_FALSE(CheckTrustedFile(P("link")).has_value());
  auto via_link = ReadTrustedFile(P("link"));
  ASSERT_FALSE(via_link.has_value());
  EXPECT_TRUE(Is(via_link.error(), ErrUntrustedFile()));
  // A refusal through a link carries both errors, so a caller may test for either one.
  EXPECT_TRUE(Is(via_link.error(), ErrSymlink()));
  EXPECT_FALSE(CheckTrustedFile(dir_.string()).has_value()) << "a folder is not a file";
  EXPECT_FALSE(CheckTrustedFile(P("missing")).has_value());

  // Owned by someone else: only root can set that up.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(P("token").c_str(), 4242, 4242), 0);
    auto other = CheckTrustedFile(P("token"));
    ASSERT_FALSE(other.has_value());
    EXPECT_NE(other.error().Message().find("owned by uid 4242"), std::string::npos) << other.error().Message();
    EXPECT_FALSE(ReadTrustedFile(P("token")).has_value());
  }
}

}  // namespace
}  // namespace corvane::base
