/*
 * Exercises the client against a local test gateway that requires the token "tok" and records
 * every request. A FakeClock in the options makes pauses wait. Driven runs the call on another
 * thread and advances the clock by 3 s whenever a sleeper is pending, or lets a callback hold or
 * cancel at a chosen pause. Logging is redirected at debug level into a CaptureSink so tests can
 * count log lines; TearDown restores the previous logger and the info level. The last sections run
 * the concrete agentconfig and records overloads on the same fixture.
 */
#include "internal/vantry/client.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/logging/log.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::vantry {
namespace {

using namespace std::chrono_literals;
using testgateway::Gateway;
using testgateway::Response;

// A small record with defaults, so tests can tell a key the gateway sent from one left at its
// default.
struct Config {
  std::string ping_interval = "6h";
  std::string log_level = "Info";
};

// Decodes over the defaults, the way the agent configuration is read.
base::Result<Config> DecodeConfig(std::string_view body) {
  // Starts from a default Config, so absent keys keep "6h" and "Info". Keys here are matched
  // exactly, with contains.
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return base::Fail("not an object");
    Config c;
    if (j.contains("pingInterval")) c.ping_interval = j["pingInterval"].get<std::string>();
    if (j.contains("logLevel")) c.log_level = j["logLevel"].get<std::string>();
    return c;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// An element without "name" makes at() throw, so the whole decode fails rather than skipping it.
base::Result<std::vector<std::string>> DecodeProbes(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    std::vector<std::string> names;
    for (const auto& p : j) names.push_back(p.at("name").get<std::string>());
    return names;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// Lines arrive from the thread Driven starts while the test thread reads, hence the mutex.
struct CaptureSink : logging::Sink {
  void WriteLine(std::string_view l) override {
    std::lock_guard lock(mu);
    text += l;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  int Count(std::string_view needle) {
    std::string t = Text();
    int n = 0;
    // The search restarts one character past each match, so overlapping occurrences are counted
    // too.
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  std::mutex mu;
  std::string text;
};

class ClientTest : public ::testing::Test {
 protected:
  // ASSERT inside SetUp ends the test early if the gateway cannot start.
  void SetUp() override {
    auto g = Gateway::Start();
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    gw_ = std::move(*g);
    gw_->RequireToken("tok");
    // The client comes from the gateway itself, so requests reach this local instance.
    client_ = std::make_unique<base::HttpClient>(gw_->Client());
    opts_.clock = &clock_;
    saved_ = logging::Default();
    logging::SetDefault(logging::Logger(std::make_shared<logging::Handler>(log_, logging::Handler::Options{false, {}})));
    // Debug level is needed because tests count the "DBG" lines of every failed try.
    logging::StoreLevel(logging::Level::kDebug);
  }
  void TearDown() override {
    logging::SetDefault(saved_);
    logging::StoreLevel(logging::Level::kInfo);
  }
  // Runs f on another thread, moving the fake clock past each pause it waits in.
  template <class F>
  auto Driven(F f, std::function<bool(int)> on_pause = {}) {
    // The call runs on its own thread, because on the fake clock a pause never ends until this
    // thread advances it.
    auto fut = std::async(std::launch::async, f);
    int pauses = 0;
    while (fut.wait_for(1ms) != std::future_status::ready) {
      // Pending counts sleepers waiting on the clock. If on_pause returns false, the clock is not
      // moved on that poll, and a sleeper still pending at the next poll counts as a further
      // pause.
      if (clock_.Pending() > 0) {
        ++pauses;
        if (on_pause && !on_pause(pauses)) continue;
        // 3 s matches the default pause, so each advance releases one sleep.
        clock_.Advance(3s);
      }
    }
    return fut.get();
  }
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<base::HttpClient> client_;
  base::FakeClock clock_;
  RetryOptions opts_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  // Holds the logger that was active before SetUp, so TearDown can restore it.
  logging::Logger saved_{nullptr};
};

TEST_F(ClientTest, GetConfigDecodesOverDefaultsWithTheThreeHeaders) {
  // Only logLevel is sent, so ping_interval must keep its default.
  gw_->SetDocument(testgateway::kDocAgentConfig, R"({"logLevel":"Debug"})");
  // The trailing slash checks that the path is joined with a single '/'.
  auto r = GetConfig<Config>(base::Context::Background(), "alice@host", gw_->URL() + "/", "tok", *client_, DecodeConfig, opts_);
  ASSERT_TRUE(r.ok()) << r.errors[0].Message();
  EXPECT_EQ(r.value->ping_interval, "6h");
  EXPECT_EQ(r.value->log_level, "Debug");
  auto reqs = gw_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/_pellory/agentconfig");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("X-Pellory-Discovery-User"), "alice@host");

  // The document now replaces pingInterval, and the URL has no trailing slash.
  gw_->SetDocument(testgateway::kDocAgentConfig, R"({"pingInterval":"1h"})");
  r = GetConfig<Config>(base::Context::Background(), "u", gw_->URL(), "tok", *client_, DecodeConfig, opts_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->ping_interval, "1h");
}

TEST_F(ClientTest, GetOSProbes) {
  // The names come back in array order.
  gw_->SetDocument(testgateway::kDocOSProbes, R"([{"name":"cursor"},{"name":"ollama"}])");
  auto r = GetOSProbes<std::vector<std::string>>(base::Context::Background(), "u", gw_->URL(), "tok", *client_,
                                                 DecodeProbes, opts_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, (std::vector<std::string>{"cursor", "ollama"}));
}

TEST_F(ClientTest, RejectedTokenEndsTheFetchAtOnce) {
  // A 500, a pause, then a 401: two requests, and the 500's error is dropped.
  gw_->Script("GET", "/_pellory/agentconfig", {Response::Status(500, "busy"), Response::Status(401, "token expired")});
  auto r = Driven([&] {
    return GetConfig<Config>(base::Context::Background(), "u", gw_->URL(), "tok", *client_, DecodeConfig, opts_);
  });
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(r.errors[0].Message(), "unauthorized: token expired");
  EXPECT_TRUE(base::Is(r.errors[0], ErrUnauthorized()));
  EXPECT_EQ(gw_->Requests().size(), 2u);

  gw_->ClearRequests();
  gw_->Script("GET", "/_pellory/osprobes", {Response::Status(403, "no")});
  auto p = GetOSProbes<std::vector<std::string>>(base::Context::Background(), "u", gw_->URL(), "tok", *client_,
                                                 DecodeProbes, opts_);
  ASSERT_EQ(p.errors.size(), 1u);
  // Wrapping keeps the forbidden error recognisable through base::Is.
  EXPECT_TRUE(base::Is(base::Wrap(p.errors[0], "unable to get probes"), ErrForbidden()));
}

// An 8 MB error page must not become an 8 MB error text and log line: it is quoted, cut.
TEST_F(ClientTest, LargeErrorAnswersAreQuotedCapped) {
  // The leading escape sequence checks that control bytes are replaced ('?' in the expected text).
  // The 1 MiB body checks the length cap.
  std::string page = "<html>\x1b[2J" + std::string(1 << 20, 'x');
  gw_->Script("GET", "/_pellory/agentconfig",
              {Response::Status(500, page), Response::Status(403, page), Response::Status(401, page)});
  auto r = Driven([&] {
    return GetConfig<Config>(base::Context::Background(), "u", gw_->URL(), "tok", *client_, DecodeConfig, opts_);
  });
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(base::Is(r.errors[0], ErrForbidden()));
  EXPECT_LT(r.errors[0].Message().size(), 8192u);
  EXPECT_NE(r.errors[0].Message().find("<html>?[2J"), std::string::npos);
  EXPECT_LT(log_->Text().size(), 64u * 1024) << "the error page went into the log";

  gw_->Script("GET", "/_pellory/platform.info", {Response::Status(502, page), Response::Status(502, page),
                                                 Response::Status(502, page), Response::Status(502, page)});
  // 502 is not a rejection, so all four tries fail and give four bounded errors.
  auto info = Driven([&] { return GetInfo(base::Context::Background(), gw_->URL(), "ns", "", *client_, opts_); });
  ASSERT_EQ(info.errors.size(), 4u);
  EXPECT_LT(info.errors[0].Message().size(), 8192u);
  gw_->Script("POST", "/_pellory/agentping", {Response::Status(500, page), Response::Status(500, page),
                                               Response::Status(500, page), Response::Status(500, page)});
  // The send rule keeps only the last error, which must be bounded as well.
  auto st = Driven([&] {
    return SendPing(base::Context::Background(), "alice", gw_->URL(), "tok", *client_, R"({"status":"Alive"})", opts_);
  });
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().Message().size(), 8192u);
  // The log is checked after all three calls together: every debug and warning line stayed small.
  EXPECT_LT(log_->Text().size(), 64u * 1024) << "the error page went into the log";
}

TEST_F(ClientTest, FourFailuresGiveFourErrorsAfterTwelveSecondsOfPauses) {
  gw_->Script("GET", "/_pellory/agentconfig",
              {Response::Status(500, "e1"), Response::Status(502, "e2"), Response::Json("{bad"), Response::Status(503, "e4")});
  auto start = clock_.Now();
  auto r = Driven([&] {
    return GetConfig<Config>(base::Context::Background(), "u", gw_->URL(), "tok", *client_, DecodeConfig, opts_);
  });
  ASSERT_EQ(r.errors.size(), 4u);
  EXPECT_EQ(r.errors[0].Message(), "invalid status code. must be 200, got 500: e1");
  EXPECT_EQ(r.errors[1].Message(), "invalid status code. must be 200, got 502: e2");
  EXPECT_EQ(r.errors[2].Message().rfind("unable to decode config: ", 0), 0u);
  EXPECT_EQ(r.errors[3].Message(), "invalid status code. must be 200, got 503: e4");
  // Four pauses of 3 s, the last one after the final failure.
  EXPECT_GE(clock_.Now() - start, 12s);
  EXPECT_EQ(log_->Count("WRN Unable to communicate with backend. Retrying"), 1);
  EXPECT_EQ(log_->Count("DBG Unable to contact backend api url="), 4);
}

TEST_F(ClientTest, EndedContextSendsNothing) {
  // The context is canceled before the call, so the first try is never made.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = GetConfig<Config>(ctx, "u", gw_->URL(), "tok", *client_, DecodeConfig, opts_);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(base::Is(r.errors[0], base::ErrCanceled()));
  EXPECT_TRUE(gw_->Requests().empty());
}

TEST_F(ClientTest, ContextEndingDuringSecondPause) {
  // The third scripted 500 is never requested.
  gw_->Script("GET", "/_pellory/agentconfig", {Response::Status(500), Response::Status(500), Response::Status(500)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = Driven(
      [&] { return GetConfig<Config>(ctx, "u", gw_->URL(), "tok", *client_, DecodeConfig, opts_); },
      [&](int pause) {
        if (pause == 2) cancel();
        return pause != 2;
      });
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_TRUE(base::Is(r.errors[2], base::ErrCanceled()));
  EXPECT_EQ(gw_->Requests().size(), 2u);
}

TEST_F(ClientTest, SuccessOnThirdTryLogsRestoredOnce) {
  // After the two scripted 500s, the gateway serves its default document.
  gw_->Script("GET", "/_pellory/agentconfig", {Response::Status(500), Response::Status(500)});
  auto r = Driven([&] {
    return GetConfig<Config>(base::Context::Background(), "u", gw_->URL(), "tok", *client_, DecodeConfig, opts_);
  });
  ASSERT_TRUE(r.ok());
  // 6 s is the two pauses on the fake clock; the request time adds nothing.
  EXPECT_EQ(log_->Count("INF Communication with VANTRY restored outage=6s"), 1) << log_->Text();
}

TEST_F(ClientTest, EveryTryIsBoundedByTheRequestLimit) {
  // The response delay is in real time, hence the wall-clock bound below.
  Response slow = Response::Json("{}");
  slow.delay = 5s;
  gw_->Script("GET", "/_pellory/agentconfig", {slow});
  // One try, so no pause is needed and the error is that of the single request.
  opts_.tries = 1;
  opts_.request_limit = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = Driven([&] {
    return GetConfig<Config>(base::Context::Background(), "u", gw_->URL(), "tok", *client_, DecodeConfig, opts_);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ASSERT_EQ(r.errors.size(), 1u);
  // The timeout surfaces as a send failure that still wraps the deadline error.
  EXPECT_EQ(r.errors[0].Message().rfind("unable to send request: ", 0), 0u) << r.errors[0].Message();
  EXPECT_TRUE(base::Is(r.errors[0], base::ErrDeadlineExceeded())) << r.errors[0].Message();

  // The caller's context bounds a try as well.
  gw_->Script("GET", "/_pellory/agentconfig", {slow});
  opts_.request_limit = 15s;
  // This time the 15 s request limit is not the bound; the caller's 200 ms deadline ends the try.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  r = Driven([&] { return GetConfig<Config>(ctx, "u", gw_->URL(), "tok", *client_, DecodeConfig, opts_); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.errors[0], base::ErrDeadlineExceeded())) << r.errors[0].Message();
  cancel();
}

TEST_F(ClientTest, GetInfoQueryAndRetries) {
  // "/orgs/acme" is escaped twice into "%252Forgs%252Facme", and the space in "corp pac" becomes
  // "%2B".
  auto r = GetInfo(base::Context::Background(), gw_->URL() + "/", "/orgs/acme", "corp pac", *client_, opts_);
  ASSERT_TRUE(r.ok()) << r.errors[0].Message();
  // The default platform document supplies this api value.
  EXPECT_EQ(r.value->api, "https://api.test");
  auto reqs = gw_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/_pellory/platform.info?namespace=%252Forgs%252Facme&pacname=corp%2Bpac");
  // An empty Authorization header confirms that GetInfo sends no credentials.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");

  EXPECT_EQ(PlatformInfoURL("https://g", "ns", ""), "https://g/_pellory/platform.info?namespace=ns");

  gw_->ClearRequests();
  gw_->SetDocument(testgateway::kDocPlatformInfo, R"({"api":"https://x","HOSTS":["*.openai.com"],"extra":1})");
  // A 403 on platform information is not a rejection: it is retried, and the second try gets the
  // document.
  gw_->Script("GET", "/_pellory/platform.info", {Response::Status(403, "denied")});
  r = Driven([&] { return GetInfo(base::Context::Background(), gw_->URL(), "ns", "", *client_, opts_); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->api, "https://x");
  EXPECT_EQ(r.value->hosts, (std::vector<std::string>{"*.openai.com"}));
  EXPECT_EQ(gw_->Requests().size(), 2u);
  EXPECT_EQ(log_->Count("WRN Unable to communicate with VANTRY. Retrying"), 1);
  // The error names the URL up to the path, without the query.
  EXPECT_NE(log_->Text().find("invalid status code from " + gw_->URL() + "/_pellory/platform.info. must be 200, got 403: denied"),
            std::string::npos);
}

TEST_F(ClientTest, PingFollowsTheSendRule) {
  // Two failures and then the gateway's default 204 give three pings with one warning and one
  // restored line.
  gw_->Script("POST", "/_pellory/agentping", {Response::Status(500, "a"), Response::Status(500, "b")});
  auto st = Driven([&] {
    return SendPing(base::Context::Background(), "alice", gw_->URL(), "tok", *client_, R"({"status":"Alive"})", opts_);
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto pings = gw_->RequestsFor("POST", "/_pellory/agentping");
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[2].body, R"({"status":"Alive"})");
  EXPECT_EQ(pings[2].Header("X-Pellory-Discovery-User"), "alice");
  EXPECT_EQ(log_->Count("WRN Unable to communicate with vantry for ping. Retrying"), 1);
  EXPECT_EQ(log_->Count("INF Communication with vantry restored outage=6s"), 1);

  gw_->Script("POST", "/_pellory/agentping", {Response::Status(500, "1"), Response::Status(500, "2"),
                                              Response::Status(500, "3"), Response::Status(500, "4")});
  st = Driven([&] { return SendPing(base::Context::Background(), "u", gw_->URL(), "tok", *client_, "{}", opts_); });
  ASSERT_FALSE(st.has_value());
  // Only the fourth, last error survives.
  EXPECT_EQ(st.error().Message(), "invalid status code. must be 204, got 500: 4");

  // A wrong token is rejected on the first try, so no pause happens and Driven is not needed.
  st = SendPing(base::Context::Background(), "u", gw_->URL(), "wrong", *client_, "{}", opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unauthorized: invalid token");
  EXPECT_TRUE(base::Is(st.error(), ErrUnauthorized()));

  // The ping path is appended to the URL as given.
  gw_->ClearRequests();
  // One try, so the single request's target can be checked without pauses.
  opts_.tries = 1;
  (void)Driven([&] { return SendPing(base::Context::Background(), "u", gw_->URL() + "/", "tok", *client_, "{}", opts_); });
  ASSERT_EQ(gw_->Requests().size(), 1u);
  // The ping path is appended without trimming, which gives a double slash.
  EXPECT_EQ(gw_->Requests()[0].target, "//_pellory/agentping");
}

TEST_F(ClientTest, UploadLogBundle) {
  char tmpl[] = "/tmp/bundleXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string file = dir + "/corvane-logs.zip";
  std::ofstream(file) << "zipbytes";
  // The test encoder puts the raw file text into "data", so the body can be checked as plain
  // strings.
  EncodeLogBundleFunc encode = [](const LogBundleInput& in) -> base::Result<std::string> {
    return nlohmann::json{{"name", in.name}, {"hostname", in.hostname}, {"type", "Agent"}, {"data", in.data}}.dump();
  };
  auto st = UploadLogBundle(base::Context::Background(), "alice", file, "host1", *client_, gw_->URL(), "tok", encode, opts_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto ups = gw_->RequestsFor("POST", "/_pellory/logbundle");
  ASSERT_EQ(ups.size(), 1u);
  auto body = nlohmann::json::parse(ups[0].body);
  EXPECT_EQ(body["name"], "corvane-logs.zip");
  EXPECT_EQ(body["hostname"], "host1");
  EXPECT_EQ(body["data"], "zipbytes");

  // A 403 stops the upload at once, and its body does not appear in the error.
  gw_->Script("POST", "/_pellory/logbundle", {Response::Status(403, "body not shown")});
  st = UploadLogBundle(base::Context::Background(), "alice", file, "host1", *client_, gw_->URL(), "tok", encode, opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "forbidden");
  EXPECT_TRUE(base::Is(st.error(), ErrForbidden()));

  gw_->ClearRequests();
  // The file is read before any request, so a missing file sends nothing.
  st = UploadLogBundle(base::Context::Background(), "alice", dir + "/missing.zip", "h", *client_, gw_->URL(), "tok", encode, opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("unable to open file '" + dir + "/missing.zip': ", 0), 0u);
  EXPECT_TRUE(gw_->Requests().empty());

  // An encoder failure is wrapped and returned before any request.
  auto failing = [](const LogBundleInput&) -> base::Result<std::string> { return base::Fail("too big"); };
  st = UploadLogBundle(base::Context::Background(), "alice", file, "h", *client_, gw_->URL(), "tok", failing, opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to encode log bundle: too big");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::vantry

#include "internal/vantry/agentconfig.h"

namespace corvane::vantry {
namespace {

TEST_F(ClientTest, AgentConfigRecordKeepsDefaultsForAbsentKeys) {
  // "LOGLEVEL" still sets LogLevel, so the backend record's decoder ignores letter case, and
  // PingInterval keeps its default.
  gw_->SetDocument(testgateway::kDocAgentConfig, R"({"LOGLEVEL":"Debug"})");
  auto r = GetConfig(base::Context::Background(), "u", gw_->URL(), "tok", *client_, opts_);
  ASSERT_TRUE(r.ok()) << r.errors[0].Message();
  EXPECT_EQ(r.value->PingInterval, "6h");
  EXPECT_EQ(static_cast<const std::string&>(r.value->LogLevel), "Debug");
  gw_->SetDocument(testgateway::kDocAgentConfig, R"({"pingInterval":"1h"})");
  r = GetConfig(base::Context::Background(), "u", gw_->URL(), "tok", *client_, opts_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->PingInterval, "1h");

  // A null document is no configuration: a decoding failure, retried like any other.
  gw_->Script("GET", "/_pellory/agentconfig", {Response::Json("null")});
  r = Driven([&] { return GetConfig(base::Context::Background(), "u", gw_->URL(), "tok", *client_, opts_); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(gw_->RequestsFor("GET", "/_pellory/agentconfig").size(), 4u);
}

}  // namespace
}  // namespace corvane::vantry

#include "internal/vantry/records.h"

namespace corvane::vantry {
namespace {

TEST_F(ClientTest, ProbeRecordsAndLogBundleRecord) {
  // The null element is skipped, so three entries give two probes.
  gw_->SetDocument(testgateway::kDocOSProbes, R"([{"name":"cursor"},null,{"name":"ollama"}])");
  auto r = GetOSProbes(base::Context::Background(), "u", gw_->URL(), "tok", *client_, opts_);
  ASSERT_TRUE(r.ok()) << r.errors[0].Message();
  ASSERT_EQ(r.value->size(), 2u);
  EXPECT_EQ((*r.value)[0]->Name, "cursor");
  EXPECT_EQ((*r.value)[1]->Name, "ollama");
  // An object where an array is expected fails to decode.
  EXPECT_FALSE(DecodeOSProbes(R"({"name":"x"})").has_value());
  // A probe starts empty: one sent without "type" has none (the scanner skips it), not the
  // constructor's "App".
  auto untyped = DecodeOSProbes(R"([{"name":"cursor"},{"name":"x","type":"App"}])");
  ASSERT_TRUE(untyped.has_value());
  EXPECT_EQ((*untyped)[0]->Type, "");
  EXPECT_FALSE((*untyped)[0]->Propagate);
  EXPECT_EQ((*untyped)[1]->Type, "App");

  char tmpl[] = "/tmp/bundleXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string file = dir + "/corvane-logs.zip";
  // Binary bytes, including a 0xff, check that the default encoder keeps raw file bytes intact.
  std::ofstream(file, std::ios::binary) << std::string("PK\x03\x04\xff", 5);
  // The overload without an encoder builds the record itself, with type "Agent".
  auto st = UploadLogBundle(base::Context::Background(), "alice", file, "host1", *client_, gw_->URL(), "tok", opts_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto ups = gw_->RequestsFor("POST", "/_pellory/logbundle");
  ASSERT_EQ(ups.size(), 1u);
  auto body = nlohmann::json::parse(ups[0].body);
  EXPECT_EQ(body["name"], "corvane-logs.zip");
  EXPECT_EQ(body["hostname"], "host1");
  EXPECT_EQ(body["type"], "Agent");
  EXPECT_EQ(body["data"], "UEsDBP8=");  // standard base64 with padding
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::vantry
