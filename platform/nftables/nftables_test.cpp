#include "platform/nftables/nftables.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::nftables {
namespace {

// A process holding more than FD_SETSIZE descriptors changes and reads its rules. Runs in a
// child in a network namespace of its own; exits with 0 when all went as it should.
int RulesWithManyDescriptors() {
  if (::unshare(CLONE_NEWNET) != 0) return 2;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 4096) return 3;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 4;
  std::vector<int> held;
  while (held.empty() || held.back() < 2 * FD_SETSIZE) {
    int fd = ::dup(0);
    if (fd < 0) return 5;
    held.push_back(fd);
  }
  const std::string table = "i45t" + std::to_string(::getpid());
  if (!RunScript("add table inet " + table)) return 6;
  auto listed = Run("list tables");
  if (!listed || listed->find(table) == std::string::npos) return 7;
  for (int fd : held) ::close(fd);
  return 0;
}

TEST(NftablesDeathTest, ACallWorksWhileTheProcessHoldsThousandsOfDescriptors) {
  if (::geteuid() != 0) {
    if (const char* ci = std::getenv("CI"); ci && std::strcmp(ci, "true") == 0) FAIL() << "CI runs as root";
    GTEST_SKIP() << "needs root for a network namespace and its rules";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(RulesWithManyDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::nftables
