#include "daemon/internal/runner/rights.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "daemon/internal/runner/fixtures_test.h"
#include "daemon/internal/runner/runner.h"
#include "ipctransport/testutil.h"
#include "pellib/login/keyring.h"
#include "platform/keychain/keychain.h"
#include "platform/consoleuser/consoleuser.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;
using ipctransport::testing::LogCapture;

constexpr uid_t kSelf = 0;
constexpr uid_t kActive = 1001;
constexpr uid_t kConsole = 1002;

// Messages that act on the whole machine take the pause rule; the others only need a peer the
// channel admits.
TEST(Rights, MessageTable) {
  struct Case {
    ipc::MessageType type;
    std::optional<uid_t> peer;
    Right want;
  } cases[] = {
      {ipc::MsgRenewedToken, kConsole, Right::kRefused},
      {ipc::MsgRenewedToken, kActive, Right::kAllowed},
      {ipc::MsgRenewedToken, 0, Right::kAllowed},
      {ipc::MsgRenewedToken, std::nullopt, Right::kRefused},
      {ipc::MsgExtensionDisconnects, kConsole, Right::kRefused},
      {ipc::MsgExtensionDisconnects, kActive, Right::kAllowed},
      {ipc::MsgReload, kConsole, Right::kRefused},
      {ipc::MsgReload, kActive, Right::kAllowed},
      {ipc::MsgReinit, kConsole, Right::kRefused},
      {ipc::MsgTogglePause, kConsole, Right::kRefused},
      {ipc::MsgTogglePause, kActive, Right::kAllowed},
      {ipc::MsgShutdown, kConsole, Right::kRefused},
      {ipc::MsgShutdown, 0, Right::kAllowed},
      // What the menu-bar client of any admitted user needs.
      {ipc::MsgStatus, kConsole, Right::kAllowed},
      {ipc::MsgStartSession, kConsole, Right::kAllowed},
      {ipc::MsgHealthCheck, kConsole, Right::kAllowed},
      {ipc::MsgTransportEvent, std::nullopt, Right::kAllowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageRight(c.type, c.peer, kSelf, std::to_string(kActive)), c.want)
        << "type " << c.type << " peer " << (c.peer ? std::to_string(*c.peer) : "unknown");
  }
  // Without a session user only root and the daemon's own user may.
  EXPECT_EQ(MessageRight(ipc::MsgReload, kActive, kSelf, ""), Right::kRefused);
  EXPECT_EQ(MessageRight(ipc::MsgReload, 4242, 4242, ""), Right::kAllowed);
}

// A system user made for the test and removed after it.
class ThrowawayUser {
 public:
  explicit ThrowawayUser(const std::string& tag) {
    if (::geteuid() != 0) return;
    std::mt19937 rng{std::random_device{}()};
    name_ = fmt::format("cvr{}{}{:04x}", ::getpid() % 100000, tag, rng() & 0xffff);
    // Other tests add users at the same time; useradd refuses while the password file is locked.
    for (int i = 0; i < 50; ++i) {
      auto r = base::RunProcess(base::Context::Background(),
                                {.argv = {"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                          "/usr/sbin/nologin", name_}});
      if (r && r->Success()) break;
      error_ = r ? r->err : r.error().Message();
      std::this_thread::sleep_for(100ms);
    }
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ThrowawayUser() {
    if (!uid_) return;
    for (int i = 0; i < 50; ++i) {
      auto r = base::RunProcess(base::Context::Background(), {.argv = {"/usr/sbin/userdel", name_}});
      if (r && r->Success()) return;
      std::this_thread::sleep_for(100ms);
    }
  }
  std::optional<uid_t> uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  std::optional<uid_t> uid_;
  gid_t gid_ = 0;
  std::string error_;
};

// The daemon's menu-bar channel, shared with every user as in service mode, with a session of
// one user while another (or the session's user) sits at the console. Each sender is the independent IPC peer run as
// that user, so the kernel reports its real user id.
class RightsOverSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "CI runs as root: sending as other users needs it";
      GTEST_SKIP() << "needs root to make users and send as them";
    }
    for (auto* u : {&active_, &console_, &other_}) {
      ASSERT_TRUE(u->uid().has_value()) << "unable to add a user: " << u->error();
    }
    auto g = testgateway::Gateway::Start();
    ASSERT_TRUE(g.has_value());
    gw_ = std::move(*g);
    login::SetKeychain(std::make_shared<keychain::FakeKeychain>());

    name_ = ipctransport::testing::UniqueName("rights");
    Settings s;
    s.ipc_name = name_;
    s.service_mode = true;
    s.conn_tracking_disabled = true;  // no connection-watch socket in the machine's folder
    s.tls.ca_pem = gw_->CAPem();
    Options o;
    o.helper_ipc_name = ipctransport::testing::UniqueName("rights-helper");
    console_lookup_ = std::make_shared<consoleuser::Fake>(*console_.uid());
    o.console = console_lookup_;
    runner_ = testing::MakeRunner(s, o, gw_->URL());

    // The session runs for the active user with a token the gateway takes.
    current_ = NewToken("first");
    gw_->RequireToken(current_);
    auto parsed = token::ParseUnverified(current_);
    ASSERT_TRUE(parsed.has_value());
    ipc::UserInfo u;
    u.uid = std::to_string(*active_.uid());
    u.username = "alice";
    u.mode = "Discovery";
    u.token = current_;
    runner_->SetActiveInfo(u, std::make_shared<const token::IdentityToken>(std::move(*parsed)));

    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    run_ = std::async(std::launch::async, [this] { return runner_->Run(ctx_, nullptr); });
    for (auto until = std::chrono::steady_clock::now() + 20s; runner_->CurrentStatus().code < ipc::StatusIPCReady;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the channel did not open";
      std::this_thread::sleep_for(10ms);
    }
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (run_.valid()) run_.wait();
    runner_.reset();
    login::SetKeychain(nullptr);
  }

  // A token of the gateway's issuer and audience, valid for an hour, told apart by `tag`.
  std::string NewToken(const std::string& tag) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return testing::Token({"@usertoken:name=alice"}, {{"iss", gw_->URL()},
                                                       {"aud", {"corvane"}},
                                                       {"exp", now + 3600},
                                                       {"jti", tag}})
        .second;
  }

  // Runs the peer as `uid` and sends one message; its exit status (0: delivered).
  int SendAs(uid_t uid, gid_t gid, ipc::MessageType type, const std::string& text) {
    ipctransport::testing::Process peer(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
         "/usr/bin/python3", ipctransport::testing::SourceDir() + "/tests/fixtures/ipcpeer/ipcpeer.py", "client",
         ipctransport::SocketPath(name_), "--send-text", fmt::format("{}:{}", type, text)});
    const int rc = peer.Wait();
    last_output_ = peer.Output();
    return rc;
  }
  // Waits until the channel has a client slot free again.
  void AwaitDisconnected() {
    for (auto until = std::chrono::steady_clock::now() + 20s; runner_->SystrayEndpoint()->Connected();) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon did not see the peer go";
      std::this_thread::sleep_for(10ms);
    }
  }
  static int Count(LogCapture& logs, std::string_view text) {
    int n = 0;
    for (const auto& l : logs.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // A restarted session looks for its token in the test's folders and waits there for a login.
  testing::TempFolders folders_;
  ThrowawayUser active_{"a"};
  ThrowawayUser console_{"c"};
  ThrowawayUser other_{"o"};
  std::unique_ptr<testgateway::Gateway> gw_;
  std::shared_ptr<consoleuser::Fake> console_lookup_;
  std::string name_;
  std::string current_;
  std::unique_ptr<Runner> runner_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::future<base::Status> run_;
  std::string last_output_;
};

TEST_F(RightsOverSocketTest, SenderByMessage) {
  enum class Sender { kRoot, kActive, kConsole, kOther };
  enum class Answer { kApplied, kRefused, kNotAdmitted };
  struct Case {
    Sender sender;
    ipc::MessageType type;
    Answer want;
  } cases[] = {
      {Sender::kOther, ipc::MsgRenewedToken, Answer::kNotAdmitted},
      {Sender::kConsole, ipc::MsgRenewedToken, Answer::kRefused},
      {Sender::kConsole, ipc::MsgExtensionDisconnects, Answer::kRefused},
      {Sender::kConsole, ipc::MsgReload, Answer::kRefused},
      {Sender::kActive, ipc::MsgRenewedToken, Answer::kApplied},
      {Sender::kActive, ipc::MsgExtensionDisconnects, Answer::kApplied},
      {Sender::kActive, ipc::MsgReload, Answer::kApplied},
      {Sender::kRoot, ipc::MsgRenewedToken, Answer::kApplied},
      {Sender::kRoot, ipc::MsgReload, Answer::kApplied},
  };
  LogCapture logs;
  int n = 0;
  for (const auto& c : cases) {
    const ThrowawayUser* user = c.sender == Sender::kActive    ? &active_
                                : c.sender == Sender::kConsole ? &console_
                                : c.sender == Sender::kOther   ? &other_
                                                               : nullptr;
    const uid_t uid = user ? *user->uid() : 0;
    const gid_t gid = user ? user->gid() : 0;
    SCOPED_TRACE(fmt::format("case {}: uid {} type {}", n++, uid, c.type));
    std::string payload = c.type == ipc::MsgExtensionDisconnects ? "3" : "";
    const std::string before = runner_->GetActiveAuth().token_string;
    if (c.type == ipc::MsgRenewedToken) {
      payload = NewToken(std::to_string(n));
      gw_->RequireToken(payload);  // the gateway would take it
    }
    const int refused_before = Count(logs, fmt::format("peer-uid={}", uid));
    const int sessions_before = Count(logs, "Active sessions");
    const int failures_before = Count(logs, "Network extension disconnected unexpectedly");

    // Only the console user reaches the channel: the session's user sends from the console,
    // and so does the other console user when it is their turn.
    console_lookup_->Set(c.sender == Sender::kActive ? *active_.uid() : *console_.uid());
    const int rc = SendAs(uid, gid, c.type, payload);
    if (c.want == Answer::kNotAdmitted) {
      EXPECT_NE(rc, 0) << "a user neither root nor at the console got through: " << last_output_;
      continue;
    }
    ASSERT_EQ(rc, 0) << last_output_;
    auto wait_for = [&](auto done) {
      for (auto until = std::chrono::steady_clock::now() + 20s; !done();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
      }
      return true;
    };
    if (c.want == Answer::kRefused) {
      ASSERT_TRUE(wait_for([&] { return Count(logs, fmt::format("peer-uid={}", uid)) > refused_before; }))
          << "no refusal";
      EXPECT_EQ(runner_->GetActiveAuth().token_string, before) << "the token changed";
      EXPECT_EQ(Count(logs, "Active sessions"), sessions_before) << "the session restarted";
      EXPECT_EQ(Count(logs, "Network extension disconnected unexpectedly"), failures_before)
          << "the failure was counted";
    } else if (c.type == ipc::MsgRenewedToken) {
      EXPECT_TRUE(wait_for([&] { return runner_->GetActiveAuth().token_string == payload; }))
          << "the token was not taken";
    } else if (c.type == ipc::MsgReload) {
      EXPECT_TRUE(wait_for([&] { return Count(logs, "Active sessions") > sessions_before; })) << "no restart";
    } else {
      EXPECT_TRUE(wait_for([&] {
        return Count(logs, "Network extension disconnected unexpectedly") > failures_before;
      })) << "the failure was not counted";
    }
    AwaitDisconnected();
  }
}

}  // namespace
}  // namespace corvane::daemon::runner
