/*
 * Tests the keychain contract on both the file store and the fake, then the file store's own
 * guarantees: names never escaping as paths, private modes, tightening of loose folders, digest
 * names for long input, and refusal of links and of folders owned by another user. Each file-store
 * test gets a fresh folder from TempDir and makes its store inside it.
 */
#include "platform/keychain/keychain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace corvane::keychain {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // The pid and a per-process counter keep each TempDir apart within one run and across runs
    // side by side; anything left under the same name from an earlier run is cleared first.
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
  // The sized constructor keeps the embedded NUL bytes where a plain string literal would end, so
  // the store is checked to treat values as bytes.
  std::string binary("\0\xff\n{\"chunks\":1}", 16);
  ASSERT_TRUE(k.Set("corvane@https://api", "501", binary));
  auto got = k.Get("corvane@https://api", "501");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, binary);
  // A second Set of the same item replaces the value.
  ASSERT_TRUE(k.Set("corvane@https://api", "501", "second"));
  EXPECT_EQ(k.Get("corvane@https://api", "501").value_or(""), "second");
  // A trailing slash makes another service.
  auto other = k.Get("corvane@https://api/", "501");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrNotFound()));
  EXPECT_NE(other.error().Message().find("not found"), std::string::npos);

  // Deleting an item that was never set fails with ErrNotFound rather than succeeding.
  auto del = k.Delete("corvane@https://api", "nobody");
  ASSERT_FALSE(del);
  EXPECT_TRUE(base::Is(del.error(), ErrNotFound()));

  ASSERT_TRUE(k.Set("corvane@https://api", "a", "1"));
  ASSERT_TRUE(k.Set("other", "a", "2"));
  // DeleteAll clears one service only; the same account under "other" survives.
  ASSERT_TRUE(k.DeleteAll("corvane@https://api"));
  EXPECT_FALSE(k.Get("corvane@https://api", "a"));
  EXPECT_FALSE(k.Get("corvane@https://api", "501"));
  EXPECT_EQ(k.Get("other", "a").value_or(""), "2");
  // A service with no items still succeeds, while an empty name is refused.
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
  // Armed with 2: the first Set only counts down, the second fails, and the third succeeds because
  // the countdown is spent.
  k.FailSetAfter(2);
  EXPECT_TRUE(k.Set("s", "a", "1"));
  EXPECT_FALSE(k.Set("s", "b", "1"));
  EXPECT_TRUE(k.Set("s", "c", "1"));
}

TEST(FileKeychain, NamesNeverBecomePathsAndFilesArePrivate) {
  TempDir dir;
  auto k = FileKeychain::New(dir.Path() + "/store");
  ASSERT_TRUE(k);
  // Each name serves as both service and account; "" encodes to "x" alone and ".." to "x2e2e", so
  // none can climb out of the store.
  for (std::string name : {"../../escape", "/etc/passwd", "..", ".", "", "a/b"}) {
    ASSERT_TRUE((*k)->Set(name, name, "v")) << name;
    EXPECT_EQ((*k)->Get(name, name).value_or(""), "v");
  }
  EXPECT_FALSE(fs::exists(dir.Path() + "/escape"));
  // Walks the store with lstat so a link is seen as itself, requiring the hex prefix and 0700
  // folders or 0600 files at every level.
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
  // The store folder itself is checked separately, since the walk starts inside it.
  ASSERT_EQ(stat((dir.Path() + "/store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileKeychain, TightensAnExistingFolder) {
  TempDir dir;
  fs::create_directories(dir.Path() + "/store");
  // The folder starts with every permission bit set; New must bring it down to 0700 rather than
  // fail.
  fs::permissions(dir.Path() + "/store", fs::perms::all);
  auto k = FileKeychain::New(dir.Path() + "/store");
  ASSERT_TRUE(k);
  struct stat st{};
  ASSERT_EQ(stat((dir.Path() + "/store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An API URL of a few hundred characters still names a service (and long accounts an item):
// such names map to a fixed-length digest, while short ones keep the form earlier stores wrote.
TEST(FileKeychain, LongNamesAreStoredUnderADigest) {
  TempDir dir;
  auto k = FileKeychain::New(dir.Path() + "/store");
  ASSERT_TRUE(k);
  // Services carry 24 extra characters, so even 119 gives 143 bytes and a digest; accounts cross
  // their limit between 119 (hex, 239 bytes) and 127 (digest).
  for (std::size_t n : {119u, 127u, 128u, 300u, 4000u}) {
    std::string service = "corvane@https://" + std::string(n, 'a') + ".example";
    std::string account = std::string(n, 'u');
    ASSERT_TRUE((*k)->Set(service, account, "v" + std::to_string(n))) << n;
    EXPECT_EQ((*k)->Get(service, account).value_or(""), "v" + std::to_string(n)) << n;
    // One character more is another item.
    EXPECT_FALSE((*k)->Get(service + "x", account)) << n;
    EXPECT_FALSE((*k)->Get(service, account + "x")) << n;
  }
  ASSERT_TRUE((*k)->Set("corvane@https://api", "501", "short"));
  // The expected folder name is built here the same way Encode builds its hex form.
  EXPECT_TRUE(fs::exists(dir.Path() + "/store/x" + [] {
    std::string hex;
    for (unsigned char c : std::string("corvane@https://api")) hex += fmt::format("{:02x}", c);
    return hex;
  }()));
  std::string long_service(4000, 's');
  // DeleteAll must reach the digest-named folder too: first with nothing stored, then after one
  // item.
  ASSERT_TRUE((*k)->DeleteAll(long_service));
  ASSERT_TRUE((*k)->Set(long_service, "a", "1"));
  ASSERT_TRUE((*k)->DeleteAll(long_service));
  EXPECT_FALSE((*k)->Get(long_service, "a"));
}

// A folder planted by another user, and a service folder that is a link, are never used: the
// planted value is not read and the link is not followed.
TEST(FileKeychain, RefusesForeignFoldersAndLinkedServiceFolders) {
  TempDir dir;
  std::string store = dir.Path() + "/store";
  auto k = FileKeychain::New(store);
  ASSERT_TRUE(k);
  ASSERT_TRUE((*k)->Set("svc", "acct", "mine"));
  std::string elsewhere = dir.Path() + "/elsewhere";
  fs::create_directories(elsewhere);
  // The service folder of "linked" is a link to a folder holding a value.
  std::string linked_name = "x" + fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", 'l', 'i', 'n', 'k', 'e', 'd');
  std::ofstream(elsewhere + "/x61636374") << "planted";  // "acct"
  fs::create_directory_symlink(elsewhere, store + "/" + linked_name);
  auto via_link = (*k)->Get("linked", "acct");
  ASSERT_FALSE(via_link);
  // The link is refused as not a folder, not reported as missing.
  EXPECT_FALSE(base::Is(via_link.error(), ErrNotFound()));
  EXPECT_FALSE((*k)->Set("linked", "acct", "v"));
  // The Set through the link left the target untouched: it still holds only the planted file.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator{}), 1);
  std::ifstream kept(elsewhere + "/x61636374");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "planted");

  // Handing files to another uid with lchown needs root, so the rest runs only as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  // A store folder made beforehand by another user, holding a value for us.
  std::string foreign = dir.Path() + "/foreign";
  auto fk = FileKeychain::New(foreign);
  ASSERT_TRUE(fk);
  ASSERT_TRUE((*fk)->Set("svc", "acct", "planted"));
  for (const auto& e : fs::recursive_directory_iterator(foreign)) {
    // lchown changes each entry itself without following links, leaving the whole store owned by
    // uid 65534.
    ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(lchown(foreign.c_str(), 65534, 65534), 0);
  auto again = FileKeychain::New(foreign);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("owned by uid 65534"), std::string::npos) << again.error().Message();
  // The keychain made before the change rechecks its root on this call and so refuses.
  auto read = (*fk)->Get("svc", "acct");
  ASSERT_FALSE(read) << "read a value from another user's folder";
  // A service folder of another user inside our own store.
  ASSERT_EQ(lchown(foreign.c_str(), geteuid(), getegid()), 0);
  // With the root ours again, the service folder inside is still foreign, and OpenDir's check
  // refuses it.
  auto inner = (*fk)->Get("svc", "acct");
  ASSERT_FALSE(inner);
  EXPECT_NE(inner.error().Message().find("owned by uid 65534"), std::string::npos) << inner.error().Message();
}

}  // namespace
}  // namespace corvane::keychain
