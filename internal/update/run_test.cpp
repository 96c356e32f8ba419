/*
 * Tests a whole update run against a fake release hub: which release each train installs, runs
 * that install nothing, the attended confirmation over the helper channel and its ten-minute wait,
 * verification failures, download retries and the periodic loop. RunTest builds every Updater
 * through Make, which swaps in a CountingSource over the real HTTP source so tests can count
 * listings and downloads and make the first downloads fail. The counters live in the fixture and
 * add up across all updaters one test makes. AnsweringEndpoint stands in for the daemon and can
 * set the updater's WaitForInput notifier from inside the write. A FakeClock drives all timing:
 * tests wait for a pending timer and advance the clock to release it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/select.h"
#include "internal/update/testutil.h"
#include "internal/update/updater.h"
#include "ipctransport/testutil.h"

namespace corvane::update {
namespace {

using namespace testing;  // NOLINT
using Json = nlohmann::json;
using ipctransport::testing::LogCapture;

// Counts what a run asks of the hub, and fails the first downloads when told to.
class CountingSource final : public selfupdate::Source {
 public:
  // lists and downloads are references to counters the caller owns, so the counts outlive each
  // source the updater creates.
  CountingSource(std::shared_ptr<selfupdate::Source> real, std::atomic<int>& lists, std::atomic<int>& downloads)
      : lists(lists), downloads(downloads), real_(std::move(real)) {}
  base::Result<std::vector<std::shared_ptr<const selfupdate::SourceRelease>>> ListReleases(
      const base::Context& ctx, const selfupdate::Repository& repo) override {
    // Counts every listing before forwarding it, so a count of zero proves the run never reached
    // the hub.
    ++lists;
    return real_->ListReleases(ctx, repo);
  }
  base::Result<std::string> DownloadReleaseAsset(const base::Context& ctx, const selfupdate::Release* r,
                                                 int64_t id) override {
    // Counted before the failure check, so failed attempts show up in the download count too.
    ++downloads;
    // Each injected failure uses up one of fail_downloads; once it reaches zero, calls go to the
    // real source. With fail_downloads at 4, calls one to four fail and the fifth is forwarded.
    if (fail_downloads > 0) {
      --fail_downloads;
      return base::Fail("connection reset by peer");
    }
    return real_->DownloadReleaseAsset(ctx, r, id);
  }
  std::atomic<int>& lists;
  std::atomic<int>& downloads;
  // Downloads still to fail; Make copies fail_downloads_ into it whenever the updater asks for a
  // new source.
  std::atomic<int> fail_downloads{0};

 private:
  std::shared_ptr<selfupdate::Source> real_;
};

// The daemon's side of the helper channel: records the question and answers it at once.
class AnsweringEndpoint final : public ipc::Endpoint {
 public:
  bool Connected() const override { return connected; }
  // Records the message under mu before signalling asked, so a test woken by the signal already
  // finds it in Sent. The answer is set on the notifier inside the write itself; with no answer or
  // no notifier the updater is left waiting.
  base::Status WriteWithCtx(const base::Context&, ipc::MessageType type, std::string payload) override {
    {
      std::lock_guard lock(mu);
      sent.emplace_back(type, payload);
    }
    asked.Notify();
    if (answer && answers) answers->Set(*answer);
    return base::Ok();
  }
  // Returns a copy taken under the lock, so callers can index it while the run's thread may still
  // write.
  std::vector<std::pair<ipc::MessageType, std::string>> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  bool connected = true;
  std::optional<bool> answer;  // none: the user never answers
  // Must point at the WaitForInput of the updater under test, so tests set it after Make and
  // before Update.
  ipc::Notifier<bool>* answers = nullptr;
  // Signalled on every write, letting a test thread block until the question has gone out.
  base::Signal asked;

 private:
  std::mutex mu;
  std::vector<std::pair<ipc::MessageType, std::string>> sent;
};

class RunTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // Every test starts with the target holding "app 2.3.0", the content the tests treat as
    // installed version 2.3.0.
    WriteFile(Target(), "app 2.3.0");
  }

  std::string Target() const { return s_.Path("installed/app"); }

  // One release of version v whose manifest replaces the target with "app <v>".
  std::vector<Hub::Asset> Release(const std::string& v, const std::string& key = "release",
                                  std::string manifest_version = "", std::string sha = "",
                                  std::optional<int64_t> size_off_by = std::nullopt) {
    // The artifact is a tar.gz with one entry "app" whose data is "app <v>", so reading the target
    // after a run shows which release was installed.
    std::string artifact = MakeTarGz(Json::array({{{"name", "app"}, {"data", "app " + v}}}));
    // An empty manifest_version or sha means the tag's version and the artifact's real digest; a
    // non-empty one lets a case make the manifest disagree with the release.
    Json m = {{"version", manifest_version.empty() ? v : manifest_version},
              {"artifacts",
               {{{"id", "app"},
                 {"url", "https://elsewhere.invalid/app-" + v + ".tar.gz"},
                 {"sha256", sha.empty() ? HexOf(Sha256Raw(artifact)) : sha}}}},
              {"operations", {{{"type", "REPLACE_FILE"}, {"artifactID", "app"}, {"pathTo", Target()}}}}};
    // The size field is written only when size_off_by is given; with 1 the manifest claims one
    // byte more than the artifact holds.
    if (size_off_by) m["artifacts"][0]["size"] = static_cast<int64_t>(artifact.size()) + *size_off_by;
    // The key file named by key is passed along, so the key "other" gives a release whose bundle
    // comes from a key other than "release".
    return ReleaseAssets(m.dump(), keys_->Path(key + ".key"), {{"app-" + v + ".tar.gz", artifact}});
  }
  void PublishDefault() {
    // The true flag marks 2.5.0-beta.1 as a pre-release; 2.4.1 is the newest stable release and
    // 2.4.0 the one below it.
    hub_->Publish(repo_, {{"v2.5.0-beta.1", true, Release("2.5.0-beta.1")},
                          {"v2.4.1", false, Release("2.4.1")},
                          {"v2.4.0", false, Release("2.4.0")}});
  }

  // endpoint_ is read when Make runs, so a test that replaces or changes the endpoint does so
  // before calling Make; it stays empty until a test assigns one.
  std::unique_ptr<Updater> Make(std::string train, std::string current = "2.3.0", bool attended = false,
                                int64_t offset = 0, std::string train_version = "") {
    Options o = HubOptions();
    o.clock = &clock_;
    // A fixed jitter of 7 seconds makes the loop's waits exact: an hour after a failure becomes
    // 1h7s, and 24h becomes 24h7s.
    o.jitter = [] { return 7; };
    // Runs whenever the updater asks for a source; each call replaces source_ and reseeds its
    // failures from fail_downloads_, so that value must be set before the run starts.
    o.new_source = [this](const std::string& url) -> base::Result<std::shared_ptr<selfupdate::Source>> {
      auto s = selfupdate::NewHttpSource(url);
      if (!s) return base::Fail(s.error());
      source_ =
          std::make_shared<CountingSource>(std::shared_ptr<selfupdate::Source>(std::move(*s)), lists_, downloads_);
      source_->fail_downloads = fail_downloads_;
      return std::shared_ptr<selfupdate::Source>(source_);
    };
    ipc::HelperConfiguration cfg;
    cfg.release_train = std::move(train);
    cfg.release_train_offset = offset;
    cfg.release_train_version = std::move(train_version);
    cfg.attended_upgrades = attended;
    cfg.repo = repo_;
    cfg.current_uid = "0";
    cfg.current_username = "root";
    auto u = std::make_unique<Updater>(cfg, endpoint_, o);
    // The run compares releases against this version; "dev", "", "n/a" and unparsable strings take
    // the paths tested below.
    u->SetCurrentVersion(current, "");
    return u;
  }
  // What every run of the test asked of the hub so far.
  int Lists() const { return lists_; }
  int Downloads() const { return downloads_; }

  // Every timer the updater sets uses this clock, so nothing in these tests waits in real time.
  base::FakeClock clock_;
  std::shared_ptr<AnsweringEndpoint> endpoint_;
  std::shared_ptr<CountingSource> source_;
  int fail_downloads_ = 0;
  // Totals across every updater of one test; a test that needs a per-case count resets downloads_
  // itself.
  std::atomic<int> lists_{0};
  std::atomic<int> downloads_{0};
};

TEST_F(RunTest, TrainsPickTheirRelease) {
  PublishDefault();
  struct Case {
    std::string train;
    int64_t offset;
    std::string version;
    std::string installed;
  } cases[] = {
      {"Stable", 0, "", "2.4.1"},          {"", 0, "", "2.5.0-beta.1"},  // read like Unstable
      {"Unstable", 0, "", "2.5.0-beta.1"}, {"StableMinusN", 1, "", "2.4.0"}, {"SpecificVersion", 0, "2.4.0", "2.4.0"},
  };
  // Each case restores the target and builds a fresh updater. Stable takes 2.4.1, an empty train
  // acts like Unstable and takes the pre-release, StableMinusN with offset 1 steps one stable
  // release down to 2.4.0, and SpecificVersion takes the version named.
  for (const auto& c : cases) {
    LogCapture logs;
    WriteFile(Target(), "app 2.3.0");
    auto u = Make(c.train, "2.3.0", false, c.offset, c.version);
    auto r = u->Update(base::Context::Background(), kUpdateKindApp, false);
    ASSERT_TRUE(r) << c.train << ": " << r.error().Message();
    EXPECT_TRUE(*r) << c.train;
    EXPECT_EQ(ReadFile(Target()), "app " + c.installed) << c.train;
    // The ".old" copy made while replacing the file must be gone once the run finishes.
    EXPECT_FALSE(fs::exists(Target() + ".old")) << "backups are removed after the restart";
    EXPECT_EQ(u->CurrentVersion().first, c.installed);
    EXPECT_TRUE(logs.Has("Successfully updated version")) << c.train;
    EXPECT_TRUE(logs.Has("Daemon started successfully"));
  }
  // A Stable run from the default 2.3.0; both parts of CurrentVersion are checked afterwards.
  auto numeric = Make("Stable");
  ASSERT_TRUE(numeric->Update(base::Context::Background(), kUpdateKindApp, false));
  EXPECT_EQ(numeric->CurrentVersion(), (std::pair<std::string, std::string>{"2.4.1", "2.4.1500"}));
}

TEST_F(RunTest, RunsThatInstallNothing) {
  PublishDefault();
  LogCapture logs;
  // Unforced, Manual reports success without listing any release.
  auto manual = Make("Manual");
  auto r = manual->Update(base::Context::Background(), kUpdateKindApp, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Lists(), 0) << "no network access for Manual";

  // Even a forced run reports false for these current versions, and Lists stays 0 across all
  // three, so none reached the hub.
  for (const char* v : {"dev", "", "n/a"}) {
    auto dev = Make("Stable", v);
    auto d = dev->Update(base::Context::Background(), kUpdateKindApp, true);
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d) << v;
    EXPECT_EQ(Lists(), 0);
  }

  // Already on the newest stable release: the run returns false and downloads nothing.
  auto latest = Make("Stable", "2.4.1");
  auto l = latest->Update(base::Context::Background(), kUpdateKindApp, false);
  ASSERT_TRUE(l);
  EXPECT_FALSE(*l);
  EXPECT_TRUE(logs.Has("Current version is the latest"));
  EXPECT_EQ(Downloads(), 0);

  // A current version that cannot be parsed makes the run fail rather than return false.
  auto garbage = Make("Stable", "not-a-version");
  EXPECT_FALSE(garbage->Update(base::Context::Background(), kUpdateKindApp, false));

  // Forced, Manual takes the newest release, pre-releases too.
  auto forced = Make("Manual");
  auto f = forced->Update(base::Context::Background(), kUpdateKindApp, true);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(ReadFile(Target()), "app 2.5.0-beta.1");
}

TEST_F(RunTest, AttendedUpgradesAskTheUser) {
  PublishDefault();
  // endpoint_ is still empty here, so the confirmation cannot be sent; the error comes before any
  // download.
  auto nobody = Make("Stable", "2.3.0", true);
  auto r = nobody->Update(base::Context::Background(), kUpdateKindApp, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "client is not connected to send upgrade confirmation request");
  EXPECT_EQ(Downloads(), 0);

  endpoint_ = std::make_shared<AnsweringEndpoint>();
  endpoint_->connected = false;
  // A present but disconnected endpoint gives the same error.
  auto disconnected = Make("Stable", "2.3.0", true);
  EXPECT_EQ(disconnected->Update(base::Context::Background(), kUpdateKindApp, false).error().Message(),
            "client is not connected to send upgrade confirmation request");

  endpoint_->connected = true;
  endpoint_->answer = false;
  auto declined = Make("Stable", "2.3.0", true);
  endpoint_->answers = &declined->WaitForInput;
  // A declined answer counts as a handled run: true, nothing fetched, the target unchanged, and
  // exactly one confirmation message whose payload is the offered version "2.4.1".
  auto d = declined->Update(base::Context::Background(), kUpdateKindApp, false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(*d) << "a declined upgrade is handled";
  EXPECT_EQ(Downloads(), 0);
  EXPECT_EQ(ReadFile(Target()), "app 2.3.0");
  ASSERT_EQ(endpoint_->Sent().size(), 1u);
  EXPECT_EQ(endpoint_->Sent()[0], (std::pair<ipc::MessageType, std::string>{ipc::MsgUpgradeConfirmation, "2.4.1"}));

  endpoint_->answer = true;
  // A new updater is needed because the notifier to answer belongs to each updater; set true, the
  // run goes on to install 2.4.1.
  auto confirmed = Make("Stable", "2.3.0", true);
  endpoint_->answers = &confirmed->WaitForInput;
  auto c = confirmed->Update(base::Context::Background(), kUpdateKindApp, false);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(ReadFile(Target()), "app 2.4.1");
}

TEST_F(RunTest, AnUnansweredQuestionEndsAfterTenMinutesUnlessForced) {
  PublishDefault();
  endpoint_ = std::make_shared<AnsweringEndpoint>();
  auto u = Make("Stable", "2.3.0", true);
  base::Result<bool> r;
  // Update blocks on the question, so it runs on its own thread while this thread drives the
  // clock.
  std::thread t([&] { r = u->Update(base::Context::Background(), kUpdateKindApp, false); });
  base::Select(base::RecvCase(endpoint_->asked.C()));
  EXPECT_TRUE(u->IsWaitngForUserInput);
  // The single pending timer is the answer deadline: at 599 seconds the updater still waits, at
  // 600 the run ends with ErrDeadlineExceeded and clears the waiting flag.
  ASSERT_EQ(clock_.Pending(), 1u);
  clock_.Advance(std::chrono::seconds(599));
  EXPECT_TRUE(u->IsWaitngForUserInput);
  clock_.Advance(std::chrono::seconds(1));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_FALSE(u->IsWaitngForUserInput);

  // A forced run waits without a deadline, until the wait is cancelled.
  std::thread f([&] { r = u->Update(base::Context::Background(), kUpdateKindApp, true); });
  base::Select(base::RecvCase(endpoint_->asked.C()));
  EXPECT_EQ(clock_.Pending(), 0u) << "no deadline";
  u->CancelWait();
  f.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Message();
  EXPECT_EQ(Downloads(), 0);
}

TEST_F(RunTest, VerificationFailuresInstallNothing) {
  struct Case {
    const char* what;
    std::vector<Hub::Asset> assets;
    std::string error;
    int downloads;  // what the run fetched before it stopped
  } cases[] = {
      {"bundle of another key", Release("2.4.1", "other"),
       "unable to cosign validate 'manifest-app-linux.json': unable to verify manifest: ", 2},
      {"artifact digest differs", Release("2.4.1", "release", "", HexOf(Sha256Raw("something else"))),
       "unable to manifest validate 'app-2.4.1.tar.gz': unable to verify file 'app-2.4.1.tar.gz': expected ", 4},
      {"older manifest under a newer tag", Release("2.4.1", "release", "2.3.5"),
       "unable to verify manifest: manifest version '2.3.5' does not match release version '2.4.1'", 2},
      {"artifact size differs from the manifest's", Release("2.4.1", "release", "", "", 1),
       "unable to manifest validate 'app-2.4.1.tar.gz': size is ", 4},
  };
  // Each case republishes v2.4.1 and resets downloads_; errors are matched by prefix through
  // rfind(..., 0). Cases rejected on the manifest stop after two fetches, those rejected on the
  // artifact after four, and none changes the target or calls the service.
  for (const auto& c : cases) {
    hub_->Publish(repo_, {{"v2.4.1", false, c.assets}});
    downloads_ = 0;
    auto u = Make("Stable");
    auto r = u->Update(base::Context::Background(), kUpdateKindApp, false);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << c.what << ": " << r.error().Message();
    EXPECT_EQ(Downloads(), c.downloads) << c.what;
    EXPECT_EQ(ReadFile(Target()), "app 2.3.0") << c.what;
    EXPECT_TRUE(svc_->Calls().empty()) << c.what;
  }
  // A release without its bundle is not found at all.
  auto assets = Release("2.4.1");
  // Dropping the second asset leaves the release without its bundle, so the run fails while
  // detecting the latest version instead of while verifying.
  assets.erase(assets.begin() + 1);
  hub_->Publish(repo_, {{"v2.4.1", false, assets}});
  auto r = Make("Stable")->Update(base::Context::Background(), kUpdateKindApp, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unable to detect latest version for release train 'Stable': validation file not found: "
            "\"manifest-app-linux.json.sigstore\"");
}

TEST_F(RunTest, DownloadsAreRetried) {
  PublishDefault();
  // Every failed download is followed by a one-second timer; the test waits for each timer and
  // advances past it. With four failures the run still installs 2.4.1.
  fail_downloads_ = 4;
  auto u = Make("Stable");
  base::Result<bool> r;
  std::thread t([&] { r = u->Update(base::Context::Background(), kUpdateKindApp, false); });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(std::chrono::seconds(1));
  }
  t.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(Target()), "app 2.4.1");

  // With five failures the run gives up with the download error for the manifest asset.
  fail_downloads_ = 5;
  auto gives_up = Make("Stable");
  std::thread g([&] { r = gives_up->Update(base::Context::Background(), kUpdateKindApp, false); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(std::chrono::seconds(1));
  }
  g.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("unable to download manifest asset 'manifest-app-linux.json': unable to "
                                      "download release asset ID ",
                                      0),
            0u)
      << r.error().Message();
}

TEST_F(RunTest, LoopRunsAfterTheFirstConfigurationThenEveryIntervalPlusJitter) {
  LogCapture logs;
  auto u = Make("Stable");
  // "1d" cannot be parsed as an interval, and zero, negative and the most negative duration are
  // refused as not positive.
  auto bad = u->Start(base::Context::Background(), "1d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("unable to parse update interval '1d': ", 0), 0u);
  // No pause between runs would ask the release hub again and again without end.
  for (const char* none : {"0s", "-1h", "-2562047h47m16.854775808s"}) {
    auto refused = u->Start(base::Context::Background(), none);
    ASSERT_FALSE(refused) << none;
    EXPECT_EQ(refused.error().Message(), fmt::format("update interval '{}' is not positive", none));
  }

  // Nothing published: every run fails, and the next comes an hour (plus the jitter) later.
  hub_->Publish(repo_, {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Start returns at once, but the loop makes no run until WaitForInput is set, which serves as
  // the first configuration.
  ASSERT_TRUE(u->Start(ctx, "24h"));
  EXPECT_EQ(Lists(), 0) << "the loop waits for the first configuration";
  u->WaitForInput.Set(true);
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(Lists(), 1);
  EXPECT_TRUE(logs.Has("Unable to update. Setting interval to an hour for recheck"));
  // The failed run reschedules one hour plus the 7-second jitter: after 1h6s nothing has run,
  // after one more second the second listing happens.
  clock_.Advance(std::chrono::hours(1) + std::chrono::seconds(6));
  EXPECT_EQ(Lists(), 1);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(Lists(), 2);

  // A run the user started holds the claim: the loop skips its turn and keeps the interval.
  u->IsRunning = true;
  clock_.Advance(std::chrono::hours(1) + std::chrono::seconds(7));
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(Lists(), 2);
  EXPECT_TRUE(logs.Has("Skipping update interval as one is already running"));
  u->IsRunning = false;
  clock_.Advance(std::chrono::hours(24) + std::chrono::seconds(6));
  EXPECT_EQ(Lists(), 2) << "after a skipped turn the loop waits the full interval";
  EXPECT_EQ(clock_.Pending(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(Lists(), 3);
  cancel();
  // Cancelling and then destroying the updater stops the loop, which logs "Updater stopped".
  u = nullptr;
  EXPECT_TRUE(logs.Has("Updater stopped"));

  // The longest interval a duration can say runs once and then waits, without overflow.
  auto longest = Make("Manual");
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  // The largest duration is accepted; after one run, a year of clock time leaves its single timer
  // still pending.
  ASSERT_TRUE(longest->Start(ctx2, "2562047h47m16.854775807s"));
  longest->WaitForInput.Set(true);
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(clock_.Pending(), 1u);
  cancel2();
}

}  // namespace
}  // namespace corvane::update
