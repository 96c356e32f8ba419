/*
 * Uses a shell script as the opener that records its argument count and arguments into a file and
 * exits with $FAIL. The test checks that an address full of shell metacharacters arrives verbatim
 * as one argument and that refused addresses never start the opener. It also checks that a
 * non-zero exit and a missing program are reported.
 */
#include "platform/browser/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::browser {
namespace {

TEST(Browser, PassesTheAddressAsOneArgumentAndReportsFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("browser-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto script = dir / "opener";
  auto record = dir / "args";
  // Each value is written followed by "|", so one argument records as "1|<arg>|".
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << record.string() << "\nexit ${FAIL:-0}\n";
  chmod(script.c_str(), 0755);

  std::string url = "https://ui.example/getusertoken?a=1&b=$(touch /tmp/x) ;x";
  ASSERT_TRUE(OpenWith(script.string(), url));
  std::stringstream got;
  got << std::ifstream(record).rdbuf();
  EXPECT_EQ(got.str(), "1|" + url + "|");

  for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "-h", "HTTPX://a"}) {
    std::filesystem::remove(record);
    EXPECT_FALSE(OpenWith(script.string(), bad)) << bad;
    // No record file proves the refusal happened before any process was started.
    EXPECT_FALSE(std::filesystem::exists(record)) << bad;
  }
  EXPECT_TRUE(OpenWith(script.string(), "HTTP://ok"));

  // The child inherits environ, so FAIL reaches the script.
  setenv("FAIL", "3", 1);
  auto st = OpenWith(script.string(), "http://x");
  unsetenv("FAIL");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  EXPECT_FALSE(OpenWith((dir / "missing").string(), "http://x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::browser
