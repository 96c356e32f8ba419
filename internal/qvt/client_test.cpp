/*
 * Exercises the client against a local gateway fixture with a registry handler installed in SetUp,
 * checking both the results and the requests the gateway recorded. It covers a full
 * register-then-heartbeat round, instance escaping and the ID check, non-201 answers as request
 * errors, transport failures and the per-call time limit, and validation that sends nothing. It
 * also covers AuthFromResponse, the nesting bound in DecodeResponse and the shape of the Details
 * JSON.
 */
#include "internal/qvt/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/qvt/errors/errors.h"
#include "tests/fixtures/gateway/gateway.h"
#include "tests/fixtures/registry/registry.h"

namespace corvane::qvt {
namespace {

using base::Context;

// The claims give tenant 42 and a complete profile. RegisterThenHeartbeat expects 42 in the
// request body.
constexpr const char* kClaims =
    R"({"iss":"https://issuer.example","ten":42,"profile":{"kind":"endpoint","realm":"realm-a","region":"eu"}})";

// The getenv hook returns the same value for any name asked.
alias::Sources FixedAlias(std::string value) {
  return alias::Sources{.getenv = [value](const char*) { return value; }};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = testgateway::Gateway::Start();
    // An assertion failure in SetUp ends the test before it uses a missing gateway.
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    gw_ = std::move(*gw);
    testregistry::Install(*gw_, opts_);
    client_ = std::make_unique<base::HttpClient>(gw_->Client());
  }
  // The default URL has a trailing slash and its own unsorted query, so the requests show BuildURL
  // trimming the slash and keeping and sorting the parameters.
  JWTConfig Installation(std::string url = "") const {
    return JWTConfig{.registry_url = url.empty() ? gw_->URL() + opts_.base_path + "/?team=b&a=1" : url,
                     .authorization = "Bearer " + testregistry::UnsignedJWT(kClaims)};
  }

  testregistry::Options opts_;
  std::unique_ptr<testgateway::Gateway> gw_;
  std::unique_ptr<base::HttpClient> client_;
};

TEST_F(ClientTest, RegisterThenHeartbeat) {
  JWTConfig cfg = Installation();
  // The alias has surrounding spaces; the body checks below expect it trimmed.
  auto resp = Register(Context::Background(), &cfg, "host-1", *client_, FixedAlias("  serial-77 "));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->id, "inst-1");
  EXPECT_EQ(resp->alias, "serial-77");
  EXPECT_EQ(resp->component.realm, "realm-a");

  auto reqs = gw_->RequestsFor("POST", opts_.base_path + "/instances");
  ASSERT_EQ(reqs.size(), 1u);
  // The base's own parameters are kept and everything is sorted by name, commas escaped.
  EXPECT_EQ(reqs[0].query, "a=1&includes=config-system%2Cconfig-settings%2Cconfig-registryMetrics&team=b");
  EXPECT_EQ(reqs[0].Header("Authorization"), cfg.authorization);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  auto body = nlohmann::ordered_json::parse(reqs[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  // ordered_json keeps the received key order, so this pins the order Register writes.
  EXPECT_EQ(keys, (std::vector<std::string>{"alias", "details", "hostname", "kind", "realm", "region", "status",
                                            "tenant", "version"}));
  EXPECT_EQ(body["tenant"], 42);
  EXPECT_EQ(body["version"], 1);
  EXPECT_EQ(body["status"], "HEALTHY");
  EXPECT_EQ(body["details"]["endpoint"]["alias"], "serial-77");
  EXPECT_EQ(body["details"]["endpoint"]["os"]["kernel"], "linux");
  // observedAt is written in UTC with a Z suffix.
  EXPECT_TRUE(body["details"]["observedAt"].get<std::string>().ends_with("Z"));

  auto record = AuthFromResponse(&*resp);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->heartbeatURL, gw_->URL() + opts_.base_path);
  EXPECT_EQ(record->headers.at("Authorization"), "Bearer hb-token");

  auto hb = Heartbeat(Context::Background(), "host-1", &*record, *client_, "HEALTHY");
  ASSERT_TRUE(hb.has_value()) << hb.error().Message();
  auto hreqs = gw_->RequestsFor("POST", opts_.base_path + "/instances/inst-1/heartbeats");
  ASSERT_EQ(hreqs.size(), 1u);
  // The heartbeat base has no query of its own, so includes is the only parameter.
  EXPECT_EQ(hreqs[0].query, "includes=config-settings%2Cconfig-registryMetrics");
  EXPECT_EQ(hreqs[0].Header("Authorization"), "Bearer hb-token");
  auto hbody = nlohmann::ordered_json::parse(hreqs[0].body);
  EXPECT_EQ(hbody["status"], "HEALTHY");
  EXPECT_EQ(hbody["hostname"], "host-1");
}

TEST_F(ClientTest, HeartbeatEscapesInstanceAndChecksAnswer) {
  auth::Info record{.alias = "a",
                    .headers = {{"Authorization", "Bearer hb-token"}, {"x-extra", "1"}},
                    .heartbeatURL = gw_->URL() + "/hb/",
                    .instanceID = "a/B"};
  // The service answers with the instance ID in another letter case: refused.
  opts_.instance_id = "a/b";
  gw_->Handle("POST", "/hb/instances/a%2FB/heartbeats", [this, &record](const testgateway::Request&) {
    return testgateway::Response::Json(testregistry::Answer(opts_, "a", record.heartbeatURL), 201);
  });
  auto hb = Heartbeat(Context::Background(), "h", &record, *client_, "HEALTHY");
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().Message(), "qvt heartbeat returned unexpected instance ID 'a/b'");
  auto reqs = gw_->RequestsFor("POST", "/hb/instances/a%2FB/heartbeats");
  ASSERT_EQ(reqs.size(), 1u);
  // The record's lower-case header arrives under its canonical name.
  EXPECT_EQ(reqs[0].Header("X-Extra"), "1");
}

TEST_F(ClientTest, FailedAnswersAreRequestErrors) {
  // Each Register call consumes the next scripted answer, so the four calls below see them in this
  // order.
  gw_->Script("POST", opts_.base_path + "/instances",
              {testgateway::Response::Json(R"({"_status":{"status":429,"code":"E1"}})", 503),
               testgateway::Response::Json(R"({"id":"x"})", 200), testgateway::Response::Json(std::string(10000, 'x'), 500),
               testgateway::Response::Json("{broken", 201)});
  JWTConfig cfg = Installation();
  auto call = [&] { return Register(Context::Background(), &cfg, "h", *client_, FixedAlias("al")); };

  auto first = call();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(errors::IsRequestError(first.error()));
  const auto* http = errors::AsHTTPError(first.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->StatusCode, 503);
  // The body's _status fields are parsed into the error, so back-off rules can match on them.
  EXPECT_EQ(http->BodyStatus, 429);
  EXPECT_EQ(http->Code, "E1");
  EXPECT_EQ(first.error().Message(),
            "unable to post qvt register request: qvt request failed with HTTP status 503, code E1: "
            R"({"_status":{"status":429,"code":"E1"}})");

  auto second = call();  // 200 is not a success
  ASSERT_FALSE(second.has_value());
  ASSERT_NE(errors::AsHTTPError(second.error()), nullptr);
  EXPECT_EQ(errors::AsHTTPError(second.error())->StatusCode, 200);

  auto third = call();  // a long body is kept to 4096 bytes
  ASSERT_FALSE(third.has_value());
  // 10000 bytes are cut down to kMaxErrorBody.
  EXPECT_EQ(errors::AsHTTPError(third.error())->Body.size(), errors::kMaxErrorBody);

  auto fourth = call();  // a 201 that does not decode is a plain failure
  ASSERT_FALSE(fourth.has_value());
  // Without the request-error wrapper, the back-off rules give this failure the default settings.
  EXPECT_FALSE(errors::IsRequestError(fourth.error()));
  EXPECT_TRUE(fourth.error().Message().starts_with("unable to post qvt register request: unable to decode QVT response: "));
}

TEST_F(ClientTest, TransportFailureAndTimeLimit) {
  // The request fails before any HTTP status exists and is still a request error.
  JWTConfig cfg = Installation("https://127.0.0.1:1/reg");
  auto r = Register(Context::Background(), &cfg, "h", *client_, FixedAlias("al"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::IsRequestError(r.error()));
  EXPECT_TRUE(r.error().Message().starts_with("unable to post qvt register request: unable to execute QVT request: "));

  // A service that never answers is cut off by the call's own limit, even when the caller's
  // context has no deadline.
  gw_->Script("POST", opts_.base_path + "/instances", {testgateway::Response{.status = 201, .delay = std::chrono::seconds(60)}});
  SetCallTimeoutForTesting(std::chrono::milliseconds(200));
  JWTConfig slow = Installation();
  auto timed = Register(Context::Background(), &slow, "h", *client_, FixedAlias("al"));
  // The limit is restored before the assertions, so a failed assertion cannot leave 200 ms in
  // place for later tests.
  SetCallTimeoutForTesting(std::chrono::milliseconds(0));
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(errors::IsRequestError(timed.error()));
  // The deadline error is found inside the request-error chain.
  EXPECT_TRUE(base::Is(timed.error(), base::ErrDeadlineExceeded())) << timed.error().Message();
}

TEST(Client, ValidationFailuresSendNothing) {
  JWTConfig good{.registry_url = "https://r.example/v1", .authorization = "Bearer " + testregistry::UnsignedJWT(kClaims)};
  JWTConfig http = good;
  http.registry_url = "http://r.example/v1";
  JWTConfig incomplete = good;
  // Tenant 0 makes the claims incomplete even though the profile is full.
  incomplete.authorization = "Bearer " + testregistry::UnsignedJWT(R"({"ten":0,"profile":{"kind":"k","realm":"r","region":"x"}})");
  JWTConfig no_url = good;
  no_url.registry_url.clear();
  // A default client is enough, because every case fails before Post.
  base::HttpClient client;  // never reached
  struct Case {
    const JWTConfig* cfg;
    std::string host, want;
  } cases[] = {
      {nullptr, "h", "qvt registration configuration is nil"},
      {&good, "", "qvt registration hostname or alias is missing"},
      {&no_url, "h", "qvt installation registry URL or authorization is missing"},
      {&incomplete, "h", "qvt registration claims are incomplete"},
      {&http, "h", "qvt registry URL must be an absolute HTTPS URL"},
  };
  for (const auto& c : cases) {
    auto r = Register(Context::Background(), c.cfg, c.host, client, FixedAlias("al"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(errors::IsRequestError(r.error()));
  }

  // The lower-case key fails the exact "Authorization" check.
  auth::Info rec{.alias = "a", .headers = {{"authorization", "x"}}, .heartbeatURL = "https://r", .instanceID = "i"};
  auto hb = Heartbeat(Context::Background(), "h", &rec, client, "HEALTHY");
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().Message(), "qvt heartbeat authorization is missing");
  EXPECT_EQ(Heartbeat(Context::Background(), "h", nullptr, client, "").error().Message(), "qvt authentication auth is nil");
}

TEST(Client, AuthFromResponse) {
  EXPECT_EQ(AuthFromResponse(nullptr).error().Message(), "qvt response is nil");
  Response r;
  r.id = "i";
  r.alias = "a";
  r.registry_url = "https://r";
  r.registry_headers = {{"Authorization", "t"}};
  r.has_authorization = true;
  ASSERT_TRUE(AuthFromResponse(&r).has_value());
  r.has_authorization = false;
  EXPECT_EQ(AuthFromResponse(&r).error().Message(), "qvt response contains incomplete authentication information");
}

TEST(DecodeResponse, NestingDepthIsBoundedBeforeAnythingWalksIt) {
  // The raw settings are written back out as text, which recurses once per level: an answer
  // nested a few hundred thousand levels deep must be refused, not exhaust the stack.
  auto answer = [](std::size_t depth) {
    return R"({"id":"i","configuration":{"settings":{"default":{"aisecurity":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}}}";
  };
  // 300000 levels must be refused, with a message that mentions the nesting.
  auto deep = DecodeResponse(answer(300000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Message().find("nest"), std::string::npos) << deep.error().Message();

  // At 20 levels the raw value comes back as identical compact text.
  auto usual = DecodeResponse(answer(20));
  ASSERT_TRUE(usual.has_value()) << usual.error().Message();
  EXPECT_EQ(usual->aisecurity, std::string(20, '[') + std::string(20, ']'));
}

TEST(Details, OffsetAndForm) {
  // 120 ms after a whole second is written as .12, with no trailing zeros.
  auto d = NewDetailsAt("h", "", base::TimePoint{} + std::chrono::seconds(1700000000) + std::chrono::milliseconds(120));
  auto j = nlohmann::json::parse(d.ToJSON());
  EXPECT_EQ(j["observedAt"], "2023-11-14T22:13:20.12Z");
  // The empty alias is left out of endpoint.
  EXPECT_FALSE(j["endpoint"].contains("alias"));
  // The offset depends on the machine's local zone, so only its type is checked.
  EXPECT_TRUE(j["timezone"]["offset"].is_number_integer());
}

}  // namespace
}  // namespace corvane::qvt
