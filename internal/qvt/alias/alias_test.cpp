/*
 * Tests Get's order of candidates with a fake environment and machine files in a per-process temp
 * folder, and the placeholder table including trimming and letter case.
 */
#include "internal/qvt/alias/alias.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace corvane::qvt::alias {
namespace {

namespace fs = std::filesystem;

class AliasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qvt-alias-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "dmi");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& value) { std::ofstream(dir_ / name) << value; }
  // Only the alias variable has a value, every other name reads as empty; the machine sources
  // point at the test's dmi folder and machine-id file.
  Sources With(std::string env) {
    return Sources{.getenv = [env](const char* name) { return std::string(name) == kEnvEndpointUniqueID ? env : ""; },
                   .machine = {.dmi_dir = (dir_ / "dmi").string(), .machine_id = (dir_ / "machine-id").string()}};
  }
  fs::path dir_;
};

TEST_F(AliasTest, CandidatesInOrder) {
  Write("dmi/product_serial", "0\n");
  Write("dmi/product_uuid", "4C4C4544-0031\n");
  Write("machine-id", "abcdef\n");
  auto ctx = base::Context::Background();
  EXPECT_EQ(*Get(ctx, With("  My-Laptop ")), "My-Laptop");
  // A placeholder override is skipped; the serial "0" too; the firmware UUID is taken.
  EXPECT_EQ(*Get(ctx, With(" None ")), "4C4C4544-0031");
  Write("dmi/product_serial", " SN-1 \n");
  EXPECT_EQ(*Get(ctx, With("")), "SN-1");
  fs::remove(dir_ / "dmi/product_serial");
  fs::remove(dir_ / "dmi/product_uuid");
  // With both DMI files gone, the machine identifier serves as the UUID candidate.
  EXPECT_EQ(*Get(ctx, With("")), "abcdef");
  Write("machine-id", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
  // Every candidate here is a placeholder, so Get falls back to a random UUID.
  auto random = Get(ctx, With("default string"));
  ASSERT_TRUE(random.has_value());
  EXPECT_TRUE(RE2::FullMatch(*random, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << *random;
  // Each fallback draws a new UUID, so two calls give different values.
  EXPECT_NE(*random, *Get(ctx, With("")));
}

TEST(Placeholder, Table) {
  for (const char* p : {"none", " EMPTY ", "Invalid", "n-a", "Default String", "0", "not applicable", "00000000",
                        "Type2 - Board Serial Number", "ffffffff-ffff-ffff-ffff-ffffffffffff", "", "  "}) {
    EXPECT_TRUE(IsPlaceholder(p)) << p;
  }
  // Near misses such as "n/a" or "00" are not placeholders, since matching is exact after trimming
  // and lower-casing.
  for (const char* v : {"n/a", "00", "serial", "none1"}) EXPECT_FALSE(IsPlaceholder(v)) << v;
}

}  // namespace
}  // namespace corvane::qvt::alias
