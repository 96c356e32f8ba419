// The helper's channel: answers the helper's configuration requests with the running session's
// update settings, relays its upgrade questions and popups to the menu-bar client, and once
// per daemon run updates a helper whose version differs from the daemon's.
#include "base/select.h"
#include "daemon/internal/runner/runner.h"
#include "internal/update/helper.h"
#include "ipctransport/server.h"
#include "pkgs/version/version.h"

namespace corvane::daemon::runner {
base::Status Runner::StartHelperIPC(const base::Context& ctx, std::string name, bool share) {
  logging::Info("Starting helper IPC server", {{"ipc-name", name}, {"share-ipc", share}});
  auto server = std::make_shared<ipc::Server>(std::move(name), share);
  // The server lives until its read loop closes it, not with any context.
  if (auto st = server->Start(base::Context::Background()); !st) {
    return base::Fail(base::Errorf("unable to start IPC server: {}", st.error()));
  }
  helper_config_notifier_ = std::make_shared<ipc::Notifier<std::string>>();
  helper_config_handed_over_.store(false);
  SetHelperEndpoint(server);
  StartLongTask([this, ctx, server] { HelperReadLoop(ctx, server); }, "helper-read");
  StartLongTask([this, ctx, server] { HelperVersionCheck(ctx, server); }, "helper-version");
  return base::Ok();
}

void Runner::HelperReadLoop(base::Context ctx, std::shared_ptr<ipc::Server> server) {
  while (!ctx.Done()) {
    auto m = server->ReadWithContext(ctx);
    if (!m) {
      logging::Debug("Server read error", {m.error()});
      if (base::Is(m.error(), ipctransport::ErrReceivedClosed()) || ctx.Done()) {
        logging::Info("IPC helper connection closed");
        break;
      }
      logging::Error("Unable to read IPC message", {m.error()});
      continue;
    }
    logging::Debug("Service message received", {{"type", m->msg_type}});
    if (m->msg_type == ipc::MsgTransportEvent) {
      // A helper that comes (back) while a session runs missed what the session sent it and
      // the question for its version; asking it again brings both, through its answer.
      if (m->status == ipctransport::StatusText(ipctransport::StateConnected)) AskHelperConfiguration(ctx, *server);
      continue;
    }
    ipc::MessageType type = m->msg_type;
    if (type == ipc::MsgUpgradeConfirmation && update::IsHelperConfigurationDocument(m->data)) {
      logging::Info("Received legacy helper config response. Swapping message type");
      type = ipc::MsgHelperConfiguration;
    }
    auto tray = systray_server_;
    const bool tray_connected = tray && tray->Connected();
    switch (type) {
      case ipc::MsgUpgradeConfirmation:
        if (!tray_connected) {
          logging::Warn("Daemon server is not connected. Holding upgrade confirmation request until it is",
                        {{"status", EndpointState(tray.get())}});
          HoldUpgradeQuestion(m->data);
          // The client may have come between the check and the hold.
          if (tray && tray->Connected()) DeliverHeldUpgradeQuestion(ctx, *tray);
        } else if (auto st = tray->WriteWithCtx(ctx, ipc::MsgUpgradeAvailable, m->data); !st) {
          logging::Error("Unable to send upgrade confirmation request", {st.error()});
        }
        break;
      case ipc::MsgHelperConfiguration:
        AnswerHelperConfiguration(ctx, *server, m->data);
        break;
      case ipc::MsgPopup:
        if (!tray_connected) {
          logging::Warn("Daemon server is not connected. Ignoring info dialog request",
                        {{"status", EndpointState(tray.get())}});
        } else if (auto st = tray->WriteWithCtx(ctx, ipc::MsgPopup, m->data); !st) {
          logging::Error("Unable to send info dialog request", {st.error()});
        }
        break;
      default:
        break;
    }
  }
  if (ctx.Done()) logging::Info("Stopping helper IPC server");
  server->Close();
}

void Runner::HoldUpgradeQuestion(std::string version) {
  std::lock_guard lock(held_question_mu_);
  held_question_ = HeldQuestion{std::move(version), clock_.Now()};
}

void Runner::DeliverHeldUpgradeQuestion(const base::Context& ctx, ipc::Endpoint& tray) {
  std::optional<HeldQuestion> held;
  {
    std::lock_guard lock(held_question_mu_);
    held.swap(held_question_);
  }
  if (!held) return;
  // The helper no longer waits: a late answer would be taken for its next question.
  if (clock_.Now() - held->asked >= update::kUpgradeAnswerLimit) return;
  if (auto st = tray.WriteWithCtx(ctx, ipc::MsgUpgradeAvailable, held->version); !st) {
    logging::Error("Unable to send upgrade confirmation request", {st.error()});
    std::lock_guard lock(held_question_mu_);
    if (!held_question_) held_question_ = std::move(held);
    return;
  }
  logging::Info("Sent held upgrade confirmation request", {{"version", held->version}});
}

void Runner::AskHelperConfiguration(const base::Context& ctx, ipc::Server& server) {
  {
    std::shared_lock lock(config_mu_);
    // Before the first configuration there is nothing to tell; the session asks once it has one.
    if (!runner_config_ || !runner_config_->agent || runner_config_->agent->Name.empty()) return;
  }
  if (auto st = server.WriteWithCtx(ctx, ipc::MsgHelperConfiguration, ""); !st) {
    logging::Warn("Unable to send config fetch request to the helper", {st.error()});
  }
}

void Runner::AnswerHelperConfiguration(const base::Context& ctx, ipc::Server& server, const std::string& payload) {
  std::optional<ipc::Status> doc;
  {
    std::shared_lock lock(config_mu_);
    if (runner_config_ && runner_config_->agent && !runner_config_->agent->Name.empty()) {
      const UserInfo user = ActiveUser();
      const version::Build build = version::Values();
      doc = ipc::HelperStatus(*runner_config_->agent, user.uid, user.username, build.tag, build.numeric_version);
    }
  }
  // Without a running configuration the helper gets its settings with the next one installed.
  if (!doc) return;
  auto json = ipc::EncodeJSON(*doc);
  if (!json) {
    logging::Error("Unable to encode helper config", {json.error()});
    return;
  }
  if (auto st = server.WriteWithCtx(ctx, ipc::MsgStatus, std::move(*json)); !st) {
    logging::Error("Unable to send config update", {st.error()});
    return;
  }
  if (!helper_config_handed_over_.load() && update::IsHelperConfigurationDocument(payload)) {
    helper_config_notifier_->Set(payload);
    helper_config_handed_over_.store(true);
  }
}

void Runner::HelperVersionCheck(base::Context ctx, std::shared_ptr<ipc::Server> server) {
  auto notifier = helper_config_notifier_;
  struct ResetOnExit {
    std::shared_ptr<ipc::Notifier<std::string>> n;
    ~ResetOnExit() { n->Reset(); }
  } reset{notifier};

  // Helpers of the older protocol only answer an empty upgrade-confirmation message with their
  // configuration; it is asked until one request went out.
  auto [legacy_ctx, stop_legacy] = base::WithCancel(ctx);
  base::CancelOnExit stop_guard(stop_legacy);
  StartLongTask(
      [this, legacy_ctx, server] {
        for (;;) {
          {
            base::Timer tick(clock_, opts_.legacy_request_interval);
            if (base::Select(base::RecvCase(tick.C()), base::DoneCase(legacy_ctx)) == 1) return;
          }
          if (!server->Connected()) continue;
          if (auto st = server->WriteWithCtx(legacy_ctx, ipc::MsgUpgradeConfirmation, ""); !st) {
            if (legacy_ctx.Done()) return;
            logging::Warn("Unable to send legacy config fetch request", {st.error()});
            continue;
          }
          logging::Info("Sent legacy config fetch request");
          return;
        }
      },
      "helper-legacy");

  if (base::Select(base::RecvCase(notifier->Notify()), base::DoneCase(ctx)) == 1) return;
  stop_legacy();
  auto [document, ok] = notifier->Get();
  if (!ok) {
    logging::Error("Received wait for config notification with no data");
    return;
  }
  ipc::HelperConfiguration helper;
  if (auto d = ipc::DecodeJSON(document, helper); !d) {
    logging::Error("Unable to decode helper config", {d.error()});
    return;
  }
  // Compares the versions and updates the helper on its own train when they differ; failures
  // are logged there.
  (void)update::UpgradeHelper(ctx, document, version::Values().tag, opts_.update);
}

}  // namespace corvane::daemon::runner
