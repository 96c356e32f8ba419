// The pieces the session tests share: a scripted daemon on the real IPC transport, token work
// and CA trust that record what they are asked, and a session on a fake clock with the headless
// status item and dialogs.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/select.h"
#include "clients/internal/systray/tray/tray.h"
#include "internal/icons/icons.h"
#include "internal/ipc/ipc.h"
#include "internal/modes/modes.h"
#include "internal/xdg/xdg.h"
#include "ipctransport/testutil.h"
#include "ostrel/pkgs/token/identity_token.h"
#include "ostrel/pkgs/token/jwt.h"
#include "pellib/login/keyring.h"
#include "platform/keychain/keychain.h"

namespace corvane::clients::tray::testing {

using namespace std::chrono_literals;

// A daemon that answers only what the test tells it to, on the real IPC transport. Given a
// console lookup, its socket is open to every local user and admits the one at the console, as
// the daemon's "corvane" channel does.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::string channel, std::shared_ptr<consoleuser::Lookup> console = nullptr)
      : server_(std::move(channel), console != nullptr) {
    if (console) {
      server_.SetAllowConsoleUser(true);
      server_.SetConsoleLookup(std::move(console));
    }
    auto r = server_.Start(base::Context::Background());
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  ~ScriptedDaemon() { server_.Close(); }

  // The next message of the client, heartbeats (empty status polls) left out unless asked.
  ipctransport::Message Next(bool skip_heartbeats = true) {
    for (;;) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
      base::CancelOnExit guard(cancel);
      auto m = server_.ReadWithContext(ctx);
      if (!m) {
        ADD_FAILURE() << "no message from the client: " << m.error().Message();
        return {};
      }
      if (m->msg_type <= 0) continue;  // transport events
      if (skip_heartbeats && m->msg_type == ipc::MsgStatus && m->data.empty()) continue;
      return *m;
    }
  }
  // The next message of that type; those before it are dropped.
  ipctransport::Message NextOf(ipc::MessageType type) {
    for (;;) {
      auto m = Next();
      if (m.msg_type == type || m.msg_type == 0) return m;
    }
  }
  void Send(ipc::MessageType type, std::string payload) {
    auto r = server_.Write(type, std::move(payload));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  void SendStatus(const ipc::Status& st) {
    auto doc = ipc::EncodeJSON(st);
    ASSERT_TRUE(doc);
    Send(ipc::MsgStatus, *doc);
  }

 private:
  ipc::Server server_;
};

struct TokenCalls {
  std::atomic<int> get_token{0};
  std::atomic<int> start{0};
  std::atomic<int> login{0};
  std::atomic<int> renew{0};
  std::atomic<int> upkeep{0};
  std::atomic<int> forget{0};
  std::atomic<bool> has_issuer{false};
  std::atomic<bool> renew_fails{false};
  std::string token = "tok";
};

// Token work that does the messages of a start and of a login and records the rest. The start
// takes the mode from the stored token, as the real one does, so that the session's signing-CA
// rules see a proxy session.
class RecordingTokenWork final : public TokenWork {
 public:
  RecordingTokenWork(Systray& s, std::shared_ptr<TokenCalls> calls) : s_(s), calls_(std::move(calls)) {}
  base::Result<std::string> GetToken(const base::Context&, const ipc::Configuration&) override {
    ++calls_->get_token;
    calls_->has_issuer = true;
    return calls_->token;
  }
  void SendStart(const base::Context& ctx) override {
    ++calls_->start;
    auto cfg = s_.GetConfig();
    if (!cfg) return;
    ipc::UserInfo info;
    info.uid = s_.UserUID();
    info.username = s_.Username();
    info.log_location = xdg::DataDir();
    if (auto stored = login::TokenFromKeyring("corvane", cfg->api, s_.UserUID())) info.token = stored->raw;
    auto parsed = token::ParseUnverified(info.token);
    const bool proxy = parsed && modes::IsTokenProxySupported(&*parsed);
    info.mode = proxy ? "Proxy" : "Discovery";
    s_.SetUserMode(info.mode);
    s_.SetValidatedCert(!proxy);
    if (!s_.IPC().WriteWithCtx(ctx, ipc::MsgStartSession, *ipc::EncodeJSON(info))) return;
    s_.SetEstablishedSession(true);
    (void)s_.IPC().WriteWithCtx(ctx, ipc::MsgStatus, ipc::kProvideFullStatus);
  }
  void Login(const base::Context& ctx, const base::Context&, const ipc::Configuration&) override {
    ++calls_->login;
    ipc::UserInfo info;
    info.uid = s_.UserUID();
    info.mode = "Proxy";
    info.token = calls_->token;
    info.username = s_.Username();
    s_.SetTokenString(calls_->token);
    (void)s_.IPC().WriteWithCtx(ctx, ipc::MsgLoginToken, *ipc::EncodeJSON(info));
  }
  base::Status RenewToken(const base::Context&, const ipc::Configuration&) override {
    ++calls_->renew;
    if (calls_->renew_fails) return base::Fail("renewal refused");
    return base::Ok();
  }
  void RunUpkeep(const base::Context&) override { ++calls_->upkeep; }
  void CheckForTokenManagerRestart(const base::Context&, const std::optional<ipc::Configuration>&,
                                   const ipc::Configuration&) override {}
  void CheckForRegionChange(const base::Context&, const ipc::Configuration&) override {}
  bool HasIssuer() override { return calls_->has_issuer; }
  void ForgetIssuer() override {
    ++calls_->forget;
    calls_->has_issuer = false;
  }

 private:
  Systray& s_;
  std::shared_ptr<TokenCalls> calls_;
};

class RecordingCertTrust final : public CertTrust {
 public:
  base::Status CreateCertFile(std::string_view) override {
    ++files;
    return base::Ok();
  }
  base::Status AddTrustedCertificate(const base::Context&, std::string_view, std::string_view) override {
    ++added;
    if (fail) return base::Fail("security: refused");
    return base::Ok();
  }
  std::atomic<int> files{0};
  std::atomic<int> added{0};
  std::atomic<bool> fail{false};
};

// Names the client's images in printed menus.
inline std::string ImageName(std::string_view png) {
  struct Named {
    std::string_view bytes;
    const char* name;
  };
  const Named all[] = {{icons::Bytes(), "ok"},          {icons::WarningBytes(), "warning"},
                       {icons::ErrorBytes(), "error"},  {icons::RedBytes(), "red"},
                       {icons::OrangeBytes(), "orange"}, {icons::YellowBytes(), "yellow"},
                       {icons::GreenBytes(), "green"}};
  for (const auto& n : all) {
    if (n.bytes == png) return n.name;
  }
  return "";
}

inline std::string UnsignedJWT(const std::string& claims_json) {
  return token::Base64URLEncode(R"({"alg":"ES256","typ":"JWT"})") + "." + token::Base64URLEncode(claims_json) + "." +
         token::Base64URLEncode("sig");
}

inline ipc::Configuration FullConfig() {
  ipc::Configuration c;
  c.api = "https://api.example.test";
  c.proxy = "https://vantry.example.test";
  c.org = "acme";
  c.listen = "127.0.0.1:3128";
  c.managed_ca = true;
  c.managed_proxy = true;
  c.cas = "-----BEGIN CERTIFICATE-----\n...";
  return c;
}

inline ipc::Status MakeStatus(int64_t code, std::optional<ipc::Configuration> cfg = FullConfig(),
                              int64_t component = ipc::ComponentNone, std::string message = "") {
  ipc::Status st;
  st.code = code;
  st.changed = true;
  st.component = component;
  st.message = std::move(message);
  st.configuration = std::move(cfg);
  return st;
}

// A session on a fake clock against a scripted daemon, with the headless item and dialogs.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The scripted daemon's socket and its lock go to the tests' own folder, never the machine's.
    (void)ipctransport::testing::TestSocketDir();
    channel_ = "corvane-tray-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    root_ = std::filesystem::temp_directory_path() / channel_;
    std::filesystem::create_directories(root_ / "tmp");
    xdg::SetBaseDirsForTesting({.home = root_.string(),
                                .data_home = (root_ / "data").string(),
                                .config_home = (root_ / "config").string(),
                                .config_dirs = {(root_ / "etc").string()}});
    xdg::ResetStateForTesting();
    keychain_ = std::make_shared<keychain::FakeKeychain>();
    login::SetKeychain(keychain_);
    daemon_ = std::make_unique<ScriptedDaemon>(channel_);
    dialogs_ = std::make_shared<dialogs::Headless>(nullptr, std::vector<std::string>{});
  }

  void TearDown() override {
    if (ctx_cancel_) ctx_cancel_();
    if (entry_.joinable()) entry_.join();
    session_.reset();
    daemon_.reset();
    login::SetKeychain(nullptr);
    std::filesystem::remove_all(root_);
  }

  Options MakeOptions() {
    Options o;
    o.channel = channel_;
    o.require_root_daemon = ::geteuid() == 0;
    o.native = [this] {
      auto h = corvane::tray::NewHeadless({.namer = ImageName});
      native_ = h.get();
      return std::unique_ptr<corvane::tray::Native>(std::move(h));
    };
    o.dialogs = dialogs_;
    o.popups.temp_dir = [this] { return (root_ / "tmp").string(); };
    o.token_work = [this](Systray& s) { return std::make_unique<RecordingTokenWork>(s, token_calls_); };
    o.cert_trust = cert_trust_;
    o.signing_check = [this](const base::Context&, std::string_view, uint16_t v, bool) {
      ++signing_checks_;
      return std::pair<uint16_t, base::Status>{v, base::Ok()};
    };
    o.extension.executable = (root_ / "bin" / "corvane").string();
    o.clock = &clock_;
    o.exit = [this](int code) { exits_.TrySend(code); };
    o.machine_id = [] { return base::Result<std::string>("machine-1"); };
    o.current_user = [] { return base::Result<std::pair<std::string, std::string>>(std::pair{"501", "alice"}); };
    o.version = "9.8.7";
    o.version_short = "9.8.7 abc1234 (linux/amd64)";
    o.status_handled = [this](int64_t code) { handled_.TrySend(code); };
    return o;
  }

  // Starts the session and, like the systray command, runs the status item once asked to.
  void Start(Options o) {
    std::tie(ctx_, ctx_cancel_) = base::WithCancel(base::Context::Background());
    session_ = Systray::New(ctx_, std::move(o));
    Systray* s = session_.get();
    base::Context ctx = ctx_;
    entry_ = std::thread([s, ctx] {
      if (base::Select(base::RecvCase(s->StartGUIChannel()), base::DoneCase(ctx)) == 0) s->CreateTray(ctx);
    });
  }
  void Start() { Start(MakeOptions()); }

  // Sends a status and waits until the session's status loop has handled it.
  void Status(const ipc::Status& st) {
    daemon_->SendStatus(st);
    auto code = handled_.Recv(base::Context::Background());
    ASSERT_TRUE(code);
    ASSERT_EQ(*code, st.code);
  }

  // Connects and establishes the session: the full-status request, code 2 and the start message.
  void Establish() {
    auto first = daemon_->Next();
    ASSERT_EQ(first.msg_type, ipc::MsgStatus);
    ASSERT_EQ(first.data, ipc::kProvideFullStatus);
    Status(MakeStatus(ipc::StatusStartRequired));
    ASSERT_EQ(daemon_->Next().msg_type, ipc::MsgStartSession);
    ASSERT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  }

  // Brings the status item up with code 10 and waits until its menu exists.
  void BringUpGUI() {
    Status(MakeStatus(ipc::StatusSigningCertRequired));
    auto cert = daemon_->Next();
    ASSERT_EQ(cert.msg_type, ipc::MsgSigningCertResult);
    ASSERT_TRUE(session_->GUIExists());
  }

  std::string Menu() { return native_->Render(true); }

  // Lets a heartbeat put "Connected" on the IPC line; later ones with the same text change
  // nothing, so the menu no longer depends on when they come.
  void AwaitIPCLine() {
    AdvanceUntil([&] { return Menu().find("  - \"IPC: Connected\" disabled\n") != std::string::npos; });
  }

  // Moves the fake clock on in small steps until done() holds, letting the session's tasks reach
  // their next wait between steps. How far it moves depends on how fast they get there; tests
  // that depend on exact durations arrange for the wait to be registered beforehand instead.
  template <class F>
  void AdvanceUntil(F done, base::Duration step = 100ms, base::Duration limit = 60s) {
    // done() may consume what it looks for: it is asked until it says yes, never again after.
    base::Duration moved{0};
    for (;;) {
      for (int i = 0; i < 2000; ++i) {
        if (done()) return;
        std::this_thread::yield();
      }
      ASSERT_LT(moved, limit) << "nothing happened within the fake time limit";
      clock_.Advance(step);
      moved += step;
    }
  }

  // The next message of the client, moving the fake clock on until it comes.
  ipctransport::Message NextAdvancing() {
    std::optional<ipctransport::Message> got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      got = daemon_->Next();
      done = true;
    });
    AdvanceUntil([&] { return done.load(); });
    reader.join();
    return got.value_or(ipctransport::Message{});
  }

  // Waits until the dialogs have shown n in all.
  std::vector<dialogs::Shown> AwaitDialogs(std::size_t n) {
    AdvanceUntil([&] { return dialogs_->History().size() >= n; });
    return dialogs_->History();
  }

  // Clicks the item titled so as the desktop would, once the button loop waits for clicks (it
  // looks for the menu once a second and drops clicks that come while it is busy).
  void Click(std::string_view title) {
    statusbar::MenuItem* item = session_->FindItem(title);
    ASSERT_NE(item, nullptr) << title << " in\n" << Menu();
    for (int i = 0; i < 4000000; ++i) {
      if (session_->Bar()->Selected(item->ID())) return;
      if (i == 1000) clock_.Advance(1s);
      std::this_thread::yield();
    }
    FAIL() << "nobody took the click on " << title;
  }

  std::string channel_;
  std::filesystem::path root_;
  std::shared_ptr<keychain::FakeKeychain> keychain_;
  std::unique_ptr<ScriptedDaemon> daemon_;
  std::shared_ptr<dialogs::Headless> dialogs_;
  std::shared_ptr<TokenCalls> token_calls_ = std::make_shared<TokenCalls>();
  std::shared_ptr<RecordingCertTrust> cert_trust_ = std::make_shared<RecordingCertTrust>();
  std::atomic<int> signing_checks_{0};
  base::FakeClock clock_;
  base::Chan<int> exits_{8};
  base::Chan<int64_t> handled_{64};
  corvane::tray::Headless* native_ = nullptr;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc ctx_cancel_;
  std::unique_ptr<Systray> session_;
  std::thread entry_;
};

}  // namespace corvane::clients::tray::testing
