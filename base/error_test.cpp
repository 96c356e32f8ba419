/*
 * Checks that wrapping joins text with ": " while sentinel identity stays reachable, that Errorf
 * keeps each Error argument as a cause, and that payloads are found through wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

const Error kErrA = Error::New("a failed");
const Error kErrB = Error::New("b failed");

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapComposesTextAndKeepsIdentity) {
  Error e = Wrap(Wrap(kErrA, "unable to read"), "unable to start");
  EXPECT_EQ(e.Message(), "unable to start: unable to read: a failed");
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_FALSE(Is(e, kErrB));
  // Same text is not the same identity.
  EXPECT_FALSE(Is(Error::New("a failed"), kErrA));
}

TEST(ErrorTest, ErrorfKeepsEveryErrorArgumentAsCause) {
  Error e = Errorf("{}: {}", kErrA, kErrB);
  EXPECT_EQ(e.Message(), "a failed: b failed");
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_TRUE(Is(e, kErrB));
  // Only Error arguments become causes; the string and int are only text, and kErrB is still found
  // two levels down through e.
  Error outer = Errorf("unable to ping {} ({} tries): {}", "gw", 4, e);
  EXPECT_EQ(outer.Message(), "unable to ping gw (4 tries): a failed: b failed");
  EXPECT_TRUE(Is(outer, kErrB));
}

TEST(ErrorTest, PayloadFoundThroughChain) {
  Error inner = Error::WithPayload("status 503", HttpStatus{503});
  Error outer = Wrap(inner, "unable to fetch");
  const HttpStatus* s = As<HttpStatus>(outer);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 503);
  // As matches the stored type exactly, so an HttpStatus payload yields no int.
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(ErrorTest, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Wrap(kErrA, "unable to compute"));
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  auto r = f(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r, kErrA));
  // fmt prints an Error as its Message.
  EXPECT_EQ(fmt::format("{}", r.error()), "unable to compute: a failed");
}

}  // namespace
}  // namespace corvane::base
