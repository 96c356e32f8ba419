/*
 * Tests of the keychain token store, run against the fake keychain each LoginTest installs and, in
 * the last test, against a file store. They check where splitting into chunk items begins, that a
 * shorter token leaves no stale chunks, how odd headers and failed writes come back as errors, and
 * that a header claiming more than kMaxChunks chunks is not followed.
 */
#include "pellib/login/keyring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pellib/login/testutil_test.h"

namespace corvane::login {
namespace {

using testing::LoginTest;
using testing::SignedToken;

constexpr char kAPI[] = "https://api.example";
// Equals ServiceName("corvane", kAPI): the client name, "@", then the API URL untouched.
const std::string kSvc = std::string("corvane@") + kAPI;

class KeyringTest : public LoginTest {};

TEST_F(KeyringTest, ChunksLongTokensBehindAHeader) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;  // empty: stored whole
  } cases[] = {{2500, {}}, {2501, {2500, 1}}, {5000, {2500, 2500}}, {7501, {2500, 2500, 2500, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case starts from an empty service, so the item counts below see only this write.
    keychain_->DeleteAll(kSvc);
    std::string token(c.size, 'a');
    // Cycling letters make a dropped or reordered chunk show up in the round trip, which a run of
    // one letter would hide.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = char('a' + i % 26);
    ASSERT_TRUE(TokenToKeyring("corvane", kAPI, "501", token));
    auto items = keychain_->Items();
    if (c.chunks.empty()) {
      EXPECT_EQ(items.size(), 1u);
      // The fake keychain keys its items as service, "|", account.
      EXPECT_EQ(items[kSvc + "|501"], token);
    } else {
      // The header holds the chunk count and a printf-style suffix; chunk k is stored under the
      // account plus "-chunk" and k.
      EXPECT_EQ(items[kSvc + "|501"], R"({"chunks":)" + std::to_string(c.chunks.size()) + R"(,"suffix":"-chunk%d"})");
      EXPECT_EQ(items.size(), c.chunks.size() + 1);
      for (std::size_t k = 0; k < c.chunks.size(); ++k) {
        EXPECT_EQ(items[kSvc + "|501-chunk" + std::to_string(k)].size(), c.chunks[k]);
      }
    }
    auto back = DataFromKeyring("corvane", kAPI, "501");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, token);
  }
}

TEST_F(KeyringTest, ShorterTokensLeaveNoOrphanChunksAndRemoveDeletesAll) {
  std::string long_token(7000, 'x');
  ASSERT_TRUE(TokenToKeyring("corvane", kAPI, "u", long_token));
  // 7000 bytes gives chunks of 2500, 2500 and 2000, plus the header: 4 items.
  ASSERT_EQ(keychain_->Items().size(), 4u);
  ASSERT_TRUE(TokenToKeyring("corvane", kAPI, "u", std::string(3000, 'y')));  // two chunks now
  // 3000 bytes needs two chunks plus the header, so chunk2 from the 7000-byte write must have been
  // deleted.
  EXPECT_EQ(keychain_->Items().size(), 3u);
  EXPECT_FALSE(keychain_->Items().count(kSvc + "|u-chunk2"));
  std::string short_token = SignedToken({"@org=acme"}, kAPI);
  // The test expects this token to be stored whole, so the header and both chunks must go.
  ASSERT_TRUE(TokenToKeyring("corvane", kAPI, "u", short_token));
  EXPECT_EQ(keychain_->Items().size(), 1u);
  auto t = TokenFromKeyring("corvane", kAPI, "u");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->raw, short_token);

  ASSERT_TRUE(TokenToKeyring("corvane", kAPI, "u", long_token));
  ASSERT_TRUE(RemoveTokenFromKeyring("corvane", kAPI, "u"));
  EXPECT_TRUE(keychain_->Items().empty());
  // A second removal finds nothing and reports an error that base::Is matches to
  // keychain::ErrNotFound.
  auto missing = RemoveTokenFromKeyring("corvane", kAPI, "u");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("not found"), std::string::npos);
  EXPECT_TRUE(base::Is(missing.error(), keychain::ErrNotFound()));
}

TEST_F(KeyringTest, OddValuesAndFailures) {
  // A header claiming zero chunks is returned as plain text, which then fails to parse as an
  // identity token.
  ASSERT_TRUE(keychain_->Set(kSvc, "z", R"({"chunks":0,"suffix":"-chunk%d"})"));
  EXPECT_EQ(DataFromKeyring("corvane", kAPI, "z").value_or(""), R"({"chunks":0,"suffix":"-chunk%d"})");
  auto parsed = TokenFromKeyring("corvane", kAPI, "z");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().Message().starts_with("unable to parse identity token: "));

  // The expected error shows this header is still followed although its member names differ in
  // case; only chunk0 exists.
  ASSERT_TRUE(keychain_->Set(kSvc, "h", R"({"CHUNKS":2,"Suffix":"-chunk%d"})"));
  ASSERT_TRUE(keychain_->Set(kSvc, "h-chunk0", "ab"));
  auto half = DataFromKeyring("corvane", kAPI, "h");
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Message(), "unable to get token chunk for h-chunk1: secret not found in keyring");

  auto none = DataFromKeyring("corvane", kAPI + std::string("/"), "h");  // a trailing slash is another service
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "unable to retrieve token from keyring: secret not found in keyring");

  keychain_->FailSetAfter(3);  // header, chunk 0, then chunk 1 fails
  auto st = TokenToKeyring("corvane", kAPI, "w", std::string(6000, 'q'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to store chunk 1 to key w-chunk1: keychain write failed");
  // The single write of a short token fails, and its error is worded apart from a chunk's.
  keychain_->FailSetAfter(1);
  auto one = TokenToKeyring("corvane", kAPI, "w", "short");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "unable to store token into keyring: keychain write failed");

  ASSERT_TRUE(RemoveAllFromKeyring("corvane", kAPI));
  EXPECT_TRUE(keychain_->Items().empty());
  auto empty = RemoveAllFromKeyring("", "");
  EXPECT_TRUE(empty);  // the service "@" is not empty
}

// A stored header may claim any number of chunks. One beyond what the largest accepted token
// needs is not taken as a header: writes and removals stay bounded.
TEST_F(KeyringTest, HugeChunkCountsAreNotFollowed) {
  // The first count is the largest int64_t; both are far above kMaxChunks, which is 420 (1048576
  // bytes over 2500-byte chunks, rounded up).
  for (const char* count : {"9223372036854775807", "1000000000"}) {
    std::string header = std::string(R"({"chunks":)") + count + R"(,"suffix":"-chunk%d"})";
    ASSERT_TRUE(keychain_->Set(kSvc, "huge", header));
    // Such a header is handed back as the stored data, not followed.
    EXPECT_EQ(DataFromKeyring("corvane", kAPI, "huge").value_or(""), header);
    // Overwriting succeeds without trying to delete the claimed chunks.
    ASSERT_TRUE(TokenToKeyring("corvane", kAPI, "huge", std::string(3000, 't')));  // over the old header
    EXPECT_EQ(DataFromKeyring("corvane", kAPI, "huge").value_or(""), std::string(3000, 't'));
    ASSERT_TRUE(keychain_->Set(kSvc, "huge", header));
    // Removal deletes the header item without walking the claimed chunks.
    ASSERT_TRUE(RemoveTokenFromKeyring("corvane", kAPI, "huge"));
    EXPECT_FALSE(keychain_->Get(kSvc, "huge"));
  }
  // The largest header that can be real still works.
  std::string largest(kMaxTokenSize, 'z');
  // 1048576 bytes needs exactly 420 chunks, which the bound still accepts; one byte more is
  // refused with an "exceeds" error.
  ASSERT_TRUE(TokenToKeyring("corvane", kAPI, "max", largest));
  EXPECT_EQ(DataFromKeyring("corvane", kAPI, "max").value_or(""), largest);
  auto too_big = TokenToKeyring("corvane", kAPI, "max", largest + "z");
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().Message().find("exceeds"), std::string::npos);
  ASSERT_TRUE(RemoveTokenFromKeyring("corvane", kAPI, "max"));
}

TEST_F(KeyringTest, FileStoreRoundTripsLongTokens) {
  // One directory per process ID, so concurrent runs of the test binary do not share a store.
  auto dir = std::filesystem::temp_directory_path() / ("login-keyring-" + std::to_string(getpid()));
  auto store = keychain::FileKeychain::New(dir.string());
  ASSERT_TRUE(store);
  SetKeychain(std::shared_ptr<keychain::Keychain>(std::move(*store)));
  // 400 group claims push the token past 10000 bytes, so it is stored as at least five chunk
  // items.
  std::string big = SignedToken(std::vector<std::string>(400, "@group=engineering-platform"), kAPI);
  ASSERT_GT(big.size(), 10000u);
  ASSERT_TRUE(TokenToKeyring("corvane", kAPI, "501", big));
  auto t = TokenFromKeyring("corvane", kAPI, "501");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->raw, big);
  ASSERT_TRUE(RemoveTokenFromKeyring("corvane", kAPI, "501"));
  std::size_t files = 0;
  // Only regular files are counted, so directories the store leaves behind do not fail the check.
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator(); ++it) {
    files += it->is_regular_file();
  }
  EXPECT_EQ(files, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::login
