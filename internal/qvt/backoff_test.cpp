/*
 * Tests the back-off rules and the shared back-off state end to end: which rule applies to a
 * failure, how status patterns and body fields match, the delay schedule with its clamps and
 * saturation, decoding of the wire form, and the global pause that holds every caller. Decode and
 * HTTPFailure build inputs shaped like those the client produces. Tests that need exact delays fix
 * the jitter source first and restore the random one with nullptr before they end. The last test
 * drives BackoffState with a fake clock and a second thread to show how Wait releases.
 */
#include "internal/qvt/backoff.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "internal/qvt/backoffstate.h"
#include "internal/qvt/errors/errors.h"

namespace corvane::qvt {
namespace {

using std::chrono::seconds;

// Records a test failure with the decoder's message when decoding fails, and returns an empty
// ErrorHandling so the test can go on and report its own mismatches.
ErrorHandling Decode(const char* json) {
  auto h = DecodeErrorHandling(nlohmann::json::parse(json));
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
  return h ? *h : ErrorHandling{};
}

// Wraps the HTTP error in a request error, the same chain Post builds for a non-201 answer, so
// ErrToBackoffSettings must find the HTTP error inside the chain rather than at its top.
base::Error HTTPFailure(int status, std::string body = "", std::string url = "https://r.example/v1/instances") {
  return errors::MakeRequestError(errors::MakeHTTPError(errors::NewHTTPError(std::move(url), status, body)));
}

double Interval(const BackoffSettings& s) { return s.Connection.Interval; }

TEST(Backoff, RuleChoice) {
  // Each rule's interval names it; the default's is 1.
  ErrorHandling h = Decode(R"({
    "rules": [
      {"priority": 5, "match": {"http": {}}, "settings": {"connection": {"interval": 50}}},
      {"priority": 1, "match": {"http": {"statuses": ["4xx"]}}, "settings": {"connection": {"interval": 14}}},
      {"priority": 1, "match": {"http": {"statuses": ["503"], "body": {"_status": {"status": ["429"]}}}},
       "settings": {"connection": {"interval": 29}}},
      {"priority": -1, "match": {"http": {"resources": [{"path": ["instances/{id}/heartbeats"],
                                                          "queryParams": [{"includes": ""}]}]}},
       "settings": {"connection": {"interval": 99}}}
    ],
    "default": {"settings": {"connection": {"interval": 1}}}
  })");
  // Rules are tried by ascending priority: the heartbeat rule (-1), then the two priority-1 rules
  // in delivered order, then the catch-all (5). A 503 whose body has no _status fails the 503 rule
  // and the path rule, so it lands on the catch-all and gets 50.
  struct Case {
    const char* name;
    base::Error err;
    double want;
  } cases[] = {
      {"transport failure gets the default", errors::MakeRequestError(base::MakeError("connection refused")), 1},
      {"4xx before the catch-all", HTTPFailure(404), 14},
      {"4xx covers 429", HTTPFailure(429), 14},
      {"body status needs _status", HTTPFailure(503), 50},
      {"body status 429", HTTPFailure(503, R"({"_status":{"status":429,"code":"E1"}})"), 29},
      {"path and query", HTTPFailure(500, "", "https://r/instances/abc/heartbeats/?includes=x"), 99},
      {"whole path must match", HTTPFailure(500, "", "https://r/api/instances/abc/heartbeats?includes=x"), 50},
      {"query name must be present", HTTPFailure(500, "", "https://r/instances/abc/heartbeats"), 50},
      {"group is one segment", HTTPFailure(500, "", "https://r/instances/a/b/heartbeats?includes=1"), 50},
  };
  // Each expected value is the interval of exactly one rule (or 1 for the default), so a wrong
  // choice shows up as a different number.
  for (const auto& c : cases) EXPECT_EQ(Interval(h.ErrToBackoffSettings(c.err)), c.want) << c.name;
  // The delivered order of the rules is kept.
  EXPECT_EQ(h.Rules[0].Priority, 5);
}

// Status patterns are compared digit by digit with lower-case x as a wildcard. The cases show 5xx
// needs exactly three digits (50 and 5031 fail), upper-case X matches nothing, and an empty list
// matches any status.
TEST(Backoff, PatternMatching) {
  struct Case {
    std::vector<std::string> statuses;
    int status;
    bool want;
  } cases[] = {
      {{"5xx"}, 503, true}, {{"5xx"}, 50, false},  {{"5xx"}, 5031, false}, {{"5XX"}, 503, false},
      {{"503"}, 503, true}, {{"404", "5xx"}, 404, true}, {{}, 200, true},
  };
  for (const auto& c : cases) {
    BackoffMatch m;
    m.HTTP.Statuses = c.statuses;
    auto e = errors::NewHTTPError("https://r/x", c.status, "");
    EXPECT_EQ(m.Matches(&e), c.want) << c.status;
  }
  // Even a match with no conditions refuses a missing HTTP error, which is how non-HTTP failures
  // reach the default.
  BackoffMatch any;
  EXPECT_FALSE(any.Matches(nullptr));
  BackoffMatch codes;
  codes.HTTP.Body.Code = {"E1"};
  auto with_code = errors::NewHTTPError("https://r/x", 500, R"({"_status":{"code":"E1"}})");
  auto other_code = errors::NewHTTPError("https://r/x", 500, R"({"_status":{"code":"E2"}})");
  EXPECT_TRUE(codes.Matches(&with_code));
  EXPECT_FALSE(codes.Matches(&other_code));
  // A resource condition cannot match an error that carries no URL.
  BackoffMatch resources;
  resources.HTTP.Resources = {HTTPResource{.Path = {"x"}}};
  auto no_url = errors::NewHTTPError("", 500, "");
  EXPECT_FALSE(resources.Matches(&no_url));
}

TEST(Backoff, DefaultDelays) {
  SetJitterSourceForTesting([] { return 0.5; });  // 2u-1 = 0: no spread
  BackoffConnection c = DefaultQvtErrorHandling().Default.Settings.Connection;
  // Attempt n waits 32 s times 2^(n-1), capped at 1024 s from the sixth attempt on.
  int64_t want[] = {32, 64, 128, 256, 512, 1024, 1024};
  for (int64_t n = 1; n <= 7; ++n) EXPECT_EQ(c.Delay(n), seconds(want[n - 1])) << n;
  // Attempt 0 and negative attempts are treated like the first, and the largest attempt count
  // saturates at the cap instead of overflowing the power.
  EXPECT_EQ(c.Delay(0), seconds(32));
  EXPECT_EQ(c.Delay(std::numeric_limits<int64_t>::max()), seconds(1024));
  EXPECT_EQ(c.Delay(std::numeric_limits<int64_t>::min()), seconds(32));
  SetJitterSourceForTesting(nullptr);
}

TEST(Backoff, DelayEdges) {
  SetJitterSourceForTesting([] { return 0.0; });  // the low end of the spread: v * (1 - j)
  struct Case {
    const char* name;
    BackoffConnection c;
    int64_t attempt;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"no interval", {.Interval = 0}, 3, {}},
      {"negative interval", {.Interval = -5}, 1, {}},
      {"jitter clamped to 1", {.Interval = 10, .Jitter = 3}, 1, {}},
      {"negative jitter is none", {.Interval = 10, .Jitter = -1}, 1, seconds(10)},
      {"base 0 acts as 1", {.Interval = 10, .Exponent = {.Base = 0, .Start = 3, .Increment = 1, .End = 9}}, 4, seconds(10)},
      {"half jitter", {.Interval = 10, .Jitter = 0.5}, 1, seconds(5)},
      {"huge exponent saturates",
       {.Interval = 1, .Exponent = {.Base = 10, .Start = 0, .Increment = std::numeric_limits<int64_t>::max(),
                                     .End = std::numeric_limits<int64_t>::max()}},
       std::numeric_limits<int64_t>::max(), std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
      {"negative exponent", {.Interval = 8, .Exponent = {.Base = 2, .Start = -3, .Increment = 0, .End = 0}}, 1, seconds(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Delay(c.attempt), c.want) << c.name;
  SetJitterSourceForTesting(nullptr);
  // With real randomness a ±20 % spread stays within its bounds.
  BackoffConnection d = DefaultQvtErrorHandling().Default.Settings.Connection;
  // With 20 % jitter around 32 s, the delay stays between 25.6 s and 38.4 s. The upper bound is
  // exclusive because the source stays below 1.
  for (int i = 0; i < 200; ++i) {
    auto v = d.Delay(1);
    EXPECT_GE(v, std::chrono::milliseconds(25600));
    EXPECT_LT(v, std::chrono::milliseconds(38400));
  }
}

// A wrong type anywhere, including a top-level array or a rules object instead of a list, is a
// decoding error. Unknown keys are ignored.
TEST(Backoff, DecodeRejectsWrongTypes) {
  EXPECT_FALSE(DecodeErrorHandling(nlohmann::json::parse(R"({"rules":[{"priority":"high"}]})")).has_value());
  EXPECT_FALSE(DecodeErrorHandling(nlohmann::json::parse(R"({"rules":{}})")).has_value());
  EXPECT_FALSE(DecodeErrorHandling(nlohmann::json::parse(R"([])")).has_value());
  EXPECT_TRUE(DecodeErrorHandling(nlohmann::json::parse(R"({"unknown":1})")).has_value());
}

TEST(BackoffState, GlobalPauseHoldsEveryCall) {
  base::FakeClock clock;
  BackoffState state(clock);
  ErrorHandling h = Decode(R"({
    "rules": [{"priority": 0, "match": {"http": {"statuses": ["503"]}},
               "settings": {"connection": {"interval": 300},
                            "actions": [{"kind": "connection:backoff:global"}]}}],
    "default": {"settings": {"connection": {"interval": 0}}}
  })");
  state.UpdateErrorHandling(h);
  // A non-positive delivered default falls back to the built-in schedule.
  SetJitterSourceForTesting([] { return 0.5; });
  // The delivered default had interval 0 and was replaced, so the transport failure, as the first
  // failure, gets the built-in 32 s.
  EXPECT_EQ(state.Delay(errors::MakeRequestError(base::MakeError("refused"))), seconds(32));
  // This is the second failure, yet the wait is exactly 300 s: the rule gives no exponent, and
  // base 0 acts as 1.
  EXPECT_EQ(state.Delay(HTTPFailure(503)), seconds(300));
  EXPECT_EQ(state.Failures(), 2);
  // The fake clock has not moved, so the pause ends exactly 300 s after the current time.
  EXPECT_EQ(state.PausedUntil(), clock.Now() + seconds(300));
  SetJitterSourceForTesting(nullptr);

  // A caller waits out the pause; advancing the clock releases it exactly at the deadline.
  std::atomic<bool> done{false};
  base::Status result;
  std::thread waiter([&] {
    result = state.Wait(base::Context::Background());
    done = true;
  });
  // Advancing the clock before the waiter sleeps on it could let Wait read the later time and
  // never block, so the test first waits for one pending sleeper.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(seconds(299));
  EXPECT_FALSE(done.load());
  clock.Advance(seconds(1));
  waiter.join();
  EXPECT_TRUE(result.has_value());

  // A cancelled wait returns the context's error; a reset lifts the pause.
  state.Delay(HTTPFailure(503));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The pause is in force and the context is already cancelled, so Wait fails without waiting.
  EXPECT_FALSE(state.Wait(ctx).has_value());
  // Reset sets the deadline back to the clock's epoch, so Wait's check passes at once.
  state.Reset();
  EXPECT_EQ(state.Failures(), 0);
  EXPECT_TRUE(state.Wait(base::Context::Background()).has_value());
}

}  // namespace
}  // namespace corvane::qvt
