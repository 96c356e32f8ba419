/*
 * Checks the probe on a port held by a live listener, on the same port once released, and on an
 * address that cannot be parsed.
 */
#include "daemon/internal/portcheck/portcheck.h"

#include <gtest/gtest.h>

#include "base/net.h"

namespace corvane::daemon::portcheck {
namespace {

TEST(PortCheck, BusyAndFree) {
  auto ln = base::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::string addr = (*ln)->Addr();
  EXPECT_FALSE(IsHostPortFree(addr));
  (*ln)->Close();
  ln->reset();
  EXPECT_TRUE(IsHostPortFree(addr));
  EXPECT_FALSE(IsHostPortFree("not an address"));
}

}  // namespace
}  // namespace corvane::daemon::portcheck
