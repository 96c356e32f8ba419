// A minimal systray entry for end-to-end tests: the real session, status item and dialogs,
// with token work (a start and a login in discovery mode) and CA trust that do only what the
// daemon's side of a test needs.
//
//   tray-testentry --channel NAME --native headless|sni [--input FIFO] [--dialogs SCRIPT | --zenity PROGRAM]
//                  --tmp DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/context.h"
#include "clients/internal/systray/tray/tray.h"
#include "quorix/signal.h"

namespace tray = corvane::clients::tray;
namespace base = corvane::base;
namespace ipc = corvane::ipc;

namespace {

// Token work for end-to-end runs: start and login send Discovery-mode messages for the current
// user, GetToken always yields "tok", and renewal, upkeep and the restart and region checks do
// nothing or succeed.
class TestTokenWork final : public tray::TokenWork {
 public:
  explicit TestTokenWork(tray::Systray& s) : s_(s) {}
  base::Result<std::string> GetToken(const base::Context&, const ipc::Configuration&) override {
    // Sets an issuer, so HasIssuer turns true from the first GetToken until ForgetIssuer clears
    // it.
    issuer_ = true;
    return std::string("tok");
  }
  void SendStart(const base::Context& ctx) override {
    ipc::UserInfo info;
    info.uid = s_.UserUID();
    info.username = s_.Username();
    info.mode = "Discovery";
    // Without a configuration nothing is sent and the session stays unestablished.
    if (!s_.GetConfig()) return;
    // If encoding or the write fails, the session is not marked established and no full-status
    // request follows.
    if (auto doc = ipc::EncodeJSON(info); !doc || !s_.IPC().WriteWithCtx(ctx, ipc::MsgStartSession, *doc)) return;
    // Marked established only after the start message went out; the full-status request after it
    // carries no check of its result.
    s_.SetEstablishedSession(true);
    (void)s_.IPC().WriteWithCtx(ctx, ipc::MsgStatus, ipc::kProvideFullStatus);
  }
  void Login(const base::Context& ctx, const base::Context&, const ipc::Configuration&) override {
    ipc::UserInfo info;
    info.uid = s_.UserUID();
    info.username = s_.Username();
    info.mode = "Discovery";
    info.token = "tok";
    // A failed encoding skips the login message; a failed write is ignored.
    if (auto doc = ipc::EncodeJSON(info)) (void)s_.IPC().WriteWithCtx(ctx, ipc::MsgLoginToken, *doc);
  }
  base::Status RenewToken(const base::Context&, const ipc::Configuration&) override { return base::Ok(); }
  void RunUpkeep(const base::Context&) override {}
  void CheckForTokenManagerRestart(const base::Context&, const std::optional<ipc::Configuration>&,
                                   const ipc::Configuration&) override {}
  void CheckForRegionChange(const base::Context&, const ipc::Configuration&) override {}
  bool HasIssuer() override { return issuer_; }
  void ForgetIssuer() override { issuer_ = false; }

 private:
  tray::Systray& s_;
  std::atomic<bool> issuer_{false};
};

// Both CA steps report success without touching any file or trust store.
class AcceptingCertTrust final : public tray::CertTrust {
 public:
  base::Status CreateCertFile(std::string_view) override { return base::Ok(); }
  base::Status AddTrustedCertificate(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
};

// Returns the argument after the first exact match of name, or "" when absent. For example, "--tmp
// /x" gives "/x"; a trailing "--tmp" with no value gives "", since the loop stops one short of the
// end.
std::string Arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmp = Arg(argc, argv, "--tmp");
  tray::Options o;
  o.channel = Arg(argc, argv, "--channel");
  // A root daemon is required only when this process runs as root.
  o.require_root_daemon = ::geteuid() == 0;
  int input = -1;
  // Read-write open keeps opening a FIFO from blocking until a writer appears; without --input, or
  // if open fails, input stays -1.
  if (std::string fifo = Arg(argc, argv, "--input"); !fifo.empty()) input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  // Any --native value other than "sni", including none, selects the headless item.
  if (Arg(argc, argv, "--native") == "sni") {
    o.native = [tmp] {
      std::string icons = tmp + "/icons";
      ::mkdir(icons.c_str(), 0700);
      return corvane::tray::NewStatusNotifier({.icon_dir = icons});
    };
  } else {
    o.native = [input] {
      return std::unique_ptr<corvane::tray::Native>(
          corvane::tray::NewHeadless({.output = corvane::dialogs::StdoutLines(), .input_fd = input}));
    };
  }
  // --zenity wins over --dialogs; with neither, headless dialogs run with an empty list of
  // scripted answers.
  if (std::string zenity = Arg(argc, argv, "--zenity"); !zenity.empty()) {
    o.dialogs = corvane::dialogs::NewZenity({.program = zenity});
  } else if (std::string script = Arg(argc, argv, "--dialogs"); !script.empty()) {
    auto d = corvane::dialogs::Headless::FromFile(corvane::dialogs::StdoutLines(), script);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().Message().c_str());
      // An unreadable dialog script ends the process with 2 before any session starts.
      return 2;
    }
    o.dialogs = *d;
  } else {
    o.dialogs = std::make_shared<corvane::dialogs::Headless>(corvane::dialogs::StdoutLines(),
                                                              std::vector<std::string>{});
  }
  o.popups.temp_dir = [tmp] { return tmp; };
  o.token_work = [](tray::Systray& s) { return std::make_unique<TestTokenWork>(s); };
  o.cert_trust = std::make_shared<AcceptingCertTrust>();
  // Every signing check passes the value through with success.
  o.signing_check = [](const base::Context&, std::string_view, uint16_t v, bool) {
    return std::pair<uint16_t, base::Status>{v, base::Ok()};
  };
  o.extension.executable = tmp + "/bin/corvane";
  o.machine_id = [] { return base::Result<std::string>("test-machine"); };
  // SIGINT cancels the session's context; main returns 0 once RunSession returns, whatever the
  // cause.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  corvane::quorix::InstallSIGINTHandler(cancel);
  tray::RunSession(ctx, std::move(o));
  return 0;
}
