/*
 * Tests the helper document check against a table of payloads, and tests the helper upgrade
 * against a published release hub. They check the returned flag, the log lines, the target file's
 * contents and whether the helper's unit was started again.
 */
#include "internal/update/helper.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/update/testutil.h"
#include "ipctransport/testutil.h"

namespace corvane::update {
namespace {

using namespace testing;  // NOLINT
using Json = nlohmann::json;
using ipctransport::testing::LogCapture;

TEST(HelperDocument, OnlyAConfigurationThatNamesAVersionCounts) {
  struct Case {
    std::string payload;
    bool document;
  } cases[] = {
      {R"({"currentVersion":"v2.3.0","repo":"releases/corvane"})", true},
      {"", false},                                   // the daemon's legacy request
      {"2.4.1", false},                              // an upgrade question
      {R"({"repo":"releases/corvane"})", false},     // no version
      {R"({"currentVersion":""})", false},
      {R"({"currentVersion":7})", false},            // wrong type
      {"[1,2]", false},
      {R"({"currentVersion":"v2)", false},
  };
  // The payload is streamed into the failure message so that the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(IsHelperConfigurationDocument(c.payload), c.document) << c.payload;
}

class HelperUpgradeTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // The installed helper starts with the contents "corvaneh 2.3.0", so reading any other
    // contents later proves that an install happened.
    WriteFile(Target(), "corvaneh 2.3.0");
  }

  std::string Target() const { return s_.Path("bin/corvaneh"); }

  std::vector<Hub::Asset> Release(const std::string& v) {
    return FileRelease(kUpdateKindHelper, v, "corvaneh", Target(), keys_->Path("release.key"));
  }

  // Each source built through new_source is counted, which shows whether the updater looked a
  // release up at all.
  Options Opts() {
    Options o = HubOptions();
    o.new_source = [this](const std::string& url) -> base::Result<std::shared_ptr<selfupdate::Source>> {
      ++sources_;
      auto s = selfupdate::NewHttpSource(url);
      if (!s) return base::Fail(s.error());
      return std::shared_ptr<selfupdate::Source>(std::move(*s));
    };
    return o;
  }

  // Only the version and the train vary between calls. The numeric version is fixed and the
  // repository is the hub's.
  std::string Document(const std::string& version, const std::string& train) {
    return Json{{"currentVersion", version}, {"currentVersionNumeric", "2.3.0000"}, {"releaseTrain", train},
                {"repo", repo_}}
        .dump();
  }

  std::atomic<int> sources_{0};
};

TEST_F(HelperUpgradeTest, AHelperOfTheDaemonsVersionIsLeftAlone) {
  hub_->Publish(repo_, {{"v2.4.1", false, Release("2.4.1")}});
  LogCapture logs;
  // The document's version differs from the daemon tag only in letter case, which EqualFold treats
  // as a match.
  auto r = UpgradeHelper(base::Context::Background(), Document("V2.4.1", "Stable"), "v2.4.1", Opts());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(sources_, 0) << "no release is looked up";
  EXPECT_TRUE(logs.Has("Helper version matches. No need to update"));
  EXPECT_TRUE(logs.Has("herlper-version=V2.4.1"));
  EXPECT_EQ(ReadFile(Target()), "corvaneh 2.3.0");
}

TEST_F(HelperUpgradeTest, AnotherVersionIsUpdatedWithTheHelperManifestAndRestarted) {
  // An unknown train is Stable: the newer pre-release is passed over.
  hub_->Publish(repo_, {{"v2.5.0-rc.1", true, Release("2.5.0-rc.1")}, {"v2.4.1", false, Release("2.4.1")}});
  LogCapture logs;
  // The helper reports v2.3.0 against the daemon's v2.4.1, so the versions differ and an update
  // runs on the train the helper reported.
  auto r = UpgradeHelper(base::Context::Background(), Document("v2.3.0", "Weekly"), "v2.4.1", Opts());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ReadFile(Target()), "corvaneh 2.4.1");
  EXPECT_TRUE(Started(services::kHelperUnit)) << "the helper's unit is started again";
  EXPECT_TRUE(logs.Has("Successfully updated version"));
}

TEST_F(HelperUpgradeTest, FailuresAreLoggedAndChangeNothing) {
  LogCapture logs;
  // A document that does not decode fails before any release is looked up.
  auto bad = UpgradeHelper(base::Context::Background(), "{not json", "v2.4.1", Opts());
  EXPECT_FALSE(bad);
  EXPECT_TRUE(logs.Has("Unable to decode helper config"));

  // The repository has no helper release.
  hub_->Publish(repo_, {});
  // A decodable document with an empty repository: the update's failure is returned and logged,
  // the file keeps its old contents, and the unit is not started.
  auto none = UpgradeHelper(base::Context::Background(), Document("v2.3.0", "Stable"), "v2.4.1", Opts());
  ASSERT_FALSE(none);
  EXPECT_TRUE(logs.Has("Unable to update helper"));
  EXPECT_EQ(ReadFile(Target()), "corvaneh 2.3.0");
  EXPECT_FALSE(Started(services::kHelperUnit));
}

}  // namespace
}  // namespace corvane::update
