// The two loops and the report's transmission, on a fake clock against the test gateway.
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "api/backend/agent_config.h"
#include "internal/scanner/scanner.h"
#include "internal/scanner/testutil.h"
#include "pellib/vantry/vantry.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::scanner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testgateway::Response;

// Every request assertion filters on this path, where the scanner posts its reports.
constexpr std::string_view kPath = "/_pellory/agentdiscovery";

// Counts non-overlapping occurrences, resuming after each match.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// An empty machine but for the fixture processes: reports carry running processes only.
class LoopTest : public ::testing::Test {
 protected:
  // Each test gets a fresh gateway and a temporary profile root named by process id; removing the
  // directory first clears anything left by an earlier run with the same id.
  void SetUp() override {
    auto g = testgateway::Gateway::Start();
    ASSERT_TRUE(g) << g.error().Message();
    gw_ = std::move(*g);
    root_ = fs::temp_directory_path() / ("corvane-loops-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home/ann");
  }
  void TearDown() override { fs::remove_all(root_); }

  // An empty base_url means the gateway's own URL. The token function returns an empty string,
  // which RetriesTwiceWithPausesThenAtOnce checks as a bare "Bearer" header.
  std::unique_ptr<Scanner> NewScanner(std::string base_url = "") {
    Params p;
    p.base_url = base_url.empty() ? gw_->URL() : base_url;
    p.username = "ann";
    p.token = [] { return std::string(); };
    p.client = gw_->Client();
    p.hostname = "h";
    p.machine_id = "m";
    Options o;
    o.clock = &clock_;
    o.first_report_delay = 5s;
    o.ignore = &ignore_;
    o.processes = testing::FixtureProcesses();
    o.profiles.root = root_.string();
    return Scanner::New(std::move(p), std::move(o));
  }

  // One Process probe for Quillo under the alias "quillo"; the intervals are passed as text so
  // that tests can give unparsable ones.
  static Config ProcessProbes(std::string scan = "1h", std::string report = "12h") {
    Config c;
    c.agent = backend::NewAgentConfig();
    c.agent->ScanInterval = std::move(scan);
    c.agent->ScanReportInterval = std::move(report);
    backend::OSProbe p;
    p.Type = "Process";
    p.AssociatedAppName = "Quillo";
    p.Aliases = std::vector<std::string>{"quillo"};
    c.probes = {p};
    return c;
  }

  base::FakeClock clock_;
  // clock_ is declared above ignore_, so it is constructed first and entry lifetimes run on the
  // test's time.
  IgnoreList ignore_{clock_};
  fs::path root_;
  std::unique_ptr<testgateway::Gateway> gw_;
};

// 500, 500, 500, 200: pauses of 3 s after the first and second failures, none after the third.
TEST_F(LoopTest, RetriesTwiceWithPausesThenAtOnce) {
  testing::LogCapture logs;
  // The gateway answers with these responses in order, one per request.
  gw_->Script("POST", std::string(kPath), {Response::Status(500, "a"), Response::Status(500, "b"), Response::Status(500, "c"),
                                           Response::Status(200)});
  auto s = NewScanner();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  Config cfg = ProcessProbes();
  ASSERT_TRUE(s->Start(ctx, [&] { return std::make_pair(std::string("ann"), cfg); }, nullptr, false));

  // The lookup loop has run its pass and waits an hour; the report loop waits its first delay.
  ASSERT_TRUE(clock_.AwaitPending(2));
  EXPECT_TRUE(gw_->RequestsFor("POST", kPath).empty());
  // Five seconds is first_report_delay, so the first POST goes out now.
  clock_.Advance(5s);
  ASSERT_TRUE(clock_.AwaitPending(2));  // first failure, pausing
  EXPECT_EQ(gw_->RequestsFor("POST", kPath).size(), 1u);
  // One millisecond short of the 3-second pause, nothing new is sent.
  clock_.Advance(2999ms);
  EXPECT_EQ(gw_->RequestsFor("POST", kPath).size(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(clock_.AwaitPending(2));  // second failure, pausing
  EXPECT_EQ(gw_->RequestsFor("POST", kPath).size(), 2u);
  // This ends the second pause.
  clock_.Advance(3s);
  // Third failure and at once the fourth try, which succeeds; then the loop waits its interval.
  ASSERT_TRUE(clock_.AwaitPending(2));
  auto reqs = gw_->RequestsFor("POST", kPath);
  ASSERT_EQ(reqs.size(), 4u);
  auto body = nlohmann::json::parse(reqs[3].body);
  // The profile root holds no applications, so the report carries only the fixture's running
  // process.
  EXPECT_EQ(body["runningProcesses"], nlohmann::json::array({"quillo"}));
  EXPECT_FALSE(body.contains("installedApps"));
  // An empty token still sends the header (the blank after "Bearer" is trimmed as HTTP says).
  EXPECT_EQ(reqs[3].Header("Authorization"), "Bearer");
  std::string text = logs.Text();
  // All three failures are logged as retries, and none as a final failure, because the fourth try
  // succeeded.
  EXPECT_EQ(Count(text, "Retry attempt failed"), 3u);
  EXPECT_NE(text.find("attempt=3"), std::string::npos);
  EXPECT_EQ(Count(text, "Unable to send agent discovery to backend"), 0u);
  s->Stop();
}

TEST_F(LoopTest, ForbiddenIsNotRetriedAndTellsTheSession) {
  gw_->Script("POST", std::string(kPath), {Response::Status(403, "revoked")});
  // A trailing slash on the base URL still yields exactly one request on kPath.
  auto s = NewScanner(gw_->URL() + "/");
  auto ctx = base::Context::Background();
  // ScanPass and ReportOnce run one pass and one report directly, without the loops or the clock.
  s->ScanPass(ctx, "ann", ProcessProbes());
  std::vector<std::string> told;
  auto r = s->ReportOnce(ctx, "ann", [&](const base::Error& e) { told.push_back(e.Message()); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), pellib::vantry::ErrForbidden()));
  EXPECT_EQ(r.error().Message(), "forbidden: revoked");
  EXPECT_EQ(told, std::vector<std::string>{"forbidden: revoked"});
  // A single request shows that 403 was not retried.
  EXPECT_EQ(gw_->RequestsFor("POST", kPath).size(), 1u);
  EXPECT_TRUE(s->Snapshot().processes.contains("ann")) << "the findings stay for the next report";

  // 401 is classified separately, as unauthorized.
  gw_->Script("POST", std::string(kPath), {Response::Status(401, "expired")});
  r = s->ReportOnce(ctx, "ann", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), pellib::vantry::ErrUnauthorized()));
}

TEST_F(LoopTest, OnlyTwoHundredAndTwoHundredFourAreSuccess) {
  auto s = NewScanner();
  auto ctx = base::Context::Background();
  auto report = backend::NewAgentDiscovery();
  report.Username = "ann";
  gw_->Script("POST", std::string(kPath), {Response::Status(201, "made"), Response::Status(200)});
  // 201 fails even though it is a 2xx status; the error carries the response body.
  auto st = s->Send(ctx, report);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid status code. must be 200, got 201: made");
  EXPECT_TRUE(s->Send(ctx, report));
  EXPECT_TRUE(s->Send(ctx, report)) << "the gateway's own 204";

  // Nothing listens: a transport failure.
  auto dead = NewScanner("https://127.0.0.1:1");
  st = dead->Send(ctx, report);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("unable to send request: ", 0), 0u) << st.error().Message();
}

TEST_F(LoopTest, CancelledSendEndsQuietly) {
  gw_->Script("POST", std::string(kPath), {Response::Status(500), Response::Status(500)});
  auto s = NewScanner();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto report = backend::NewAgentDiscovery();
  base::Status st = base::Fail("not run");
  // The send runs on its own task so the test can cancel it while it waits out a retry pause.
  base::Task t = base::Task::Start([&] { st = s->SendAgentDiscovery(ctx, report); });
  ASSERT_TRUE(clock_.AwaitPending(1));  // pausing after the first failure
  cancel();
  t.Join();
  ASSERT_FALSE(st) << "a pause cut short returns the last error";
  EXPECT_NE(st.error().Message().find("unable to send the agent discovery to backend: "), std::string::npos);

  auto [done, cancel2] = base::WithCancel(base::Context::Background());
  cancel2();
  // The context is cancelled before the call, and the result still counts as success.
  EXPECT_TRUE(s->SendAgentDiscovery(done, report)) << "a request cut short by the session's end is no error";
}

TEST_F(LoopTest, EmptyUserRunsNothingAndRunOnceEndsWithTheContext) {
  std::atomic<int> calls{0};
  auto s = NewScanner();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status st = base::Ok();
  // Start is given true as its last argument, as in the other tests that expect it to return on
  // its own.
  base::Task t = base::Task::Start([&] {
    st = s->Start(ctx, [&] {
      ++calls;
      return std::make_pair(std::string(), ProcessProbes());
    }, nullptr, true);
  });
  // The lookup loop ended at once; the report loop waits for a user name.
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(5s);
  ASSERT_TRUE(clock_.AwaitPending(1));
  // The provider was asked once at start and again when the report's first delay ended, so at
  // least twice.
  EXPECT_GE(calls.load(), 2);
  cancel();
  t.Join();
  ASSERT_FALSE(st);
  // Start returns the cancellation error, and no report was ever posted because no user name
  // arrived.
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_TRUE(s->Snapshot().processes.empty());
  EXPECT_TRUE(gw_->RequestsFor("POST", kPath).empty());
}

TEST_F(LoopTest, RunOnceReturnsAfterOnePassAndOneReport) {
  auto s = NewScanner();
  base::Status st = base::Fail("not run");
  auto ctx = base::Context::Background();
  base::Task t = base::Task::Start([&] {
    // The session name is "Ann" while the profile directory is "home/ann", and one report is still
    // sent.
    st = s->Start(ctx, [&] { return std::make_pair(std::string("Ann"), ProcessProbes()); }, nullptr, true);
  });
  // Let the report wait for its first delay until the pass has filed its results.
  ASSERT_TRUE(clock_.AwaitPending(1));
  while (s->Snapshot().processes.empty()) std::this_thread::yield();
  clock_.Advance(5s);
  t.Join();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(gw_->RequestsFor("POST", kPath).size(), 1u);
}

TEST_F(LoopTest, UnparsableScanIntervalFallsBackToTheDefault) {
  std::atomic<int> calls{0};
  auto s = NewScanner();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  // Neither interval parses, so the scan falls back to 10 s and the report waits its first delay
  // of 5 s.
  Config cfg = ProcessProbes("soon", "later");
  ASSERT_TRUE(s->Start(ctx, [&] {
    ++calls;
    return std::make_pair(std::string("ann"), cfg);
  }, nullptr, false));
  ASSERT_TRUE(clock_.AwaitPending(2));
  clock_.Advance(4s);  // the scan waits 10 s, the report 5 s
  EXPECT_EQ(calls.load(), 1);
  clock_.Advance(999ms);
  EXPECT_EQ(calls.load(), 1);
  clock_.Advance(1ms);  // the report loop asks for the user now
  ASSERT_TRUE(clock_.AwaitPending(2));
  // The report loop has asked for the user, making two calls.
  EXPECT_EQ(calls.load(), 2);
  clock_.Advance(5s);  // ten seconds since the pass: the lookup loop asks for the next
  ASSERT_TRUE(clock_.AwaitPending(2));
  // The lookup loop's 10 s fallback has elapsed, making three calls.
  EXPECT_EQ(calls.load(), 3);
  s->Stop();
}

TEST(IntervalTest, FallbacksAndBounds) {
  struct Case {
    std::string text;
    base::Duration want;
  };
  const Case cases[] = {
      {"5m", 5min}, {"1h30m", 90min}, {"bogus", 10s}, {"", 10s}, {"0s", 10s}, {"-5m", 10s},
      {"2562047h", std::chrono::hours(24 * 365 * 10)},
  };
  // Unparsable, empty, zero and negative texts give the fallback passed in; "2562047h" is capped
  // at ten years of 365-day years.
  for (const auto& c : cases) EXPECT_EQ(ParseInterval(c.text, 10s), c.want) << c.text;
  EXPECT_EQ(ParseInterval("x", 40s), 40s);
}

// A session user domain\name finds what was filed under name.domain, and those entries stay.
TEST_F(LoopTest, DomainUserFindsTheProfileNameAndKeepsIt) {
  // The profile is filed under name.domain.
  fs::create_directories(root_ / "home/alice.corp/.quillo");
  testing::Spit(root_ / "home/alice.corp/.quillo/mcp.json", R"({"mcpServers": {"fs": {"command": "npx"}}})");
  Config cfg;
  backend::OSProbe p;
  p.Type = "MCP";
  p.AssociatedAppName = "Quillo";
  p.Paths = std::vector<std::string>{"~/.quillo/mcp.json"};
  cfg.probes = {p};
  auto s = NewScanner();
  auto ctx = base::Context::Background();
  // The pass runs as "corp\\alice" and the reports as "CORP\\Alice"; both reports succeed, and the
  // second still finds the same entries.
  s->ScanPass(ctx, "corp\\alice", cfg);
  for (int i = 0; i < 2; ++i) {
    auto r = s->ReportOnce(ctx, "CORP\\Alice", nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(*r);
  }
  auto reqs = gw_->RequestsFor("POST", kPath);
  ASSERT_EQ(reqs.size(), 2u);
  auto body = nlohmann::json::parse(reqs[1].body);
  // The body carries the name as the pass filed it.
  EXPECT_EQ(body["username"], "corp\\alice");
  EXPECT_EQ(body["installedApps"][0]["MCPServers"][0]["name"], "fs");
  EXPECT_FALSE(body["installedApps"][0].contains("pathInstall")) << "found only through an MCP server";
}

}  // namespace
}  // namespace corvane::scanner

namespace corvane::scanner {
namespace {

// A lister that fails in a way no caller expects.
class ThrowingLister final : public processes::Fake {
 public:
  // Throwing instead of returning an error tests the scanner's catch around a pass.
  base::Result<std::vector<int32_t>> Pids(const base::Context&) override { throw std::runtime_error("lister broke"); }
};

// The Params carry no user name or token; a throw inside the pass ends the lookup loop, is logged
// with its message, and makes Start return a fixed error text.
TEST_F(LoopTest, AFaultInAPassEndsTheLookupLoopWithAnError) {
  testing::LogCapture logs;
  Params p;
  p.base_url = gw_->URL();
  p.client = gw_->Client();
  Options o;
  o.clock = &clock_;
  o.first_report_delay = 5s;
  o.ignore = &ignore_;
  o.processes = std::make_shared<ThrowingLister>();
  o.profiles.root = root_.string();
  auto s = Scanner::New(std::move(p), std::move(o));
  base::Status st = base::Ok();
  base::Task t = base::Task::Start([&] {
    st = s->Start(base::Context::Background(), [&] { return std::make_pair(std::string("ann"), ProcessProbes()); },
                  nullptr, true);
  });
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(5s);  // the report loop finds nothing and ends
  t.Join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "scanner lookup hit a panic; please check logs");
  std::string text = logs.Text();
  EXPECT_NE(text.find("Scanner lookup panic"), std::string::npos);
  EXPECT_NE(text.find("lister broke"), std::string::npos);
}

}  // namespace
}  // namespace corvane::scanner
