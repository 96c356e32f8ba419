#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace corvane::keychain {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("keychain-test-" + std::to_string(getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

// The contract every keychain must keep; run on both the file store and the fake.
void ExerciseContract(Keychain& k) {
  std::string binary("\0\xff\n{\"chunks\":1}", 16);
  ASSERT_TRUE(k.Set("corvane@https://api", "501", binary));
  auto got = k.Get("corvane@https://api", "501");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, binary);
  ASSERT_TRUE(k.Set("corvane@https://api", "501", "second"));
  EXPECT_EQ(k.Get("corvane@https://api", "501").value_or(""), "second");
  // A trailing slash makes another service.
  auto other = k.Get("corvane@https://api/", "501");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrNotFound()));
  EXPECT_NE(other.error().Message().find("not found"), std::string::npos);

  auto del = k.Delete("corvane@https://api", "nobody");
  ASSERT_FALSE(del);
  EXPECT_TRUE(base::Is(del.error(), ErrNotFound()));

  ASSERT_TRUE(k.Set("corvane@https://api", "a", "1"));
  ASSERT_TRUE(k.Set("other", "a", "2"));
  ASSERT_TRUE(k.DeleteAll("corvane@https://api"));
  EXPECT_FALSE(k.Get("corvane@https://api", "a"));
  EXPECT_FALSE(k.Get("corvane@https://api", "501"));
  EXPECT_EQ(k.Get("other", "a").value_or(""), "2");
  ASSERT_TRUE(k.DeleteAll("never-used"));
  auto empty = k.DeleteAll("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrNotFound()));
  ASSERT_TRUE(k.Delete("other", "a"));
  EXPECT_FALSE(k.Get("other", "a"));
}

TEST(FileKeychain, KeepsTheContract) {
  TempDir dir;
  auto k = FileKeychain::New(dir.Path() + "/store");
  ASSERT_TRUE(k) << k.error().Message();
  ExerciseContract(**k);
}

TEST(FakeKeychain, KeepsTheContract) {
  FakeKeychain k;
  ExerciseContract(k);
  k.FailSetAfter(2);
  EXPECT_TRUE(k.Set("s", "a", "1"));
  EXPECT_FALSE(k.Set("s", "b", "1"));
  EXPECT_TRUE(k.Set("s", "c", "1"));
}

TEST(FileKeychain, NamesNeverBecomePathsAndFilesArePrivate) {
  TempDir dir;
  auto k = FileKeychain::New(dir.Path() + "/store");
  ASSERT_TRUE(k);
  for (std::string name : {"../../escape", "/etc/passwd", "..", ".", "", "a/b"}) {
    ASSERT_TRUE((*k)->Set(name, name, "v")) << name;
    EXPECT_EQ((*k)->Get(name, name).value_or(""), "v");
  }
  EXPECT_FALSE(fs::exists(dir.Path() + "/escape"));
  std::function<void(const fs::path&)> check = [&](const fs::path& p) {
    for (const auto& e : fs::directory_iterator(p)) {
      struct stat st{};
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_TRUE(e.path().filename().string().starts_with("x")) << e.path();
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 0777, 0700u) << e.path();
        check(e.path());
      } else {
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
      }
    }
  };
  check(dir.Path() + "/store");
  struct stat st{};
  ASSERT_EQ(stat((dir.Path() + "/store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileKeychain, TightensAnExistingFolder) {
  TempDir dir;
  fs::create_directories(dir.Path() + "/store");
  fs::permissions(dir.Path() + "/store", fs::perms::all);
  auto k = FileKeychain::New(dir.Path() + "/store");
  ASSERT_TRUE(k);
  struct stat st{};
  ASSERT_EQ(stat((dir.Path() + "/store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace corvane::keychain
