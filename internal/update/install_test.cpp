/*
 * Drives Updater's install steps against a scratch folder, fake services, a fake clock and
 * recording watchdogs. The tests check the files left behind, the change list, revert and backup
 * cleanup, link and scope handling, service command order, and the restart polling. Log lines and
 * the watchdogs' start and stop events show the order in which things happened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "internal/update/testutil.h"
#include "internal/update/updater.h"
#include "ipctransport/testutil.h"

namespace corvane::update {
namespace {

using namespace testing;  // NOLINT
using Json = nlohmann::json;
using ipctransport::testing::LogCapture;

// Watchdogs that only record when they start and stop.
class Watchdogs {
 public:
  // Each start gets the next id and its own cancellable context. The returned cancel function
  // records "stop <id>" before cancelling, so that context's Done becomes true, which is what
  // StopWatchdog and ReplaceWatchdog wait for.
  Watchdog Start(const base::Context&) {
    auto [done, finish] = base::WithCancel(base::Context::Background());
    int id;
    {
      std::lock_guard lock(mu_);
      id = ++started_;
      events_.push_back("start " + std::to_string(id));
    }
    return {done, [this, id, finish] {
              {
                std::lock_guard lock(mu_);
                events_.push_back("stop " + std::to_string(id));
              }
              finish();
            }};
  }
  std::vector<std::string> Events() {
    // Returns a copy taken under the lock, so callers compare a snapshot.
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  int started_ = 0;
  std::vector<std::string> events_;
};

class InstallTest : public ::testing::Test {
 protected:
  // The uid and username give agent steps a valid user. The start_watchdog hook makes every
  // watchdog the updater starts a recorded one. The fake clock makes sleeps wait until the test
  // advances it.
  void SetUp() override {
    svc_ = std::make_shared<services::Fake>();
    Options o;
    o.services = svc_;
    o.clock = &clock_;
    o.owner = TestOwner();
    o.start_watchdog = [this](const base::Context& ctx) { return dogs_.Start(ctx); };
    ipc::HelperConfiguration cfg;
    cfg.current_uid = "65534";
    cfg.current_username = "nobody";
    u_ = std::make_unique<Updater>(cfg, nullptr, o);
  }
  static UpdaterOperation Op(std::string_view type, std::string artifact, std::string from, std::string to) {
    UpdaterOperation o;
    o.type = std::string(type);
    o.artifactID = std::move(artifact);
    o.pathFrom = std::move(from);
    o.pathTo = std::move(to);
    return o;
  }
  static UpdaterArtifact Artifact(std::string id, std::string url, std::string bytes) {
    UpdaterArtifact a;
    a.id = std::move(id);
    a.url = std::move(url);
    a.Bytes = std::move(bytes);
    return a;
  }
  // Indexes of the first line holding each text, in the order logged.
  static std::vector<std::size_t> Order(LogCapture& logs, const std::vector<std::string>& texts) {
    auto lines = logs.Lines();
    std::vector<std::size_t> at;
    for (const auto& t : texts) {
      std::size_t i = 0;
      while (i < lines.size() && lines[i].find(t) == std::string::npos) ++i;
      // A text that is not found gets lines.size(), which lies after every found index, so two
      // missing texts fail the increasing check.
      at.push_back(i);
    }
    return at;
  }

  Scratch s_;
  base::FakeClock clock_;
  std::shared_ptr<services::Fake> svc_;
  Watchdogs dogs_;
  std::unique_ptr<Updater> u_;
};

// Trace: the first step replaces bin/tool from the artifact, the second stops watchdog 1, and the
// third fails because etc/conf exists. The failure comes before the third step records anything,
// so two changes remain. Revert then replaces the watchdog first, and after that restores bin/tool
// from its backup.
TEST_F(InstallTest, FailedThirdStepIsRevertedWatchdogFirst) {
  LogCapture logs;
  u_->SetWatchdog(dogs_.Start(base::Context::Background()));
  WriteFile(s_.Path("bin/tool"), "old tool");
  WriteFile(s_.Path("etc/conf"), "existing");
  Artifacts artifacts{{"tool", Artifact("tool", "https://hub/tool-2.4.0.tar.gz",
                                        MakeTarGz(Json::array({{{"name", "tool"}, {"data", "new tool"}}})))}};
  std::vector<UpdaterOperation> ops{Op(op::kReplaceFile, "tool", "", s_.Path("bin//./tool")),
                                    Op(op::kStopWatchdog, "", "", ""),
                                    Op(op::kAddFile, "tool", "", s_.Path("etc/conf"))};
  auto [changes, st] = u_->ExecuteOperations(base::Context::Background(), ops, artifacts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to add '" + s_.Path("etc/conf") + "' as it already exists");
  EXPECT_EQ(ops[0].pathTo, s_.Path("bin/tool")) << "paths are cleaned in the operations";
  ASSERT_EQ(changes.size(), 2u) << "the failed add leaves no entry";
  EXPECT_EQ(ReadFile(s_.Path("bin/tool")), "new tool");
  EXPECT_EQ(ReadFile(s_.Path("bin/tool.old")), "old tool");

  u_->Revert(base::Context::Background(), changes);
  EXPECT_EQ(ReadFile(s_.Path("bin/tool")), "old tool");
  EXPECT_FALSE(fs::exists(s_.Path("bin/tool.old")));
  // A failed add leaves the existing file untouched, and revert has no entry for it.
  EXPECT_EQ(ReadFile(s_.Path("etc/conf")), "existing");
  auto at = Order(logs, {"Watchdog Stopped", "Attempting to revert changes...", "Successfully restarted watchdog",
                         "Successfully removed", "Successfully renamed", "Revert Finished"});
  for (std::size_t i = 0; i + 1 < at.size(); ++i) EXPECT_LT(at[i], at[i + 1]) << i;
  EXPECT_EQ(dogs_.Events(), (std::vector<std::string>{"start 1", "stop 1", "start 2"}));
}

// The folder replace moves staged/app onto app. The add then fails because no artifact has the ID
// "missing". Revert moves app back to staged/app and renames app.old back to app.
TEST_F(InstallTest, LocalFolderReplaceIsMovedBackOnRevert) {
  WriteFile(s_.Path("staged/app/bin"), "new");
  WriteFile(s_.Path("app/bin"), "old");
  std::vector<UpdaterOperation> ops{Op(op::kReplaceFolder, "", s_.Path("staged/app"), s_.Path("app")),
                                    Op(op::kAddFolder, "missing", "", s_.Path("other"))};
  auto [changes, st] = u_->ExecuteOperations(base::Context::Background(), ops, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no artifact matching operation artifact ID 'missing'");
  EXPECT_EQ(ReadFile(s_.Path("app/bin")), "new");
  EXPECT_FALSE(fs::exists(s_.Path("staged/app")));
  u_->Revert(base::Context::Background(), changes);
  EXPECT_EQ(ReadFile(s_.Path("app/bin")), "old");
  EXPECT_EQ(ReadFile(s_.Path("staged/app/bin")), "new") << "the moved folder is not deleted but moved back";

  // A local file replace copies, with the replaced file's mode.
  WriteFile(s_.Path("staged/conf"), "new conf");
  WriteFile(s_.Path("conf"), "old conf");
  ::chmod(s_.Path("conf").c_str(), 0640);
  // The first copy replaces an existing file with mode 0640; the second targets folders that do
  // not exist yet.
  std::vector<UpdaterOperation> copy{Op(op::kReplaceFile, "", s_.Path("staged/conf"), s_.Path("conf")),
                                     Op(op::kReplaceFile, "", s_.Path("staged/conf"), s_.Path("new/dir/conf"))};
  auto [copied, ok] = u_->ExecuteOperations(base::Context::Background(), copy, {});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(s_.Path("conf")), "new conf");
  EXPECT_EQ(ReadFile(s_.Path("new/dir/conf")), "new conf") << "missing folders are made";
  struct stat st2 {};
  ASSERT_EQ(::stat(s_.Path("conf").c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mode & 0777, 0640u);
  u_->CleanupBackups(copy);
  EXPECT_FALSE(fs::exists(s_.Path("conf.old")));
  EXPECT_TRUE(fs::exists(s_.Path("staged/conf")));
}

// A replaced folder outside the product's folders gets a backup that the install itself made:
// the cleanup removes it, so the next release that replaces the same folder succeeds.
TEST_F(InstallTest, BackupsTheInstallMadeAreRemovedWhereverTheyLie) {
  const std::string outside =
      (fs::temp_directory_path() / ("update-outside-backup-" + std::to_string(::getpid()))).string();
  // Confirms that the folder really fails the scope check, so its app.old can only go through the
  // made set.
  ASSERT_TRUE(CheckPathWithinScope(outside + "/app.old").error().Message().find("outside") != std::string::npos);
  WriteFile(outside + "/app/bin", "1");
  WriteFile(outside + "/other.old/x", "not ours");
  // Two rounds, so the second replace of the same folder shows that the first round left no
  // app.old behind.
  for (const char* v : {"2", "3"}) {
    ASSERT_FALSE(fs::exists(outside + "/app.old")) << v;
    Artifacts artifacts{{"app", Artifact("app", "https://hub/app-1.tar.gz",
                                          MakeTarGz(Json::array({{{"name", "app/bin"}, {"data", v}}})))}};
    // The remove step's pathTo does not exist, so it is skipped. Its pathFrom still makes
    // CleanupBackups consider other.old, which was not made and is out of scope, so it is kept.
    std::vector<UpdaterOperation> ops{Op(op::kReplaceFolder, "app", "", outside + "/app"),
                                      Op(op::kRemoveFile, "", outside + "/other", s_.Path("none"))};
    auto [changes, st] = u_->ExecuteOperations(base::Context::Background(), ops, artifacts);
    ASSERT_TRUE(st) << v << ": " << st.error().Message();
    u_->CleanupBackups(ops, changes);
    EXPECT_EQ(ReadFile(outside + "/app/bin"), v);
    EXPECT_FALSE(fs::exists(outside + "/app.old")) << v;
    EXPECT_TRUE(fs::exists(outside + "/other.old/x")) << "a backup the install did not make stays";
  }
  fs::remove_all(outside);
}

// Steps into a folder reached through a link work on the real folder when the link is one
// that only root (here: the owner) could have made; a link in a folder anyone may write to is
// refused and nothing is written through it.
TEST_F(InstallTest, LinksAmongTheFoldersAreFollowedOnlyWhenTrusted) {
  fs::create_directories(s_.Path("usr/bin"));
  fs::create_directory_symlink("usr/bin", s_.Path("bin"));
  Artifacts artifacts{{"tool", Artifact("tool", "https://hub/tool-1.tar.gz",
                                        MakeTarGz(Json::array({{{"name", "tool"}, {"data", "new tool"}}})))}};
  std::vector<UpdaterOperation> ops{Op(op::kAddFile, "tool", "", s_.Path("bin/corvane-tool")),
                                    Op(op::kReplaceFile, "tool", "", s_.Path("bin/corvane-tool"))};
  auto [changes, st] = u_->ExecuteOperations(base::Context::Background(), ops, artifacts);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(s_.Path("usr/bin/corvane-tool")), "new tool");
  EXPECT_EQ(ops[0].pathTo, s_.Path("usr/bin/corvane-tool")) << "the step works on the real folder";
  u_->CleanupBackups(ops, changes);
  EXPECT_FALSE(fs::exists(s_.Path("usr/bin/corvane-tool.old")));

  // The same link in a folder that everyone may write to, and one in a sticky folder.
  fs::create_directories(s_.Path("open"));
  fs::create_directories(s_.Path("sticky"));
  fs::create_directory_symlink("../usr/bin", s_.Path("open/bin"));
  fs::create_directory_symlink("../usr/bin", s_.Path("sticky/bin"));
  ::chmod(s_.Path("open").c_str(), 0777);
  ::chmod(s_.Path("sticky").c_str(), 01777);
  std::vector<UpdaterOperation> refused{Op(op::kAddFile, "tool", "", s_.Path("open/bin/corvane-other"))};
  auto [none, bad] = u_->ExecuteOperations(base::Context::Background(), refused, artifacts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("unable to resolve path '" + s_.Path("open/bin/corvane-other") +
                                            "': refusing to follow link '" + s_.Path("open/bin") + "'",
                                        0),
            0u)
      << bad.error().Message();
  // The failure comes while resolving paths, before any change is recorded.
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(fs::exists(s_.Path("usr/bin/corvane-other")));
  std::vector<UpdaterOperation> sticky{Op(op::kAddFile, "tool", "", s_.Path("sticky/bin/corvane-other"))};
  auto [added, ok] = u_->ExecuteOperations(base::Context::Background(), sticky, artifacts);
  EXPECT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(fs::exists(s_.Path("usr/bin/corvane-other")));
  ::chmod(s_.Path("open").c_str(), 0755);
}

// Each case runs one operation alone, and every case leaves the change list empty. The cases cover
// a successful step, a skipped step and a step that fails before recording anything.
TEST_F(InstallTest, StepErrors) {
  LogCapture logs;
  // Outside the scratch folder, whose name holds the product's word: only the capitals count.
  const std::string outside = (fs::temp_directory_path() / ("update-outside-" + std::to_string(::getpid()))).string();
  const std::string caps = outside + "-CORVANE-CAPS";
  WriteFile(outside + "/keep", "x");
  WriteFile(caps + "/x", "x");
  std::string gz = MakeTarGz(Json::array({{{"name", "x"}, {"data", "x"}}}));
  struct Case {
    UpdaterOperation op;
    Artifacts artifacts;
    std::string error;  // empty: succeeds
  } cases[] = {
      {Op(op::kRemoveFile, "", "", s_.Path("missing")), {}, ""},
      {Op(op::kRemoveFolder, "", "", outside), {}, "path '" + outside + "' is outside of product's scope"},
      {Op(op::kRemoveFolder, "", "", caps), {}, ""},
      {Op(op::kAddFile, "a", "", s_.Path("a")),
       {{"a", Artifact("a", "https://hub/a-1.tgz", gz)}},
       "unsupported extensions encountered for 'https://hub/a-1.tgz'"},
      {Op(op::kAddFile, "a", "", s_.Path("a")),
       {{"a", Artifact("a", "https://hub/a-1.TAR.GZ", gz)}},
       "unsupported extensions encountered for 'https://hub/a-1.TAR.GZ'"},
      {Op(op::kAddFile, "a", "", s_.Path("a")),
       {{"a", Artifact("a", "https://hub/a-1.tar.gz", "plain text")}},
       "unable to create gzip reader for 'a': "},
      {Op(op::kReplaceFile, "a", "", s_.Path("absent")),
       {{"a", Artifact("a", "https://hub/a-1.tar.gz", gz)}},
       "unable to get stat for path '" + s_.Path("absent") + "': "},
      {Op("SOMETHING_ELSE", "a", "", ""), {{"a", Artifact("a", "https://hub/a-1.tar.gz", gz)}}, ""},
      {Op(op::kReplaceFile, "", s_.Path("nothing"), s_.Path("x")),
       {},
       "unable to get stat for path from '" + s_.Path("nothing") + "': "},
      {Op(op::kStopWatchdog, "", "", ""), {}, ""},
  };
  for (auto& c : cases) {
    std::vector<UpdaterOperation> ops{c.op};
    auto [changes, st] = u_->ExecuteOperations(base::Context::Background(), ops, c.artifacts);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.op.type << " " << c.op.pathTo << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.op.type << " " << c.op.pathTo;
      // rfind at position 0 is a prefix test: the message must start with the expected text.
      EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << st.error().Message();
    }
    EXPECT_TRUE(changes.empty());
  }
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_FALSE(fs::exists(caps));
  EXPECT_TRUE(logs.Has("No path to remove. Skipping"));
  EXPECT_TRUE(logs.Has("Watchdog not set. Skipping step"));
  fs::remove_all(outside);
}

// Without a watchdog, the failed daemon start is an error. With one set, watchdog 1 is stopped,
// watchdog 2 is started, and the step succeeds.
TEST_F(InstallTest, FailedDaemonStartReplacesTheWatchdogAfterStoppingIt) {
  svc_->SetAnswer("start", services::Output{"", "failed", base::MakeError("exit status 1")});
  std::vector<UpdaterOperation> ops{Op(op::kStartDaemon, "", "", "/etc/systemd/system/corvaned.service")};
  auto [c1, without] = u_->ExecuteOperations(base::Context::Background(), ops, {});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(),
            "unable to start service '/etc/systemd/system/corvaned.service': unable to bootstrap daemon "
            "'/etc/systemd/system/corvaned.service' (stdout: ) (stderr: failed): exit status 1");

  u_->SetWatchdog(dogs_.Start(base::Context::Background()));
  auto [c2, with] = u_->ExecuteOperations(base::Context::Background(), ops, {});
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(dogs_.Events(), (std::vector<std::string>{"start 1", "stop 1", "start 2"}));
}

TEST_F(InstallTest, ServiceCommands) {
  std::vector<UpdaterOperation> ops{Op(op::kStopDaemon, "", "", "/etc/systemd/system/corvaned.service"),
                                    Op(op::kStopAgent, "", "", "/etc/systemd/user/corvane.service"),
                                    Op(op::kStartAgent, "", "", "/etc/systemd/user/corvane.service"),
                                    Op(op::kStartDaemon, "", "", "/etc/systemd/system/corvaned.service")};
  auto [changes, st] = u_->ExecuteOperations(base::Context::Background(), ops, {});
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> verbs;
  for (const auto& c : svc_->Calls()) {
    // A uid of zero and an empty argument list leave nothing after the verb, hence "daemon-reload
    // " with its trailing space.
    verbs.push_back(c.verb + " " + (c.args.empty() ? "" : c.args.back()) + (c.uid ? " " + std::to_string(c.uid) : ""));
  }
  // Daemon commands carry no uid. Agent commands run as 65534. For each start, reload comes before
  // start and enable.
  EXPECT_EQ(verbs, (std::vector<std::string>{"stop corvaned.service", "user-stop corvane.service 65534",
                                             "user-daemon-reload nobody 65534", "user-start corvane.service 65534",
                                             "user-enable corvane.service 65534", "daemon-reload ",
                                             "start corvaned.service", "enable corvaned.service"}));

  // A user id that is not all digits stops the step before anything runs.
  ipc::HelperConfiguration cfg = u_->HelperConfiguration();
  cfg.current_uid = "1000; rm -rf /";
  u_->SetHelperConfiguration(cfg);
  std::size_t before = svc_->Calls().size();
  std::vector<UpdaterOperation> agent{Op(op::kStopAgent, "", "", "/etc/systemd/user/corvane.service")};
  auto [c2, bad] = u_->ExecuteOperations(base::Context::Background(), agent, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid current user id '1000; rm -rf /'"), std::string::npos);
  EXPECT_EQ(svc_->Calls().size(), before);
}

TEST_F(InstallTest, RestartPollsTheUnitOfTheKind) {
  // Not running at the first check: started at once.
  svc_->QueueAnswer("show", services::Output{"ActiveState=inactive\n", "", std::nullopt});
  // The helper kind polls and starts corvaneh.service. A first answer of inactive ends the polling
  // after one check.
  ASSERT_TRUE(u_->UpdateConfigAndRestart(base::Context::Background(), kUpdateKindHelper));
  auto calls = svc_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].verb, "show");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"corvaneh.service", "ActiveState"}));
  EXPECT_EQ(calls[1].verb, "start");
  EXPECT_EQ(calls[1].args[0], "corvaneh.service");

  // Running at every check: five checks a second apart and no start.
  svc_->SetAnswer("show", services::Output{"ActiveState=active\n", "", std::nullopt});
  base::Status st;
  // Runs on its own thread, because each check's sleep blocks until the fake clock moves. The loop
  // below waits for each pending sleep and then advances the clock one second.
  std::thread t([&] { st = u_->UpdateConfigAndRestart(base::Context::Background(), kUpdateKindApp); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(std::chrono::seconds(1));
  }
  t.join();
  ASSERT_TRUE(st) << st.error().Message();
  calls = svc_->Calls();
  // Two earlier calls plus five show calls. No start is made, because the unit was active at every
  // check.
  ASSERT_EQ(calls.size(), 7u);
  for (std::size_t i = 2; i < 7; ++i) EXPECT_EQ(calls[i].args[0], "corvaned.service");

  // A failing show ends the restart at once, with the show's output in the error.
  svc_->SetAnswer("show", services::Output{"", "no bus", base::MakeError("exit status 1")});
  auto failed = u_->UpdateConfigAndRestart(base::Context::Background(), kUpdateKindApp);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "unable to print daemon 'corvaned.service' info (stdout: ) (stderr: no bus): exit status 1");
}

}  // namespace
}  // namespace corvane::update
