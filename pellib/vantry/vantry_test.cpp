/*
 * Checks decoding, encoding and region lookup of the discovery document directly, then drives
 * GetVantryInfo against a local test gateway that requires the token "tok" and records each
 * request. The failure cases compare exact messages and check that the sentinel errors survive
 * further wrapping. The timing test shows that both the caller's deadline and the built-in limit
 * end a stalled request.
 */
#include "pellib/vantry/vantry.h"

#include <gtest/gtest.h>

#include "tests/fixtures/gateway/gateway.h"

namespace corvane::pellib::vantry {
namespace {

using namespace std::chrono_literals;
using testgateway::Gateway;
using testgateway::Response;

TEST(DiscoveryInfo, DecodeIgnoresCaseAndUnknownKeys) {
  // Every known key is spelled with a different case, so each one is matched only by case folding;
  // "other" must be ignored.
  auto info = DecodeInfo(R"({"URL":"https://gw","Port":8443,"cas":"PEM","REGIONS":{"eu":"https://eu"},"other":true})");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->url, "https://gw");
  EXPECT_EQ(info->port, 8443);
  EXPECT_EQ(info->cas, "PEM");
  EXPECT_EQ(info->regions.at("eu"), "https://eu");
  // Encoding always writes the canonical key spellings in a fixed order, whatever case the input
  // used.
  EXPECT_EQ(EncodeInfo(*info), R"({"CAs":"PEM","port":8443,"url":"https://gw","regions":{"eu":"https://eu"}})");
  EXPECT_EQ(EncodeInfo(Info{}), R"({"port":0,"url":""})");
  // A null document, a string port, a port above INT64_MAX and truncated JSON must each fail.
  EXPECT_FALSE(DecodeInfo("null").has_value());
  EXPECT_FALSE(DecodeInfo(R"({"port":"8443"})").has_value());
  EXPECT_FALSE(DecodeInfo(R"({"port":18446744073709551615})").has_value());  // no wrap to -1
  EXPECT_FALSE(DecodeInfo("{").has_value());
}

TEST(DiscoveryInfo, URLForRegion) {
  Info info;
  info.url = "https://default";
  info.port = 443;
  // The port is set to show that URLForRegion never appends it; "empty" checks that an empty URL
  // counts as no region.
  info.regions = {{"eu", "https://eu"}, {"empty", ""}};
  struct Case {
    std::string region, url;
    bool found;
  } cases[] = {{"eu", "https://eu", true}, {"", "https://default", false}, {"us", "https://default", false},
               {"empty", "https://default", false}};
  for (const auto& c : cases) {
    auto [url, found] = info.URLForRegion(c.region);
    EXPECT_EQ(url, c.url) << c.region;
    EXPECT_EQ(found, c.found) << c.region;
  }
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // A fresh gateway per test, so recorded requests and scripted answers never leak between tests;
  // the ASSERT ends the test if the gateway cannot start.
  void SetUp() override {
    auto g = Gateway::Start();
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    gw_ = std::move(*g);
    gw_->RequireToken("tok");
    client_ = std::make_unique<base::HttpClient>(gw_->Client());
  }
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<base::HttpClient> client_;
};

TEST_F(DiscoveryTest, FetchesTheDocument) {
  gw_->SetDocument(testgateway::kDocDiscovery, R"({"url":"https://gw.example","port":4443,"regions":{"eu":"https://eu"}})");
  // The trailing slash checks that TrimOneSlash leaves exactly one slash before the discovery
  // path.
  auto info = GetVantryInfo(base::Context::Background(), gw_->URL() + "/", "tok", *client_);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->url, "https://gw.example");
  EXPECT_EQ(info->port, 4443);
  auto reqs = gw_->Requests();
  // Exactly one request shows that there are no retries.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/.well-known/pellory/my-vantry.json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
}

TEST_F(DiscoveryTest, Failures) {
  struct Case {
    Response answer;
    std::string message;
    const base::Error* sentinel;
  } cases[] = {
      {Response::Status(401, "expired"), "unauthorized: expired", &ErrUnauthorized()},
      {Response::Status(403, "denied"), "forbidden: denied", &ErrForbidden()},
      {Response::Status(500, "oops"), "invalid status code. must be 200, got 500: oops", nullptr},
      {Response::Json("null"), "unable to decode vantry info: document is not a JSON object", nullptr},
  };
  for (const auto& c : cases) {
    // Each case scripts one answer for the discovery path before the call that consumes it.
    gw_->Script("GET", std::string(kDiscoveryPath), {c.answer});
    auto info = GetVantryInfo(base::Context::Background(), gw_->URL(), "tok", *client_);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Message(), c.message);
    if (c.sentinel) {
      // One extra wrap proves the sentinel is found anywhere in the chain, not only at its head.
      EXPECT_TRUE(base::Is(base::Wrap(info.error(), "unable to discover"), *c.sentinel));
    }
    // A 403 must not look like a 401; every other case, the non-auth ones included, must not look
    // like a 403.
    EXPECT_FALSE(base::Is(info.error(), c.sentinel == &ErrForbidden() ? ErrUnauthorized() : ErrForbidden()));
  }
}

TEST_F(DiscoveryTest, BoundedByTheCallersContext) {
  Response slow = Response::Json("{}");
  // The 5s delay against a 200ms deadline, with a 4s bound, shows the call was cut off rather than
  // answered.
  slow.delay = 5s;
  gw_->Script("GET", std::string(kDiscoveryPath), {slow});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto info = GetVantryInfo(ctx, gw_->URL(), "tok", *client_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ASSERT_FALSE(info.has_value());
  // rfind at position 0 equal to 0 is a prefix test.
  EXPECT_EQ(info.error().Message().rfind("unable to send request: ", 0), 0u);
  EXPECT_TRUE(base::Is(info.error(), base::ErrDeadlineExceeded()));
  cancel();

  // A caller without a deadline is still bounded by the request limit.
  gw_->Script("GET", std::string(kDiscoveryPath), {slow});
  // Background has no deadline, so only the 200ms limit can end this call.
  info = GetVantryInfo(base::Context::Background(), gw_->URL(), "tok", *client_, 200ms);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(base::Is(info.error(), base::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace corvane::pellib::vantry
