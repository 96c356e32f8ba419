#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "daemon/internal/runner/fixtures_test.h"
#include "daemon/internal/runner/runner.h"
#include "ipctransport/testutil.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;
using ipctransport::testing::LogCapture;

// A token file that is there but unusable starts no session from it; the session that the
// menu-bar client then starts runs on another token, so the file's owner is warned.
TEST(Headless, AnUnusableTokenFileIsAWarning) {
  testing::TempFolders dirs;
  const std::string path = (dirs.Root() / "corvane.token").string();
  std::ofstream(path) << "not a token\n";
  xdg::OverrideTokenPath(path);
  LogCapture logs;
  Settings s;
  s.ipc_name = ipctransport::testing::UniqueName("headless");
  s.conn_tracking_disabled = true;  // no connection-watch socket in the machine's folder
  Options o;
  o.helper_ipc_name = ipctransport::testing::UniqueName("headless-helper");
  auto runner = testing::MakeRunner(s, o);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] { return runner->Run(c, nullptr); });
  EXPECT_TRUE(logs.Has("WRN Unable to read token from file", 20s));
  cancel();
  run.wait();
}

}  // namespace
}  // namespace corvane::daemon::runner
