/*
 * Builds a per-process temporary directory and checks Check against files with each single execute
 * bit, with none, and against a directory, a missing path and a link.
 */
#include "internal/platform/executable/executable.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane::executable {
namespace {
namespace fs = std::filesystem;

TEST(Check, RegularFilesWithAnyExecuteBit) {
  // The process id keeps concurrent test runs from sharing one directory.
  const fs::path dir = fs::temp_directory_path() / ("executable-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  struct Case {
    const char* name;
    fs::perms perms;
    bool want;
  } cases[] = {
      {"owner", fs::perms::owner_read | fs::perms::owner_exec, true},
      {"group", fs::perms::owner_read | fs::perms::group_exec, true},
      {"other", fs::perms::owner_read | fs::perms::others_exec, true},
      {"none", fs::perms::owner_read | fs::perms::owner_write, false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << "#!/bin/sh\n";
    fs::permissions(dir / c.name, c.perms);
    EXPECT_EQ(Check((dir / c.name).string()), c.want) << c.name;
  }
  // A directory with every permission bit set still fails, because only regular files count.
  fs::permissions(dir / "folder", fs::perms::all);
  EXPECT_FALSE(Check((dir / "folder").string()));
  EXPECT_FALSE(Check((dir / "missing").string()));
  // The link targets the owner-executable file, so following it yields true.
  fs::create_symlink(dir / "owner", dir / "link");
  EXPECT_TRUE(Check((dir / "link").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::executable
