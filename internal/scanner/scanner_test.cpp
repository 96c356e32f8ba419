#include "internal/scanner/scanner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/scanner/testutil.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::scanner {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Tree;

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = testgateway::Gateway::Start();
    ASSERT_TRUE(g) << g.error().Message();
    gw_ = std::move(*g);
    gw_->RequireToken("tok-1");
  }

  std::unique_ptr<Scanner> NewScanner(const Tree& tree, IgnoreList& ignore) {
    Params p;
    p.base_url = gw_->URL() + "/";
    p.username = "ann";
    p.token = [] { return std::string("tok-1"); };
    p.client = gw_->Client();
    p.hostname = "host-7";
    p.machine_id = "machine-42";
    p.throttle = "0s";
    Options o;
    o.first_report_delay = 0s;
    o.ignore = &ignore;
    o.processes = testing::FixtureProcesses();
    o.profiles.root = tree.Root().string();
    o.which_path = tree.WhichPath();
    return Scanner::New(std::move(p), std::move(o));
  }

  std::unique_ptr<testgateway::Gateway> gw_;
};

// One pass over the fixture tree gives the report the gateway then receives.
TEST_F(PassTest, FixtureTreeGivesTheGoldenReport) {
  Tree tree("golden");
  IgnoreList ignore;
  testing::LogCapture logs;
  auto s = NewScanner(tree, ignore);
  auto ctx = base::Context::Background();
  s->ScanPass(ctx, "Ann", Config{std::nullopt, testing::Probes()});

  int auth_calls = 0;
  auto sent = s->ReportOnce(ctx, "ANN", [&](const base::Error&) { ++auth_calls; });
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_TRUE(*sent);
  EXPECT_EQ(auth_calls, 0);

  auto reqs = gw_->RequestsFor("POST", "/_pellory/agentdiscovery");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("X-Pellory-Discovery-User"), "ann@host-7");
  EXPECT_EQ(reqs[0].target, "/_pellory/agentdiscovery") << "one slash before the path";

  std::string got = testing::Replace(reqs[0].body, tree.Root().string(), "@ROOT@");
  auto golden_path = testing::SourceDir() / "golden/ann.json";
  if (std::getenv("CORVANE_UPDATE_GOLDEN")) testing::Spit(golden_path, json::parse(got).dump(2) + "\n");
  EXPECT_EQ(json::parse(got), json::parse(testing::Slurp(golden_path))) << json::parse(got).dump(2);

  // What the links planted in ann's home point at is never read for her.
  EXPECT_EQ(got.find("bobsecret"), std::string::npos);
  EXPECT_EQ(got.find("rootsecret"), std::string::npos);
  // The huge skill file is skipped with a line that says so; the FIFO did not block the pass.
  std::string text = logs.Text();
  EXPECT_NE(text.find("Skipping file larger than the read limit"), std::string::npos);
  EXPECT_NE(text.find("huge/SKILL.md"), std::string::npos);
  // A process's command line never reaches the log, only the matched name.
  EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_NE(text.find("Matched to a process to check cmd line"), std::string::npos);

  // Sent entries are forgotten; the other users' stay, unsent.
  auto left = s->Snapshot();
  EXPECT_FALSE(left.install_paths.contains("ann"));
  EXPECT_FALSE(left.processes.contains("ann"));
  ASSERT_TRUE(left.mcp_servers.contains("bob"));
  EXPECT_TRUE(left.mcp_servers["bob"]["quillo"].contains("bobsecret"));
  EXPECT_TRUE(left.mcp_servers["root"]["quillo"].contains("rootsecret"));
  EXPECT_TRUE(left.processes["root"].contains("ollama"));
  EXPECT_TRUE(left.processes["bob"].contains("quillo"));
  EXPECT_TRUE(left.install_paths["bob"]["cursor"].contains(tree.Root().string() + "/opt/cursor"));

  // Nothing left for ann: the next report has nothing to send.
  auto again = s->ReportOnce(ctx, "ann", nullptr);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(gw_->RequestsFor("POST", "/_pellory/agentdiscovery").size(), 1u);
}

}  // namespace
}  // namespace corvane::scanner

namespace corvane::scanner {
namespace {

// As root, each profile is read with its user's file-system identity: a link in ann's home to a
// file that only root may read yields nothing, while her own files are read.
TEST(IdentityTest, ProfilesAreReadAsTheirUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("corvane-identity-" + std::to_string(::getpid()));
  fs::path vault = fs::temp_directory_path() / ("corvane-vault-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::remove_all(vault);
  fs::path ann = root / "home/ann";
  testing::Spit(ann / ".quillo/mcp.json", R"({"mcpServers": {"own": {"command": "npx"}}})");
  testing::Spit(vault / "mcp.json", R"({"mcpServers": {"rootonly": {"command": "x"}}})");
  fs::permissions(vault, fs::perms::owner_all);
  fs::create_directories(ann / ".cursor");
  fs::create_symlink(vault / "mcp.json", ann / ".cursor/mcp.json");
  // ann is uid 4242 here; her files are hers.
  for (const auto& e : fs::recursive_directory_iterator(ann)) ::lchown(e.path().c_str(), 4242, 4242);
  ::lchown(ann.c_str(), 4242, 4242);

  auto probe = [](std::string app, std::string path) {
    backend::OSProbe p;
    p.Type = "MCP";
    p.AssociatedAppName = std::move(app);
    p.Paths = std::vector<std::string>{std::move(path)};
    return p;
  };
  Params params;
  Options o;
  IgnoreList ignore;
  o.ignore = &ignore;
  o.processes = std::make_shared<processes::Fake>();
  o.profiles.root = root.string();
  auto s = Scanner::New(std::move(params), std::move(o));
  s->ScanPass(base::Context::Background(), "ann",
              Config{std::nullopt, {probe("quillo", "~/.quillo/mcp.json"), probe("cursor", "~/.cursor/mcp.json")}});
  auto found = s->Snapshot();
  EXPECT_TRUE(found.mcp_servers["ann"]["quillo"].contains("own"));
  EXPECT_FALSE(found.mcp_servers["ann"].contains("cursor")) << "root's file was read for ann";
  fs::remove_all(root);
  fs::remove_all(vault);
}

}  // namespace
}  // namespace corvane::scanner
