/*
 * Checks each validator's exact message together with the error fields, and IsZero over every kind
 * of value it handles. ExpectFailure holds the shared expectations: code 422, title "Validation
 * Error", subject "tessary" and data naming only the attribute.
 */
#include "tessary/validators.h"

#include <gtest/gtest.h>

#include "base/timetext.h"

#include "tessary/zero.h"

namespace corvane::tessary {
namespace {

// An ASSERT here returns from this helper only, so the test itself goes on after a failure.
void ExpectFailure(const MaybeError& e, const std::string& description, const std::string& attribute) {
  ASSERT_TRUE(e.has_value()) << description;
  EXPECT_EQ(e->Code, 422);
  EXPECT_EQ(e->Title, "Validation Error");
  EXPECT_EQ(e->Subject, "tessary");
  EXPECT_EQ(e->Description, description);
  ASSERT_TRUE(e->Data.has_value());
  EXPECT_EQ(*e->Data, (std::map<std::string, std::string>{{"attribute", attribute}}));
}

TEST(ValidatorsTest, RequiredChecks) {
  ExpectFailure(ValidateRequiredString("username", ""), "Attribute 'username' is required", "username");
  EXPECT_FALSE(ValidateRequiredString("username", "u"));
  ExpectFailure(ValidateRequiredInt("hits", 0), "Attribute 'hits' is required", "hits");
  // Negative numbers count as present; only zero is missing.
  EXPECT_FALSE(ValidateRequiredInt("hits", -1));
  // The zero time is the first instant of year 1, whatever the zone it was written in; the
  // epoch is an ordinary time.
  ExpectFailure(ValidateRequiredTime("t", base::Time{}), "Attribute 't' is required", "t");
  // 02:00 at +02:00 is 00:00 UTC on 0001-01-01, which is exactly the zero instant.
  ExpectFailure(ValidateRequiredTime("t", *base::ParseRFC3339("0001-01-01T02:00:00+02:00")), "Attribute 't' is required",
                "t");
  EXPECT_FALSE(ValidateRequiredTime("t", base::Time::FromUnix(0)));
  EXPECT_FALSE(ValidateRequiredTime("t", base::Time::FromUnix(1)));

  using List = std::optional<std::vector<std::string>>;
  using Map = std::optional<std::map<std::string, std::string>>;
  // An absent optional is missing.
  ExpectFailure(ValidateRequiredExternal("subject", List{}), "Attribute 'subject' is required", "subject");
  // A present but empty vector is missing too.
  ExpectFailure(ValidateRequiredExternal("subject", List{std::vector<std::string>{}}),
                "Attribute 'subject' is required", "subject");
  ExpectFailure(ValidateRequiredExternal("h", Map{std::map<std::string, std::string>{}}), "Attribute 'h' is required",
                "h");
  // One element makes the vector non-empty; what the element holds is not looked at.
  EXPECT_FALSE(ValidateRequiredExternal("subject", List{std::vector<std::string>{""}}));
}

TEST(ValidatorsTest, StringInList) {
  std::vector<std::string> allowed{"Alive", "Paused", "Error", "Stopped"};
  // The lower-case spelling fails, because the list comparison is case-sensitive.
  ExpectFailure(ValidateStringInList("status", "alive", allowed, false),
                "Data 'alive' of attribute 'status' is not in list '[Alive Paused Error Stopped]'", "status");
  EXPECT_FALSE(ValidateStringInList("status", "Paused", allowed, false));
  // Without allow_empty, the empty string is just another value not in the list, so an error comes
  // back.
  EXPECT_TRUE(ValidateStringInList("status", "", allowed, false));
  EXPECT_FALSE(ValidateStringInList("status", "", allowed, true));
}

TEST(ValidatorsTest, Pattern) {
  const std::string pattern = "^[a-z0-9-.]+$";
  const std::string desc = "must only contain alphanumeric characters, '-', or '.'.";
  EXPECT_FALSE(ValidatePattern("releaseTrainVersion", "", pattern, desc, false));
  // Once required, the empty value is matched, and + needs at least one character.
  ExpectFailure(ValidatePattern("releaseTrainVersion", "", pattern, desc, true),
                "Data '' of attribute 'releaseTrainVersion' " + desc, "releaseTrainVersion");
  EXPECT_FALSE(ValidatePattern("releaseTrainVersion", "1.2.3", pattern, desc, false));
  // 'V' is upper-case and outside the character class.
  ExpectFailure(ValidatePattern("releaseTrainVersion", "V1", pattern, desc, false),
                "Data 'V1' of attribute 'releaseTrainVersion' must only contain alphanumeric characters, '-', or '.'.",
                "releaseTrainVersion");
  // Unanchored patterns search anywhere.
  EXPECT_FALSE(ValidatePattern("a", "xxabxx", "ab", "d", true));
}

TEST(ValidatorsTest, MinimumInt) {
  // The inclusive check accepts a value equal to the minimum.
  EXPECT_FALSE(ValidateMinimumInt("hits", 1, 1, false));
  ExpectFailure(ValidateMinimumInt("hits", 0, 1, false), "Data '0' of attribute 'hits' should be greater or equal than 1",
                "hits");
  ExpectFailure(ValidateMinimumInt("hits", 1, 1, true), "Data '1' of attribute 'hits' should be greater than 1", "hits");
  EXPECT_FALSE(ValidateMinimumInt("hits", 2, 1, true));
}

TEST(ZeroTest, Values) {
  EXPECT_TRUE(IsZero(std::vector<std::string>{}));
  // A vector holding one empty string is not empty, so it is not zero.
  EXPECT_FALSE(IsZero(std::vector<std::string>{""}));
  EXPECT_TRUE(IsZero(std::optional<std::vector<int>>{}));
  // A present optional is followed once, and the 0 it holds is zero.
  EXPECT_TRUE(IsZero(std::optional<int64_t>{0}));
  EXPECT_FALSE(IsZero(std::optional<int64_t>{5}));
  auto five = std::make_shared<int64_t>(5);
  EXPECT_FALSE(IsZero(five));
  // A null pointer is zero; a pointer to 5 is not.
  EXPECT_TRUE(IsZero(std::shared_ptr<int64_t>{}));
  EXPECT_TRUE(IsZero(std::string{}));
  // false is the arithmetic zero of bool.
  EXPECT_TRUE(IsZero(false));
  EXPECT_TRUE(IsZero(base::Time{}));
  EXPECT_FALSE(IsZero(base::Time::FromUnix(0)));
  EXPECT_TRUE(IsZero(std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace corvane::tessary
