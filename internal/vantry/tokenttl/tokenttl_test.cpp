/*
 * Tests the token-lifetime query against an in-process fake gateway and a fake clock. The fixture
 * starts a gateway for each test, points opts at the FakeClock and captures the log. Query runs
 * GetTokenTTL on another thread and moves the fake clock whenever a retry pause is waiting, so
 * retry tests take no real time. Script gives a route its answers in order, one per request, and
 * the tests read back the requests the gateway saw.
 */
#include "internal/vantry/tokenttl/tokenttl.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/timetext.h"
#include "internal/logging/logtest/logtest.h"
#include "pellib/vantry/vantry.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::tokenttl {
namespace {

using namespace std::chrono_literals;
using testgateway::Gateway;
using testgateway::Response;

class TokenTTLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A gateway that fails to start aborts SetUp with its error.
    auto g = Gateway::Start();
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    gw_ = std::move(*g);
    client_ = std::make_unique<base::HttpClient>(gw_->Client());
    opts_.clock = &clock_;
    log_ = std::make_unique<logtest::CapturedLog>();
  }
  void TearDown() override {
    log_.reset();
  }
  // Runs the query on another thread and moves the fake clock over each pause it waits in;
  // on_pause(n) may do something first (and return false to leave the pause alone).
  TTL Query(std::string url, const base::Context& ctx = base::Context::Background(),
            std::function<bool(int)> on_pause = {}) {
    // The lambda captures url and ctx by reference. That holds because Query does not return
    // before fut.get().
    auto fut = std::async(std::launch::async, [&] { return GetTokenTTL(ctx, url, "tok", *client_, opts_); });
    int pauses = 0;
    // Each 1 ms poll that finds a pending timer counts as a pause. A pause that on_pause leaves
    // alone is counted again at the next poll.
    while (fut.wait_for(1ms) != std::future_status::ready) {
      if (clock_.Pending() > 0) {
        ++pauses;
        if (on_pause && !on_pause(pauses)) continue;
        clock_.Advance(3s);
      }
    }
    return fut.get();
  }
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<base::HttpClient> client_;
  base::FakeClock clock_;
  vantry::RetryOptions opts_;
  std::unique_ptr<logtest::CapturedLog> log_;
};

TEST_F(TokenTTLTest, RequestURLAndHeaderForEachGatewaySpelling) {
  // Both targets answer 204, so each URL spelling succeeds and carries no time.
  gw_->Handle("GET", "/_pellory/tokenttl", [](const testgateway::Request&) { return Response::Status(204); });
  gw_->Handle("GET", "//_pellory/tokenttl", [](const testgateway::Request&) { return Response::Status(204); });
  struct Case {
    std::string suffix;
    std::string target;
  } cases[] = {{"", "/_pellory/tokenttl"}, {"/", "/_pellory/tokenttl"}, {"//", "//_pellory/tokenttl"}};
  for (const auto& c : cases) {
    gw_->ClearRequests();
    TTL r = Query(gw_->URL() + c.suffix);
    EXPECT_TRUE(r.ok()) << c.suffix;
    EXPECT_FALSE(r.ttl.has_value());
    auto reqs = gw_->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.suffix;
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  }
}

TEST_F(TokenTTLTest, RevocationTimeIsReturnedAndOneInThePastBecomesOneMinuteAhead) {
  // The extra 500 ms checks that fractions of a second survive the format and parse round trip.
  const auto ahead = clock_.Now() + 1h + 500ms;
  // The first Query gets the future time and the second gets one an hour in the past.
  gw_->Script("GET", "/_pellory/tokenttl",
              {Response::Json(R"({"TTL":")" + base::FormatRFC3339(ahead) + R"("})"),
               Response::Json(R"({"TTL":")" + base::FormatRFC3339(clock_.Now() - 1h) + R"("})")});
  TTL r = Query(gw_->URL());
  ASSERT_TRUE(r.ok()) << r.errors[0].Message();
  ASSERT_TRUE(r.ttl.has_value());
  EXPECT_EQ(*r.ttl, ahead);

  r = Query(gw_->URL());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.ttl.has_value());
  // No pause occurs, so the fake clock has not moved, and Now() here equals the now used inside
  // the query.
  EXPECT_EQ(*r.ttl, clock_.Now() + 1min);
  EXPECT_NE(log_->Text().find("TTL came back older than now; setting to one minute ahead"), std::string::npos);
}

TEST_F(TokenTTLTest, RevocationTimeBeforeTheClockRangeBecomesOneMinuteAhead) {
  // Times before 1678 are held at the clock's first instant: the distance to now is beyond what
  // a duration holds, and must neither overflow nor wrap into a time ahead.
  for (const char* ttl : {"1000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1677-09-21T00:12:43Z"}) {
    // Each case reaches the gateway as a single answer, so every Query decodes exactly one time.
    gw_->Script("GET", "/_pellory/tokenttl", {Response::Json(std::string(R"({"TTL":")") + ttl + R"("})")});
    TTL r = Query(gw_->URL());
    ASSERT_TRUE(r.ok()) << ttl;
    ASSERT_TRUE(r.ttl.has_value()) << ttl;
    EXPECT_EQ(*r.ttl, clock_.Now() + 1min) << ttl;
  }
}

TEST_F(TokenTTLTest, AnswersWithoutATimeCarryNone) {
  // JSON null, an empty object, a null TTL and an unrelated field all give success with no time.
  for (const char* body : {"null", "{}", R"({"TTL":null})", R"({"other":1})"}) {
    gw_->Script("GET", "/_pellory/tokenttl", {Response::Json(body)});
    TTL r = Query(gw_->URL());
    EXPECT_TRUE(r.ok()) << body;
    EXPECT_FALSE(r.ttl.has_value()) << body;
  }
}

TEST_F(TokenTTLTest, ServerErrorThenSuccessRetriesAndLogsTheRestoredLink) {
  const auto t = clock_.Now() + 2h;
  // A 500 followed by a success must give two requests, the later answer and both link log lines.
  gw_->Script("GET", "/_pellory/tokenttl",
              {Response::Status(500, "busy"), Response::Json(R"({"TTL":")" + base::FormatRFC3339(t) + R"("})")});
  TTL r = Query(gw_->URL());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.ttl, t);
  EXPECT_EQ(gw_->RequestsFor("GET", "/_pellory/tokenttl").size(), 2u);
  std::string text = log_->Text();
  EXPECT_NE(text.find("Unable to communicate with VANTRY. Retrying"), std::string::npos);
  EXPECT_NE(text.find("Communication with VANTRY restored"), std::string::npos);
}

TEST_F(TokenTTLTest, RefusedTokenEndsAtOnceWithThatErrorAlone) {
  struct Case {
    int status;
    const base::Error& want;
  } cases[] = {{403, vantry::ErrForbidden()}, {401, vantry::ErrUnauthorized()}};
  for (const auto& c : cases) {
    gw_->ClearRequests();
    gw_->Script("GET", "/_pellory/tokenttl",
                {Response::Status(502), Response::Json("not json"), Response::Status(c.status, "revoked")});
    TTL r = Query(gw_->URL());
    ASSERT_EQ(r.errors.size(), 1u) << c.status;
    EXPECT_TRUE(base::Is(r.errors[0], c.want));
    EXPECT_NE(r.errors[0].Message().find("revoked"), std::string::npos);
    EXPECT_FALSE(r.ttl.has_value());
    EXPECT_EQ(gw_->RequestsFor("GET", "/_pellory/tokenttl").size(), 3u);
  }
}

TEST_F(TokenTTLTest, FourFailuresAreListedInOrder) {
  // Four different failures: a 500, unparsable time text, a body that is not an object, and an
  // unexpected 418.
  gw_->Script("GET", "/_pellory/tokenttl",
              {Response::Status(500, "a"), Response::Json(R"({"TTL":"yesterday"})"), Response::Json("[1]"),
               Response::Status(418, "d")});
  TTL r = Query(gw_->URL());
  ASSERT_EQ(r.errors.size(), 4u);
  EXPECT_EQ(r.errors[0].Message(),
            "invalid status code from " + gw_->URL() + "/_pellory/tokenttl. must be 200, got 500: a");
  // rfind(prefix, 0) == 0 is a prefix test.
  EXPECT_EQ(r.errors[1].Message().rfind("unable to decode token ttl: ", 0), 0u) << r.errors[1].Message();
  EXPECT_EQ(r.errors[2].Message().rfind("unable to decode token ttl: ", 0), 0u);
  EXPECT_NE(r.errors[3].Message().find("got 418: d"), std::string::npos);
  EXPECT_EQ(gw_->RequestsFor("GET", "/_pellory/tokenttl").size(), 4u);
}

TEST_F(TokenTTLTest, CancelledDuringThePauseEndsWithTheContextError) {
  gw_->Handle("GET", "/_pellory/tokenttl", [](const testgateway::Request&) { return Response::Status(500); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The first pause passes and the second is cancelled and left alone. The errors are then two
  // 500s and the context error, from two requests.
  TTL r = Query(gw_->URL(), ctx, [&, cancel = cancel](int pause) {
    if (pause < 2) return true;
    cancel();
    return false;
  });
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_TRUE(base::Is(r.errors[2], base::ErrCanceled()));
  EXPECT_EQ(gw_->RequestsFor("GET", "/_pellory/tokenttl").size(), 2u);
}

TEST_F(TokenTTLTest, TokenWithALineBreakIsNeverSent) {
  // The token carries CR LF and a second header line, and the build step must refuse it before any
  // request goes out.
  auto r = GetTokenTTLOnce(base::Context::Background(), gw_->URL(), "tok\r\nX-Evil: 1", *client_, 15s, clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("unable to build request: ", 0), 0u);
  EXPECT_TRUE(gw_->Requests().empty());
}

TEST(DecodeTokenExpiry, ExtremeAndMalformedTimes) {
  // Beyond what the clock can hold: an error or a far future, never a time that wrapped round.
  for (const char* body : {R"({"TTL":"9999-12-31T23:59:59.999999999Z"})", R"({"TTL":"2262-04-12T00:00:00Z"})"}) {
    auto t = DecodeTokenExpiry(body);
    if (t.has_value()) {
      ASSERT_TRUE(t->has_value());
      // If an extreme time decodes at all, it must lie more than 200 years ahead, never wrapped
      // into the past.
      EXPECT_GT(**t, std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 200)) << body;
    }
  }
  // A number, month 13, an empty string, an empty body and truncated JSON must all fail.
  for (const char* body : {R"({"TTL":5})", R"({"TTL":"2025-13-01T00:00:00Z"})", R"({"TTL":""})", "", "{"}) {
    EXPECT_FALSE(DecodeTokenExpiry(body).has_value()) << body;
  }
}

}  // namespace
}  // namespace corvane::tokenttl
