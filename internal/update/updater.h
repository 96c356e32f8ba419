// The update engine: one Updater holds the update settings and the state of runs. An update
// run picks the release of the train from the release hub, asks the user when upgrades are
// attended, verifies the manifest's signature and every artifact's SHA-256, installs the
// manifest's steps with ".old" backups and revert, restarts the service and removes the
// backups. The helper runs it for the application (from its loop and when the user asks);
// the daemon runs it once for the helper.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/notifier.h"
#include "internal/update/files.h"
#include "internal/update/manifest.h"
#include "platform/services/services.h"
#include "selfupdate/selfupdate.h"

namespace corvane::update {

// The release hub's base URL when no setting names one.
inline constexpr std::string_view kDefaultReleaseHub = "https://releases.pellory.com";
// The release repository under the hub when the configuration names none.
inline constexpr std::string_view kDefaultRepo = "releases/corvane";

// How long a run waits for the user's answer to an upgrade question it did not force.
inline constexpr base::Duration kUpgradeAnswerLimit = std::chrono::seconds(600);

// Release trains as a run reads them.
inline constexpr std::string_view kTrainManual = "Manual";
inline constexpr std::string_view kTrainSpecificVersion = "SpecificVersion";
inline constexpr std::string_view kTrainStable = "Stable";
inline constexpr std::string_view kTrainStableMinusN = "StableMinusN";
inline constexpr std::string_view kTrainUnstable = "Unstable";

// A train text as an Updater is built with it: the known trains stay, anything else ("" too)
// is "Stable".
std::string StringToReleaseTrainType(std::string_view text);

// A watchdog: the context that ends once its task has ended, and the function that stops it.
using Watchdog = std::pair<base::Context, base::CancelFunc>;

struct Options {
  // The release hub's base URL (a setting).
  std::string release_hub = std::string(kDefaultReleaseHub);
  // The update-signing public key as PEM text (a setting); the built-in key when empty.
  std::string signing_key_pem;
  // The service manager; systemd when null.
  std::shared_ptr<services::Manager> services;
  // Starts a daemon watchdog under the context; the watchdog package's when empty.
  std::function<Watchdog(const base::Context&)> start_watchdog;
  // Where waits are measured; the system clock when null.
  base::Clock* clock = nullptr;
  // The pause added to every loop interval, whole seconds from 0 to 59; drawn at random when
  // empty.
  std::function<int()> jitter;
  // Who installed files belong to.
  Owner owner;
  // The release source for a hub URL; an HTTP source when empty.
  std::function<base::Result<std::shared_ptr<selfupdate::Source>>(const std::string&)> new_source;
  // Called when the loop task fails unexpectedly, after it logged why; ends the process with
  // status 1 when empty.
  std::function<void()> on_panic;
  // The most one artifact may expand to when it is extracted.
  int64_t max_expanded = kMaxExpandedSize;
};

// One entry of the revert list.
struct ChangeRevert {
  std::string Type;
  std::string Path;  // the step's pathTo; empty for STOP_WATCHDOG
  // For a folder moved into place from pathFrom: where it came from, so that a revert moves
  // it back instead of deleting it.
  std::string From;
  // The ".old" backup this step made of what it replaced; empty when it made none.
  std::string Backup;
};

// The artifacts of a manifest by id, with their downloaded bytes.
using Artifacts = std::map<std::string, UpdaterArtifact>;

// The logger the release source writes through: each line as "Updater" at debug level.
class UpdateLogger final : public selfupdate::Logger {
 public:
  void Print(std::string_view text) override;
  void Printf(std::string_view text) override;
};

class Updater {
 public:
  // client: the helper's connection to the daemon, used to ask the user; may be null.
  Updater(ipc::HelperConfiguration config, std::shared_ptr<ipc::Endpoint> client, Options opts = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One update run of a kind (kUpdateKindApp or kUpdateKindHelper): true when the run is
  // handled (installed, declined, or skipped for the Manual train), false when there was
  // nothing newer or the run failed. The caller claims IsRunning first.
  base::Result<bool> Update(const base::Context& ctx, int kind, bool forced);

  // Starts the helper's loop ("24h", "1h30m": no days) and returns.
  base::Status Start(const base::Context& ctx, std::string_view interval);
  // Ends a pending wait for the user's answer.
  void CancelWait();

  // The user's answer to an upgrade question; also signalled once when the first
  // configuration arrives, which starts the loop.
  ipc::Notifier<bool> WaitForInput;
  std::atomic<bool> IsRunning{false};
  std::atomic<bool> IsWaitngForUserInput{false};

  // The installed version, its numeric form and the update settings, read or changed together
  // under one lock, so that a run never starts from a version of one configuration and the
  // train of another.
  struct Settings {
    std::string current_version;
    std::string current_version_numeric;
    ipc::HelperConfiguration config;
  };
  Settings Snapshot() const;
  // Runs fn on the settings under the write lock; they are stored back when it returns true.
  bool Modify(const std::function<bool(Settings&)>& fn);

  // The installed version that runs compare against, and its numeric form.
  std::pair<std::string, std::string> CurrentVersion() const;
  void SetCurrentVersion(std::string version, std::string numeric);
  ipc::HelperConfiguration HelperConfiguration() const;
  void SetHelperConfiguration(ipc::HelperConfiguration config);

  // The helper's running watchdog, which STOP_WATCHDOG stops.
  void SetWatchdog(Watchdog w);
  // Whether a watchdog was ever started by or handed to this updater.
  bool HasWatchdog() const;

  // --- the install half ---

  // Runs the steps in order; the revert list as it stands and the first error.
  std::pair<std::vector<ChangeRevert>, base::Status> ExecuteOperations(const base::Context& ctx,
                                                                       std::vector<UpdaterOperation>& operations,
                                                                       const Artifacts& artifacts);
  // Undoes the steps of a failed install, last first; failures are only logged.
  void Revert(const base::Context& ctx, const std::vector<ChangeRevert>& changes);
  // Removes the ".old" backups after a successful install: every backup the install made
  // (changes), wherever it lies, and a backup of a step's path in the product's folders.
  void CleanupBackups(const std::vector<UpdaterOperation>& operations, const std::vector<ChangeRevert>& changes = {});
  base::Status StopService(const base::Context& ctx, const std::string& path, std::string_view type);
  base::Status StartService(const base::Context& ctx, const std::string& path, std::string_view type);
  // Starts the updated service unless it already runs.
  base::Status UpdateConfigAndRestart(const base::Context& ctx, int kind);

 private:
  base::Status ArtifactStep(const base::Context& ctx, UpdaterOperation& o, const Artifacts& artifacts,
                            std::vector<ChangeRevert>& changes, std::vector<std::unique_ptr<TarReader>>& open);
  // scoped_from, scoped_to: the step's paths as the manifest wrote them, for the scope check.
  base::Status LocalReplace(const base::Context& ctx, UpdaterOperation& o, const std::string& scoped_from,
                            const std::string& scoped_to, std::vector<ChangeRevert>& changes);
  base::Status StopWatchdog(const base::Context& ctx, std::vector<ChangeRevert>& changes);
  base::Status ReplaceWatchdog(const base::Context& ctx);
  // The logged-in user whose own manager an agent step addresses; none for system units. The
  // uid must be all digits.
  base::Result<std::optional<services::User>> StepUser(bool agent) const;
  base::Result<std::string> DownloadAsset(const base::Context& ctx, selfupdate::Source& source,
                                          const selfupdate::Release& release, int64_t asset_id);
  base::Result<std::shared_ptr<selfupdate::Source>> NewSource() const;
  base::Result<bool> AskUser(const base::Context& ctx, bool forced, const std::string& version,
                             const ipc::HelperConfiguration& cfg, const std::string& current);
  void Loop(base::Context ctx, base::Duration interval, base::Duration jitter);

  Options opts_;
  std::shared_ptr<ipc::Endpoint> client_;

  mutable std::shared_mutex mu_;  // the versions and the configuration
  std::string current_version_;
  std::string current_version_numeric_;
  ipc::HelperConfiguration config_;

  mutable std::mutex watchdog_mu_;
  base::CancelFunc watchdog_cancel_;
  std::optional<base::Context> watchdog_done_;

  std::mutex wait_mu_;
  base::CancelFunc waiting_ctx_cancel_;

  base::CancelFunc stop_loop_;
  base::Task loop_;
};

}  // namespace corvane::update
