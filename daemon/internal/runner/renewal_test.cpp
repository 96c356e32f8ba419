#include "daemon/internal/runner/renewal.h"

#include <gtest/gtest.h>

#include "daemon/internal/runner/fixtures_test.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A renewed token is checked against the session's: issuer, audience, times, and the issuer's
// own answer to a request made with it. Only the last step asks the network.
TEST(RenewedToken, Checks) {
  auto g = testgateway::Gateway::Start();
  ASSERT_TRUE(g.has_value());
  auto& gw = **g;
  base::FakeClock clock;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const std::string iss = gw.URL();
  base::HttpClientOptions tls;
  tls.ca_pem = gw.CAPem();
  tls.system_roots = false;
  const ProveTokenFunc prove = ProveWithDiscovery(tls);

  auto [current, current_text] = testing::Token({"@usertoken:name=alice"}, {{"iss", iss}, {"aud", {"corvane"}},
                                                                           {"exp", now + 60}});
  struct Case {
    std::string name;
    json claims;
    bool gateway_takes;
    std::string error;  // a part of the refusal; empty: taken
  } cases[] = {
      {"renewed", {{"iss", iss}, {"aud", {"corvane"}}, {"exp", now + 3600}}, true, ""},
      {"another issuer", {{"iss", "https://evil.test"}, {"aud", {"corvane"}}, {"exp", now + 3600}}, true,
       "is not the session's issuer"},
      {"no issuer", {{"aud", {"corvane"}}, {"exp", now + 3600}}, true, "is not the session's issuer"},
      {"another audience", {{"iss", iss}, {"aud", {"other"}}, {"exp", now + 3600}}, true, "audience [other]"},
      {"expired", {{"iss", iss}, {"aud", {"corvane"}}, {"exp", now - 3600}}, true, "token is expired"},
      {"no expiry", {{"iss", iss}, {"aud", {"corvane"}}}, true, "no expiry"},
      {"not yet valid", {{"iss", iss}, {"aud", {"corvane"}}, {"exp", now + 7200}, {"nbf", now + 3600}}, true,
       "not valid yet"},
      {"unsigned or unknown to the issuer", {{"iss", iss}, {"aud", {"corvane"}}, {"exp", now + 3600}}, false,
       "the issuer did not accept the token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [renewed, text] = testing::Token({"@usertoken:name=alice"}, c.claims);
    ASSERT_TRUE(renewed);
    gw.RequireToken(c.gateway_takes ? text : current_text);
    gw.ClearRequests();
    auto st = CheckRenewedToken(base::Context::Background(), *renewed, text, current.get(), clock, prove);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
      // Claims that fail the local checks never go to the network.
      if (c.gateway_takes) {
        EXPECT_TRUE(gw.Requests().empty());
      }
    }
  }

  // Without a session token there is nothing to renew.
  auto [tok, text] = testing::Token({"@usertoken:name=alice"}, {{"iss", iss}, {"exp", now + 3600}});
  auto st = CheckRenewedToken(base::Context::Background(), *tok, text, nullptr, clock, prove);
  EXPECT_FALSE(st.has_value());
}

}  // namespace
}  // namespace corvane::daemon::runner
