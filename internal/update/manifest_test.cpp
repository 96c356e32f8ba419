/*
 * Checks the asset names and stems, JSON decoding with and without artifacts, the encoding of an
 * empty artifact list, and the numeric version mapping with its pre-release bases, refused formats
 * and 64-bit limit.
 */
#include "internal/update/manifest.h"

#include <gtest/gtest.h>

namespace corvane::update {
namespace {

TEST(ManifestTest, NamesAndStems) {
  EXPECT_EQ(ManifestName(kUpdateKindApp), "manifest-app-linux.json");
  EXPECT_EQ(ManifestName(kUpdateKindHelper), "manifest-helper-linux.json");
  EXPECT_EQ(BundleName("manifest-app-linux.json"), "manifest-app-linux.json.sigstore");
  // The stem stops at the first dot, so the version is cut after its major number.
  EXPECT_EQ(ArtifactStem("https://hub.example/releases/app-2.4.0.tar.gz"), "app-2");
  EXPECT_EQ(ArtifactStem("app-helper.tar.gz"), "app-helper");
  EXPECT_EQ(ArtifactStem("noext"), "noext");
}

TEST(ManifestTest, DecodesWithAndWithoutArtifacts) {
  auto m = DecodeManifest(R"({"version":"2.4.0","operations":[{"type":"STOP_WATCHDOG"},
      {"type":"REPLACE_FOLDER","artifactID":"app","pathTo":"/opt/corvane"}]})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->artifacts.empty());
  ASSERT_EQ(m->operations.size(), 2u);
  EXPECT_EQ(m->operations[1].artifactID, "app");
  EXPECT_EQ(m->operations[1].pathTo, "/opt/corvane");

  auto full = DecodeManifest(R"({"artifacts":[{"id":"app","platform":"linux","arch":"amd64",
      "url":"https://x/app-2.4.0.tar.gz","sha256":"AB","size":9223372036854775807}],"operations":[],"version":"2.4.0"})");
  ASSERT_TRUE(full) << full.error().Message();
  ASSERT_EQ(full->artifacts.size(), 1u);
  // The largest int64 size decodes without loss.
  EXPECT_EQ(full->artifacts[0].size, INT64_MAX);
  EXPECT_EQ(full->artifacts[0].sha256, "AB");

  // Written back, the empty artifact list is left out and the operations stay.
  UpdaterManifest plain;
  plain.operations.resize(1);
  plain.operations[0].type = "STOP_WATCHDOG";
  auto bytes = tessary::Encode(tessary::kEncodingJSON, plain);
  ASSERT_TRUE(bytes);
  // An empty artifact list is omitted, the empty version is kept as "", and the operation's empty
  // fields are omitted.
  EXPECT_EQ(tessary::ToString(*bytes), R"({"operations":[{"type":"STOP_WATCHDOG"}],"version":""})");

  // Each of these must fail: an empty document, an array, a mistyped operations member, a string
  // size, and truncated JSON.
  for (const char* bad : {"", "[]", R"({"operations":"x"})", R"({"artifacts":[{"size":"big"}]})", "{"}) {
    EXPECT_FALSE(DecodeManifest(bad)) << bad;
  }
}

TEST(ManifestTest, NumericVersions) {
  struct Case {
    const char* in;
    // For failing cases the message must be "invalid format: " followed by the input.
    const char* out;  // empty: fails
  } cases[] = {
      {"2.3.0", "2.3.0500"},
      {"2.3.1-rc.2", "2.3.1302"},
      {"2.4.0-beta.11", "2.4.0211"},
      {"1.0.0-dev.3", "1.0.0503"},
      {"2.3.0-alpha.150", "2.3.0250"},
      {"2.3.0-beta.50", "2.3.0250"},
      {"2.3.0+build.1", ""},
      {"v2.3.0", ""},
      {"2.3.0-rc1", ""},
      {"2.3.0-RC.1", ""},
      {"2.3", ""},
      {"2.3.0-rc.99999999999999999999", ""},
      {"2.3.0-rc.18446744073709551115", "2.3.018446744073709551415"},
  };
  // ASSERT stops the test at the first case that fails or succeeds wrongly.
  for (const auto& c : cases) {
    auto n = SemanticVersionToNumeric(c.in);
    if (std::string_view(c.out).empty()) {
      ASSERT_FALSE(n) << c.in;
      EXPECT_EQ(n.error().Message(), std::string("invalid format: ") + c.in);
    } else {
      ASSERT_TRUE(n) << c.in;
      EXPECT_EQ(*n, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace corvane::update
