/*
 * Tests FromFile on small files written to a temporary folder for this process: mixed case, a
 * missing newline, empty content, non-hex text, an over-long id, a very large file and a missing
 * file. It then checks ID on the running machine, but only when one of the two machine-id files
 * exists.
 */
#include "platform/machineid/machineid.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane::machineid {
namespace {

TEST(MachineID, FromFile) {
  // The process id in the folder name keeps test runs that happen at the same time from sharing
  // one file.
  auto dir = std::filesystem::temp_directory_path() / ("machineid-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string content;
    std::string want;  // empty: an error
  } cases[] = {
      {"0123456789ABCDEF0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"", ""},
      {"uninitialized\n", ""},
      {"0123456789abcdef0123456789abcdeg\n", ""},
      {"0123456789abcdef0123456789abcdef0\n", ""},
      {std::string(100000, 'a'), ""},
  };
  for (const auto& c : cases) {
    auto path = (dir / "machine-id").string();
    // Truncating on every case means a short case never reads the tail left by a longer one before
    // it.
    std::ofstream(path, std::ios::trunc) << c.content;
    auto got = FromFile(path);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.content.substr(0, 40);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(FromFile((dir / "missing").string()).has_value());
  std::filesystem::remove_all(dir);
}

TEST(MachineID, ThisMachine) {
  if (!std::filesystem::exists(kSystemdPath) && !std::filesystem::exists(kDbusPath)) {
    GTEST_SKIP() << "this machine has no machine-id file";
  }
  auto id = ID();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->size(), 32u);
  // Two reads must agree, because the id stays the same from one read to the next.
  EXPECT_EQ(*id, *ID());
}

}  // namespace
}  // namespace corvane::machineid
