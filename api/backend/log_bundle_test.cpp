/*
 * Checks the log-bundle record end to end: the strict base64 pair, both wire forms of the archive
 * bytes, required-attribute checks with the type default, and the sparse twin and BSON round
 * trips. Most tests start from NewLogBundle, so the present empty byte list and the "Agent" type
 * are in place.
 */
#include "api/backend/log_bundle.h"
#include "api/backend/records_testing.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::backend {
namespace {

using recordtest::Attributes;
using recordtest::Json;

tessary::Bytes B(std::string_view s) { return tessary::Bytes(s.begin(), s.end()); }

TEST(Base64Test, StandardAlphabetWithPadding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(Base64Encode(B(plain)), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, B(plain));
  }
  EXPECT_EQ(Base64Encode({0x00, 0xFB, 0xFF}), "APv/");
  // Each text is refused: short padding, non-zero leftover bits, three pad signs, padding before
  // more text, a trailing newline, a character outside the standard alphabet, and leading padding.
  for (const char* bad : {"Zg=", "Zh==", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(LogBundleTest, NewLogBundleEncodes) {
  LogBundle b = NewLogBundle();
  EXPECT_EQ(b.ModelVersion, 1);
  // A present empty byte list is written as an empty text and an absent one as null; zero times
  // are null, and ID, namespace, zHash and zone are not in the JSON form.
  EXPECT_EQ(Json(b), R"({"createTime":null,"data":"","hostname":"","name":"","type":"Agent","updateTime":null})");
  b.Data.reset();
  EXPECT_EQ(Json(b), R"({"createTime":null,"data":null,"hostname":"","name":"","type":"Agent","updateTime":null})");
  EXPECT_EQ(b.String(), "<logbundle:>");
  // Specification lookup accepts the field name or its lower-case form, so "data" and "Type"
  // resolve while "zHash" yields an empty specification.
  EXPECT_EQ(b.SpecificationForAttribute("data").SubType, "[]byte");
  EXPECT_EQ(std::any_cast<LogBundleTypeValue>(b.SpecificationForAttribute("Type").DefaultValue), "Agent");
  EXPECT_EQ(b.SpecificationForAttribute("zHash").Name, "");
}

TEST(LogBundleTest, BytesRoundTripInBothFormats) {
  LogBundle b = NewLogBundle();
  b.Name = "logs.tar.gz";
  b.Hostname = "host";
  b.Data = tessary::Bytes{0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, 0x00};
  EXPECT_EQ(Json(b), R"({"createTime":null,"data":"AAF/gP7/AA==","hostname":"host","name":"logs.tar.gz",)"
                     R"("type":"Agent","updateTime":null})");
  for (const char* encoding : {tessary::kEncodingJSON, tessary::kEncodingMsgpack}) {
    auto wire = tessary::Encode(encoding, b);
    ASSERT_TRUE(wire.has_value());
    LogBundle back;
    ASSERT_TRUE(tessary::Decode(encoding, *wire, back)) << encoding;
    EXPECT_EQ(back.Data, b.Data) << encoding;
    EXPECT_EQ(back.Name, b.Name);
  }
  // MessagePack carries a binary value: bin 8 (0xc4), then the length.
  auto wire = tessary::Encode(tessary::kEncodingMsgpack, b);
  ASSERT_TRUE(wire.has_value());
  // Seven data bytes give bin 8 with length 0x07, followed by the first data bytes.
  const tessary::Bytes marker = {0xc4, 0x07, 0x00, 0x01, 0x7F};
  EXPECT_NE(std::search(wire->begin(), wire->end(), marker.begin(), marker.end()), wire->end());

  LogBundle bad;
  // A text that is not valid base64 and a JSON list in place of a text both fail the decode.
  EXPECT_FALSE(tessary::Decode(tessary::kEncodingJSON, std::string_view(R"({"data":"not base64!"})"), bad));
  EXPECT_FALSE(tessary::Decode(tessary::kEncodingJSON, std::string_view(R"({"data":[1,2]})"), bad));
}

TEST(LogBundleTest, Validate) {
  // Required errors come in attribute order, and the present but empty byte list counts as
  // missing.
  EXPECT_EQ(Attributes(NewLogBundle().Validate()), (std::vector<std::string>{"data", "hostname", "name"}));
  LogBundle b = NewLogBundle();
  b.Data = tessary::Bytes{0x42};
  b.Hostname = "host";
  b.Name = "n";
  // Validate fills an empty type with the default before checking it, as the next two lines show.
  b.Type = "";
  EXPECT_TRUE(b.Validate().has_value());
  EXPECT_EQ(b.Type, "Agent");
  b.Type = "Helper";
  EXPECT_EQ(Attributes(b.Validate()), std::vector<std::string>{"type"});
  b.Name = "";
  EXPECT_EQ(Attributes(b.Validate()), std::vector<std::string>{"name"});
  b.Name = "n";
  b.Type = LogBundleTypeAgent;
  b.Data.reset();
  // An absent byte list is reported under "data", just like an empty one.
  EXPECT_EQ(Attributes(b.Validate()), std::vector<std::string>{"data"});
}

TEST(LogBundleTest, SparseTwinAndStorage) {
  LogBundle b = NewLogBundle();
  b.ID = "5f0c8b8e2a1b3c4d5e6f7a8b";
  b.Data = B("zip");
  b.Name = "n";
  b.Zone = 3;
  b.CreateTime = base::TimePoint(std::chrono::seconds(1700000000));
  // Only name and zone are copied; zone is held by the twin but, as in the plain record, not
  // written to JSON.
  SparseLogBundle s = b.ToSparse({"name", "zone"});
  EXPECT_EQ(Json(s), R"({"name":"n"})");
  // ToPlain starts from NewLogBundle, so the type and byte list that were not copied take the
  // constructor values, while zone comes from the twin.
  LogBundle plain = s.ToPlain();
  EXPECT_EQ(plain.Type, "Agent");
  ASSERT_TRUE(plain.Data.has_value());
  EXPECT_TRUE(plain.Data->empty());
  EXPECT_EQ(plain.Zone, 3);
  EXPECT_EQ(std::any_cast<int64_t>(b.ValueForAttribute("zone")), 3);

  auto doc = b.GetBSON();
  ASSERT_TRUE(doc.has_value());
  LogBundle back;
  // Storage keeps the attributes that JSON leaves out, such as ID and zone, along with the bytes
  // and the creation time.
  ASSERT_TRUE(back.SetBSON(tessary::BSONRaw{tessary::BSONRaw::kDocument, *doc}));
  EXPECT_EQ(back.ID, b.ID);
  EXPECT_EQ(back.Data, b.Data);
  EXPECT_EQ(back.CreateTime, b.CreateTime);
  EXPECT_EQ(back.Zone, 3);

  SparseLogBundle sparse_back;
  auto sdoc = b.ToSparse({"data"}).GetBSON();
  ASSERT_TRUE(sdoc.has_value());
  ASSERT_TRUE(sparse_back.SetBSON(tessary::BSONRaw{tessary::BSONRaw::kDocument, *sdoc}));
  ASSERT_TRUE(sparse_back.Data.has_value());
  EXPECT_EQ(*sparse_back.Data, b.Data);
  EXPECT_FALSE(sparse_back.Name.has_value());

  SparseLogBundle id;
  id.SetIdentifier("");
  EXPECT_FALSE(id.ID.has_value());
}

}  // namespace
}  // namespace corvane::backend
