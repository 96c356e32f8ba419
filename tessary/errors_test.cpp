/*
 * Tests Identity's text form and comparison, then Error and Errors: their text forms, how Append
 * flattens lists and unpacks base errors, trace stamping, attribute path prefixing and the JSON
 * and MessagePack encodings. The Validation helper builds a 422 error that always carries an
 * attribute entry, so path prefixing has something to change.
 */
#include "tessary/errors.h"

#include <gtest/gtest.h>

#include "tessary/identity.h"

namespace corvane::tessary {
namespace {

Error Validation(const std::string& description, const std::string& attribute) {
  return NewErrorWithData("Validation Error", description, kSubject, 422, {{"attribute", attribute}});
}

TEST(IdentityTest, TextEqualityAndEmptiness) {
  Identity a{"policyref", "policyrefs", false, "policy"};
  Identity b{"policyref", "policyrefs", false, "other"};
  EXPECT_EQ(a.String(), "<Identity policyref|policyrefs>");
  EXPECT_TRUE(a.IsEqual(b));  // the package is not compared
  // An identity that differs in the second field is not equal.
  EXPECT_FALSE(a.IsEqual(Identity{"policyref", "x"}));
  EXPECT_TRUE(EmptyIdentity().IsEmpty());
  EXPECT_FALSE(a.IsEmpty());
}

TEST(ErrorsTest, TextForms) {
  Error e = NewError("Validation Error", "Attribute 'name' is required", kSubject, 422);
  EXPECT_EQ(e.String(), "error 422 (tessary): Validation Error: Attribute 'name' is required");
  e.Trace = "abc";
  EXPECT_EQ(e.String(), "error 422 (tessary): Validation Error: Attribute 'name' is required [trace: abc]");

  Errors none;
  // An empty list has no first member, so its text is empty and its code is -1.
  EXPECT_EQ(none.String(), "");
  EXPECT_EQ(none.Code(), -1);
  Errors two{NewError("Validation Error", "a", kSubject, 422), NewError("Internal Server Error", "b", kSubject, 500)};
  EXPECT_EQ(two.Code(), 422);
  EXPECT_EQ(two.String(), "error 422 (tessary): Validation Error: a, error 500 (tessary): Internal Server Error: b");
}

TEST(ErrorsTest, AppendFlattensAndKeepsReceiver) {
  Errors one{Validation("x", "a")};
  Errors two{Validation("y", "b"), Validation("z", "c")};
  // Append returns a new list and leaves one with its single member.
  Errors all = one.Append(two);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(all[2].Description, "z");

  // Base errors carrying an Error or Errors are unpacked; any other becomes a 500.
  Errors more = all.Append(ToBaseError(two)).Append(ToBaseError(Validation("w", "d"))).Append(base::MakeError("boom"));
  ASSERT_EQ(more.size(), 7u);
  EXPECT_EQ(more[3].Description, "y");
  EXPECT_EQ(more[5].Description, "w");
  const Error& foreign = more[6];
  EXPECT_EQ(foreign.Code, 500);
  EXPECT_EQ(foreign.Description, "boom");
  EXPECT_EQ(foreign.Subject, "tessary");
  EXPECT_EQ(foreign.Title, "Internal Server Error");
  EXPECT_FALSE(foreign.Data.has_value());
  EXPECT_EQ(foreign.Trace, "");

  // Trace stamps a copy; the original list keeps empty traces.
  Errors traced = two.Trace("t1");
  EXPECT_EQ(traced[1].Trace, "t1");
  EXPECT_EQ(two[1].Trace, "");
}

TEST(ErrorsTest, InjectAttributePath) {
  Errors errs{Validation("x", "username"), NewError("Internal Server Error", "no data", kSubject, 500)};
  InjectAttributePath(errs, "basic");
  EXPECT_EQ(errs[0].Data->at("attribute"), "basic/username");
  EXPECT_FALSE(errs[1].Data.has_value());
  // An empty path changes nothing.
  InjectAttributePath(errs, "");
  EXPECT_EQ(errs[0].Data->at("attribute"), "basic/username");

  Error other = NewErrorWithData("Validation Error", "x", kSubject, 422, {{"field", "a"}});
  // Data without an attribute key is left untouched.
  InjectAttributePath(other, "p");
  EXPECT_EQ(other.Data->at("field"), "a");

  // The payload survives the trip through a base error, and the path nests: "driverPortRanges/0"
  // in front of "start".
  base::Error wrapped = InjectAttributePath(ToBaseError(Errors{Validation("x", "start")}), "driverPortRanges/0");
  ASSERT_NE(base::As<Errors>(wrapped), nullptr);
  EXPECT_EQ((*base::As<Errors>(wrapped))[0].Data->at("attribute"), "driverPortRanges/0/start");
  base::Error plain = base::MakeError("plain");
  EXPECT_EQ(InjectAttributePath(plain, "x").Message(), "plain");
}

TEST(ErrorsTest, JsonOmitsWhatMessagePackAlwaysWrites) {
  // With code 0 and no data or trace, JSON leaves out code, data and trace, while MessagePack
  // writes all six keys and decodes back equal.
  Error e = NewError("Validation Error", "d", kSubject, 0);
  auto json = Encode(kEncodingJSON, e);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(ToString(*json), R"({"description":"d","subject":"tessary","title":"Validation Error"})");
  Error with = Validation("d", "name");
  with.Trace = "t";
  EXPECT_EQ(ToString(*Encode(kEncodingJSON, with)),
            R"({"code":422,"description":"d","subject":"tessary","title":"Validation Error",)"
            R"("data":{"attribute":"name"},"trace":"t"})");

  auto packed = Encode(kEncodingMsgpack, e);
  ASSERT_TRUE(packed.has_value());
  Error back;
  ASSERT_TRUE(Decode(kEncodingMsgpack, *packed, back).has_value());
  EXPECT_EQ(back, e);
  // Six keys in a fixmap header.
  EXPECT_EQ((*packed)[0], 0x86);

  // A JSON round trip of the list equals the original, since keys left out on encode keep their
  // defaults on decode.
  Errors list{with, e};
  Errors list_back;
  ASSERT_TRUE(Decode(kEncodingJSON, *Encode(kEncodingJSON, list), list_back).has_value());
  EXPECT_EQ(list_back, list);
}

}  // namespace
}  // namespace corvane::tessary
