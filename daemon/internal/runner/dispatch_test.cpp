#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/select.h"
#include "daemon/internal/runner/fixtures_test.h"
#include "daemon/internal/runner/runner.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/messages.h"
#include "ipctransport/testutil.h"

namespace corvane::daemon::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipctransport::testing::LogCapture;
using testing::MakeRunner;
using testing::Token;

// The daemon's main loop with its menu-bar channel in a folder of the test's own, and a
// client on it as the menu-bar program.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/runner-dispatch.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("CORVANE_SOCKET_DIR");
    if (old) old_socket_dir_ = old;
    ::setenv("CORVANE_SOCKET_DIR", dir_.c_str(), 1);
    Settings s;
    s.ipc_name = "tray-test";
    Options o;
    o.helper_ipc_name = "helper-test";
    // Sessions wait at their first request, to a platform that is not there.
    auto closed = base::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(closed.has_value());
    api_ = "https://127.0.0.1:" + std::to_string((*closed)->Port());
    (*closed)->Close();
    runner_ = MakeRunner(s, o, api_);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    run_ = std::async(std::launch::async, [this] { return runner_->Run(ctx_, nullptr); });
    client_ = std::make_unique<ipc::Client>("tray-test");
    // The client lives on this context; it ends with the test.
    std::tie(read_ctx_, stop_reading_) = base::WithCancel(base::Context::Background());
    ASSERT_TRUE(client_->Start(read_ctx_).has_value());
    // A menu-bar client keeps reading what the daemon sends.
    reader_ = std::thread([this, c = read_ctx_] {
      std::optional<ipc::Status> status;
      std::optional<ipctransport::Message> m;
      while (base::Select(base::RecvCase(client_->StatusCh(), status), base::RecvCase(client_->StdCh(), m),
                          base::DoneCase(c)) != 2) {
      }
    });
  }
  void TearDown() override {
    // The client reads on while the daemon goes down and sends its last status.
    cancel_();
    if (run_.valid()) run_.wait();
    if (stop_reading_) stop_reading_();
    if (reader_.joinable()) reader_.join();
    if (client_) client_->Close();
    runner_.reset();
    if (old_socket_dir_) {
      ::setenv("CORVANE_SOCKET_DIR", old_socket_dir_->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_SOCKET_DIR");
    }
    fs::remove_all(dir_);
  }

  void Send(ipc::MessageType type, std::string payload) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    auto st = client_->WriteWithCtx(ctx, type, std::move(payload));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  void Start(const std::string& username, const std::string& token) {
    ipc::UserInfo u;
    u.uid = std::to_string(::geteuid());
    u.mode = "Discovery";
    u.username = username;
    u.token = token;
    auto json = ipc::EncodeJSON(u);
    ASSERT_TRUE(json.has_value());
    Send(ipc::MsgStartSession, *json);
  }
  // Messages are handled in arrival order: once a health check sent after the others has
  // run, those were handled.
  void Drain(LogCapture& logs) {
    const int before = Count(logs, "Health Check Completed");
    Send(ipc::MsgHealthCheck, "");
    for (auto until = std::chrono::steady_clock::now() + 20s; Count(logs, "Health Check Completed") == before;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the health check request was not handled";
      std::this_thread::sleep_for(10ms);
    }
  }
  static int Count(LogCapture& logs, std::string_view text) {
    int n = 0;
    for (const auto& l : logs.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  fs::path dir_;
  std::optional<std::string> old_socket_dir_;
  std::string api_;
  std::unique_ptr<Runner> runner_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::future<base::Status> run_;
  std::unique_ptr<ipc::Client> client_;
  base::Context read_ctx_ = base::Context::Background();
  base::CancelFunc stop_reading_;
  std::thread reader_;
};

// The active user's name is kept in lower case; a start for the same user and token in other
// letter case is the running session, not a new one.
TEST_F(DispatchTest, AStartForTheSameUserInOtherCaseKeepsTheSession) {
  LogCapture logs;
  auto [tok, text] = Token({"@usertoken:name=alice", "@source:type=HTTP"}, {{"iss", api_}});
  Start("Alice", text);
  Drain(logs);
  EXPECT_EQ(runner_->ActiveUser().username, "alice");
  EXPECT_EQ(Count(logs, "Active sessions"), 1);
  Start("ALICE", text);
  Drain(logs);
  EXPECT_EQ(Count(logs, "Active sessions"), 1) << "no second session";
  // Another user does start one.
  auto [tok2, text2] = Token({"@usertoken:name=bob", "@source:type=HTTP"}, {{"iss", api_}});
  Start("bob", text2);
  Drain(logs);
  EXPECT_EQ(Count(logs, "Active sessions"), 2);
}

}  // namespace
}  // namespace corvane::daemon::runner
