/*
 * Tests decoding against hand-written files. A file in the writer's layout with an extra member
 * decodes field by field. A file that does not exist and four kinds of bad content give errors
 * that callers can tell apart.
 */
#include "internal/endpoints/endpoints.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/timetext.h"

namespace corvane::endpoints {
namespace {

TEST(EndpointsReader, ReadsTheDaemonsFile) {
  std::string path = ::testing::TempDir() + "/endpoints_test.json";
  // As the daemon writes it: indented, no final newline, an unknown member.
  std::ofstream(path) << "{\n  \"api\": \"https://api.test\",\n  \"vantry\": \"https://gw.test:8443\",\n"
                         "  \"cas\": \"-----BEGIN CERTIFICATE-----\\n\",\n  \"updated\": \"2025-05-01T12:00:00.5+02:00\",\n"
                         "  \"later\": [1]\n}";
  auto e = ReadFile(path);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->api, "https://api.test");
  EXPECT_EQ(e->vantry, "https://gw.test:8443");
  EXPECT_EQ(e->cas, "-----BEGIN CERTIFICATE-----\n");
  // The +02:00 offset is folded into the time point, so UTC formatting shows the hour two earlier
  // and keeps the half second.
  EXPECT_EQ(base::FormatRFC3339(e->updated), "2025-05-01T10:00:00.5Z");
  std::filesystem::remove(path);
}

TEST(EndpointsReader, Failures) {
  auto missing = ReadFile(::testing::TempDir() + "/no_endpoints.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  std::string path = ::testing::TempDir() + "/endpoints_bad.json";
  for (std::string body : {"{", "[]", R"({"api": 5})", R"({"updated": "yesterday"})"}) {
    std::ofstream(path) << body;
    auto e = ReadFile(path);
    ASSERT_FALSE(e) << body;
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(e.error().Message().rfind("unable to decode " + path + ": ", 0), 0u) << e.error().Message();
    EXPECT_FALSE(IsNotExist(e.error()));
  }
  // A null member is accepted, unlike the number given for "api" above.
  EXPECT_TRUE(Decode(R"({"api":null})"));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane::endpoints
