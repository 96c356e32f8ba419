/*
 * Checks that NewHTTPError takes the body's _status values only when both decode, and that it cuts
 * the body to kMaxErrorBody. It also checks that request errors wrap their cause, so the HTTPError
 * stays reachable through further wrapping.
 */
#include "internal/qvt/errors/errors.h"

#include <gtest/gtest.h>

namespace corvane::qvt::errors {
namespace {

TEST(HTTPError, FromBody) {
  struct Case {
    std::string body;
    int64_t status;
    std::string code, text;
  } cases[] = {
      {R"({"_status":{"status":429,"code":"E1"}})", 429, "E1",
       R"(qvt request failed with HTTP status 503, code E1: {"_status":{"status":429,"code":"E1"}})"},
      {"plain text", 0, "", "qvt request failed with HTTP status 503: plain text"},
      {R"({"_status":{"status":"429","code":"E1"}})", 0, "", ""},
      {R"({"_status":{"status":1.5}})", 0, "", ""},
      // Beyond int64 the status does not decode (rather than wrapping negative), so neither is taken.
      {R"({"_status":{"status":18446744073709551615,"code":"E1"}})", 0, "", ""},
      {R"({"_status":{"status":9223372036854775808,"code":"E1"}})", 0, "", ""},
      {R"({"_status":{"status":9223372036854775807,"code":"E1"}})", INT64_MAX, "E1", ""},
      {R"([1,2])", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto e = NewHTTPError("https://r/x", 503, c.body);
    EXPECT_EQ(e.BodyStatus, c.status) << c.body;
    EXPECT_EQ(e.Code, c.code) << c.body;
    // An empty expected text skips the message check for that case.
    if (!c.text.empty()) {
      EXPECT_EQ(e.Error(), c.text);
    }
  }
  // A JSON body cut at the limit no longer decodes, so no code is taken.
  std::string long_body = R"({"_status":{"status":429,"code":"E1"},"pad":")" + std::string(10000, 'x') + "\"}";
  auto cut = NewHTTPError("u", 500, long_body);
  EXPECT_EQ(cut.Body.size(), kMaxErrorBody);
  EXPECT_EQ(cut.Code, "");
}

TEST(RequestError, WrapsItsCause) {
  auto http = MakeHTTPError(NewHTTPError("u", 404, "nope"));
  auto req = MakeRequestError(http);
  EXPECT_EQ(req.Message(), http.Message());
  // Wrapping again keeps the request marker findable, while the bare HTTP error carries no marker.
  EXPECT_TRUE(IsRequestError(base::Wrap(req, "unable to register")));
  EXPECT_FALSE(IsRequestError(http));
  ASSERT_NE(AsHTTPError(base::Wrap(req, "x")), nullptr);
  EXPECT_EQ(AsHTTPError(req)->StatusCode, 404);
}

}  // namespace
}  // namespace corvane::qvt::errors
