#include "helper/internal/monitor/monitor.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>

#include "base/select.h"
#include "base/task.h"
#include "internal/logging/log.h"
#include "pkgs/version/version.h"

namespace corvane::helper::monitor {
namespace {

constexpr int kClaimPauses = 5;

class Monitor {
 public:
  Monitor(const base::Context& ctx, ipc::Client& client, update::Updater& updater, const Options& opts)
      : ctx_(ctx),
        client_(client),
        updater_(updater),
        opts_(opts),
        clock_(opts.clock ? *opts.clock : base::SystemClock()) {}

  ~Monitor() {
    if (request_.Joinable()) request_.Join();
    if (forced_.Joinable()) forced_.Join();
  }

  base::Status Run() {
    request_ = base::Task::Start([this] { RequestConfiguration(); }, base::kSmallStack, "helper-request");
    for (;;) {
      std::optional<ipctransport::Message> msg;
      std::optional<ipc::Status> status;
      std::size_t which = base::Select(base::DoneCase(ctx_), base::RecvCase(client_.StdCh(), msg),
                                       base::RecvCase(client_.StatusCh(), status));
      if (which == 0) break;
      if ((which == 1 && !msg) || (which == 2 && !status)) {
        // A closed queue would be ready for ever; nothing more comes on it.
        ctx_.Wait();
        break;
      }
      if (which == 1) {
        HandleMessage(*msg);
      } else {
        HandleStatus(*status);
      }
    }
    logging::Debug("IPC reader stopped");
    return base::Fail(ctx_.Err().value_or(base::ErrCanceled()));
  }

 private:
  // Asks the daemon for the working configuration until one request went out.
  void RequestConfiguration() {
    for (;;) {
      if (client_.Connected()) {
        auto st = client_.WriteWithCtx(ctx_, ipc::MsgHelperConfiguration, "");
        if (st) return;
        logging::Error("Unable to send config update", {st.error()});
      } else {
        logging::Debug("Helper client not connected. Skipping sending config update");
      }
      if (!base::Sleep(ctx_, opts_.request_interval, clock_)) {
        logging::Debug("Config fetch stopped");
        return;
      }
    }
  }

  void HandleStatus(const ipc::Status& status) {
    if (!status.helper_configuration) {
      logging::Error("Received status without helper config set");
      return;
    }
    const ipc::HelperConfiguration& in = *status.helper_configuration;
    std::optional<update::Updater::Settings> taken;
    updater_.Modify([&](update::Updater::Settings& s) {
      ipc::HelperConfiguration& cfg = s.config;
      // The user alone is not compared: a new user with the same settings changes nothing.
      const bool same = in.current_version == s.current_version &&
                        in.current_version_numeric == s.current_version_numeric &&
                        in.release_train == cfg.release_train && in.release_train_offset == cfg.release_train_offset &&
                        in.release_train_version == cfg.release_train_version &&
                        in.attended_upgrades == cfg.attended_upgrades;
      if (same) return false;
      // Everything as sent (the train unmapped: a run reads an unknown train as "Unstable"),
      // except the repository, which is the helper's own.
      const std::string repo = cfg.repo;
      cfg = in;
      cfg.repo = repo;
      s.current_version = in.current_version;
      s.current_version_numeric = in.current_version_numeric;
      taken = s;
      return true;
    });
    if (taken) {
      const ipc::HelperConfiguration& cfg = taken->config;
      logging::Info("Updated config", {{"attended-upgrades", cfg.attended_upgrades},
                                       {"current-uid", cfg.current_uid},
                                       {"current-username", cfg.current_username},
                                       {"current-version", taken->current_version},
                                       {"current-version-numeric", taken->current_version_numeric},
                                       {"release-train", cfg.release_train},
                                       {"release-train-offset", cfg.release_train_offset},
                                       {"release-train-version", cfg.release_train_version}});
    }
    if (!configured_) {
      // Releases the update loop's first wait.
      updater_.WaitForInput.Set(true);
      configured_ = true;
    }
  }

  void HandleMessage(const ipctransport::Message& m) {
    switch (m.msg_type) {
      case ipc::MsgHelperConfiguration:
        SendOwnConfiguration();
        break;
      case ipc::MsgUpgradeConfirmation:
        TakeAnswer(m.data);
        break;
      case ipc::MsgCheckForUpdates:
        CheckForUpdates();
        break;
      default:
        break;
    }
  }

  void SendOwnConfiguration() {
    auto data = ipc::EncodeJSON(OwnConfiguration(updater_));
    if (!data) {
      logging::Error("Unable to encode helper config", {data.error()});
      return;
    }
    if (auto st = client_.WriteWithCtx(ctx_, ipc::MsgHelperConfiguration, std::move(*data)); !st) {
      logging::Error("Unable to send config response", {st.error()});
    }
  }

  void TakeAnswer(const std::string& data) {
    nlohmann::json answer;
    std::string why;
    try {
      answer = nlohmann::json::parse(data);
      if (!answer.is_boolean()) why = fmt::format("cannot read a JSON {} as a boolean", answer.type_name());
    } catch (const nlohmann::json::exception& e) {
      why = e.what();
    }
    if (!why.empty()) {
      logging::Error("Unable to unmarshal user response", {{"data", data}, base::MakeError(why)});
      return;
    }
    // An answer with no run to take it is dropped; one that comes before the run waits stays
    // in the slot until the run's wait takes it.
    if (updater_.IsRunning) updater_.WaitForInput.Set(answer.get<bool>());
  }

  void CheckForUpdates() {
    if (updater_.IsRunning) {
      if (!updater_.IsWaitngForUserInput) {
        logging::Warn("Ignoring update check as one is already running");
        return;
      }
      // The pending question ends without installing; the forced run asks again. The ended
      // run lets go of its mark at once; should it still hold it after a few pauses, the check
      // is dropped, since a second run never starts beside it.
      updater_.CancelWait();
      bool claimed = false;
      for (int pause = 0; pause < kClaimPauses && !claimed; ++pause) {
        if (!base::Sleep(ctx_, opts_.cancel_pause, clock_)) return;
        bool expected = false;
        claimed = updater_.IsRunning.compare_exchange_strong(expected, true);
      }
      if (!claimed) {
        logging::Warn("Ignoring update check as one is already running");
        return;
      }
    } else if (bool expected = false; !updater_.IsRunning.compare_exchange_strong(expected, true)) {
      logging::Warn("Ignoring update check as one is already running");
      return;
    }
    // The previous forced run cleared the mark as its last step: this join does not wait.
    if (forced_.Joinable()) forced_.Join();
    forced_ = base::Task::Start([this] { ForcedRun(); }, 0, "helper-check");
  }

  void ForcedRun() {
    // Before the daemon's first configuration there is no installed version to compare with.
    const bool known = !updater_.CurrentVersion().first.empty();
    auto r = updater_.Update(ctx_, update::kUpdateKindApp, true);
    // The run is over; what follows only tells the user.
    updater_.IsRunning = false;
    if (!r) {
      logging::Error("Unable to update agent and/or systray", {r.error()});
      return;
    }
    if (*r) return;
    const char* severity = known ? "info" : "warning";
    const char* text = known ? kLatestVersionText : kCheckNotRunText;
    if (auto st = ipc::SendPopupMessage(ctx_, client_, severity, text); !st) {
      logging::Error("Unable to send popup message", {st.error()});
    }
  }

  base::Context ctx_;
  ipc::Client& client_;
  update::Updater& updater_;
  Options opts_;
  base::Clock& clock_;
  bool configured_ = false;  // the monitor loop's own
  base::Task request_;
  base::Task forced_;
};

}  // namespace

ipc::HelperConfiguration OwnConfiguration(const update::Updater& updater) {
  const version::Build build = version::Values();
  ipc::HelperConfiguration own = updater.HelperConfiguration();
  own.attended_upgrades = false;
  own.current_version = build.tag;
  own.current_version_numeric = build.numeric_version;
  return own;
}

base::Status Start(const base::Context& ctx, ipc::Client& client, update::Updater& updater, Options opts) {
  logging::Info("Initializing IPC client");
  if (auto st = client.Start(ctx); !st) {
    if (ctx.Done()) return base::Ok();
    return base::Fail(base::Wrap(st.error(), "unable to start IPC client"));
  }
  logging::Info("IPC client initialized");
  struct Closer {
    ipc::Client& client;
    ~Closer() { client.Close(); }
  } closer{client};
  Monitor monitor(ctx, client, updater, opts);
  return monitor.Run();
}

}  // namespace corvane::helper::monitor
