#include "daemon/internal/subcmd/subcmd.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/ipc/ipc.h"

namespace corvane::daemon::subcmd {
namespace {

using namespace std::chrono_literals;

// `corvaned ipc` with a verb it does not know fails, even with a daemon there to send to,
// rather than send nothing and report success.
TEST(IpcCommand, AnUnknownVerbFails) {
  char tmpl[] = "/tmp/daemon-subcmd.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("CORVANE_SOCKET_DIR", tmpl, 1);
  {
    ipc::Server daemon("ipc-verb-test", false);
    ASSERT_TRUE(daemon.Start(base::Context::Background()).has_value());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    std::unique_ptr<initializer::LockFile> lock;
    auto st = Execute(ctx, {"ipc", "--no-log-file", "--ipc-name", "ipc-verb-test", "pasue"}, lock);
    ASSERT_FALSE(st.has_value()) << "an unknown verb was reported as sent";
    EXPECT_EQ(st.error().Message(), "unknown ipc verb \"pasue\": pause, reinit, status or shutdown");
    daemon.Close();
  }
  ::unsetenv("CORVANE_SOCKET_DIR");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace corvane::daemon::subcmd
