// The driving half of the update engine: one update run, and the helper's loop.
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "base/duration.h"
#include "base/select.h"
#include "internal/logging/log.h"
#include "internal/update/updater.h"
#include "internal/update/validator/validator.h"
#include "semver/semver.h"

namespace corvane::update {
namespace {

// Attempts per asset in DownloadAsset, with a one-second pause after each failure.
constexpr int kDownloadAttempts = 5;
constexpr auto kDownloadPause = std::chrono::seconds(1);
// Loop waits this long instead of the interval after an update that failed for a reason other than
// cancellation.
constexpr auto kRetryAfterFailure = std::chrono::hours(1);

// Lets Loop tell a stopped context apart from a real failure.
bool IsCanceled(const base::Error& e) { return base::Is(e, base::ErrCanceled()); }

// Captures at most 64 frames; backtrace_symbols returns a single allocation, freed once, and a
// null result yields an empty string.
std::string Stacktrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) out += std::string(names[i]) + "\n";
  std::free(names);
  return out;
}

}  // namespace

// Only an exact match with one of the four names is kept; any other text, including an empty one,
// maps to the Stable train.
std::string StringToReleaseTrainType(std::string_view text) {
  for (std::string_view t : {kTrainManual, kTrainUnstable, kTrainStableMinusN, kTrainSpecificVersion}) {
    if (text == t) return std::string(t);
  }
  return std::string(kTrainStable);
}

// Print logs under the key "info", Printf under "msg"; both log at debug level and format nothing.
void UpdateLogger::Print(std::string_view text) { logging::Debug("Updater", {{"info", text}}); }
void UpdateLogger::Printf(std::string_view text) { logging::Debug("Updater", {{"msg", text}}); }

// Falls back to the systemd services when none are injected.
Updater::Updater(ipc::HelperConfiguration config, std::shared_ptr<ipc::Endpoint> client, Options opts)
    : opts_(std::move(opts)), client_(std::move(client)), config_(std::move(config)) {
  if (!opts_.services) opts_.services = services::NewSystemd();
}

// Stops the loop's context before joining so its Select or Sleep returns. It then cancels any
// pending user wait under wait_mu_.
Updater::~Updater() {
  if (stop_loop_) stop_loop_();
  if (loop_.Joinable()) loop_.Join();
  std::lock_guard lock(wait_mu_);
  if (waiting_ctx_cancel_) waiting_ctx_cancel_();
}

std::pair<std::string, std::string> Updater::CurrentVersion() const {
  std::shared_lock lock(mu_);
  return {current_version_, current_version_numeric_};
}

// All three values are copied under one lock, so a run never sees a version from one update and a
// configuration from another.
Updater::Settings Updater::Snapshot() const {
  std::shared_lock lock(mu_);
  return Settings{current_version_, current_version_numeric_, config_};
}

// fn works on a copy: returning false discards every change, and true commits all three at once.
// fn runs with mu_ held exclusively, so it must not call methods that lock mu_.
bool Updater::Modify(const std::function<bool(Settings&)>& fn) {
  std::unique_lock lock(mu_);
  Settings s{current_version_, current_version_numeric_, config_};
  if (!fn(s)) return false;
  current_version_ = std::move(s.current_version);
  current_version_numeric_ = std::move(s.current_version_numeric);
  config_ = std::move(s.config);
  return true;
}

void Updater::SetCurrentVersion(std::string version, std::string numeric) {
  std::unique_lock lock(mu_);
  current_version_ = std::move(version);
  current_version_numeric_ = std::move(numeric);
}

ipc::HelperConfiguration Updater::HelperConfiguration() const {
  std::shared_lock lock(mu_);
  return config_;
}

void Updater::SetHelperConfiguration(ipc::HelperConfiguration config) {
  std::unique_lock lock(mu_);
  config_ = std::move(config);
}

// The pair's first member is the completion signal that HasWatchdog tests; the second is its
// cancel function.
void Updater::SetWatchdog(Watchdog w) {
  std::lock_guard lock(watchdog_mu_);
  watchdog_done_ = std::move(w.first);
  watchdog_cancel_ = std::move(w.second);
}

bool Updater::HasWatchdog() const {
  std::lock_guard lock(watchdog_mu_);
  return watchdog_done_.has_value();
}

// Reaches only the wait AskUser has in place; when nothing is waiting it does nothing.
void Updater::CancelWait() {
  std::lock_guard lock(wait_mu_);
  if (waiting_ctx_cancel_) waiting_ctx_cancel_();
}

// An injected factory takes precedence; otherwise an HTTP source for release_hub is created, and
// its unique pointer is moved into a shared one.
base::Result<std::shared_ptr<selfupdate::Source>> Updater::NewSource() const {
  if (opts_.new_source) return opts_.new_source(opts_.release_hub);
  auto s = selfupdate::NewHttpSource(opts_.release_hub);
  if (!s) return base::Fail(s.error());
  return std::shared_ptr<selfupdate::Source>(std::move(*s));
}

// Returns the first successful body. Each failure is remembered, and the pause also follows the
// last attempt. A context ended during a pause returns that error directly instead of the wrapped
// download error.
base::Result<std::string> Updater::DownloadAsset(const base::Context& ctx, selfupdate::Source& source,
                                                 const selfupdate::Release& release, int64_t asset_id) {
  base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  // Replaced on every failure, so the final message carries the error of the fifth attempt.
  base::Error last = base::MakeError("");
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    auto body = source.DownloadReleaseAsset(ctx, &release, asset_id);
    if (body) return body;
    last = body.error();
    if (auto st = base::Sleep(ctx, kDownloadPause, clock); !st) return base::Fail(st.error());
  }
  return base::Fail(base::Errorf("unable to download release asset ID {}: {}", asset_id, last));
}

// Asks the user through the daemon whether to install version; true to go on.
base::Result<bool> Updater::AskUser(const base::Context& ctx, bool forced, const std::string& version,
                                    const ipc::HelperConfiguration& cfg, const std::string& current) {
  if (!client_ || !client_->Connected()) {
    return base::Fail("client is not connected to send upgrade confirmation request");
  }
  // The wait is in place before the question leaves, so that an answer or a CancelWait that
  // follows the question at once always finds it.
  base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  // A forced run waits without a time limit and ends only on cancellation; otherwise the wait
  // times out after kUpgradeAnswerLimit.
  auto [wait_ctx, cancel] = forced ? base::WithCancel(ctx) : base::WithTimeout(ctx, kUpgradeAnswerLimit, &clock);
  {
    std::lock_guard lock(wait_mu_);
    waiting_ctx_cancel_ = cancel;
  }
  IsWaitngForUserInput = true;
  // Clears the flag, detaches the cancel so a later CancelWait cannot reach it, then cancels to
  // release the context.
  auto end_wait = [&] {
    IsWaitngForUserInput = false;
    {
      std::lock_guard lock(wait_mu_);
      waiting_ctx_cancel_ = nullptr;
    }
    cancel();
  };
  // The question is sent under the caller's context, not wait_ctx, so the answer limit does not
  // cover sending.
  if (auto st = client_->WriteWithCtx(ctx, ipc::MsgUpgradeConfirmation, version); !st) {
    end_wait();
    return base::Fail(base::Errorf("unable to send upgrade confirmation request: {}", st.error()));
  }
  logging::Info("Waiting for user confirmation to proceed with upgrade...",
                {{"release-train", cfg.release_train},
                 {"release-train-offset", cfg.release_train_offset},
                 {"release-train-version", cfg.release_train_version},
                 {"current", current},
                 {"latest", version}});
  // Index 0 means an answer arrived; index 1 means the wait was cancelled or timed out.
  std::size_t which = base::Select(base::RecvCase(WaitForInput.Notify()), base::DoneCase(wait_ctx));
  // Read before end_wait, whose cancel would otherwise replace a timeout with a cancellation.
  std::optional<base::Error> ended = wait_ctx.Err();
  end_wait();
  if (which == 1) return base::Fail(*ended);
  // present false means the notification came without an answer stored.
  auto [answer, present] = WaitForInput.Get();
  if (!present) return base::Fail("received wait for input notification with no value");
  if (!answer) {
    logging::Info("User declined upgrade. Skipping this cycle.");
    return false;
  }
  logging::Info("User confirmed to proceed with upgrade");
  return true;
}

// Returns true after installing, and also when a Manual train skips the run or the user declines.
// Returns false for a dev or unknown build and when the found release is not newer. Any error
// returns before SetCurrentVersion, so the stored version stays unchanged.
base::Result<bool> Updater::Update(const base::Context& ctx, int kind, bool forced) {
  // Copied once, so a concurrent SetHelperConfiguration cannot change the train or version
  // mid-run.
  const Settings settings = Snapshot();
  const std::string& current = settings.current_version;
  const std::string& current_numeric = settings.current_version_numeric;
  const ipc::HelperConfiguration& cfg = settings.config;
  const std::string& train = cfg.release_train;

  // A forced run goes on even on the Manual train.
  if (!forced && train == kTrainManual) {
    logging::Debug("Skipping update cycle", {{"release-train", train},
                                             {"release-train-offset", cfg.release_train_offset},
                                             {"release-train-version", cfg.release_train_version}});
    return true;
  }
  if (current.empty() || current == "dev" || current == "n/a") {
    logging::Info("Skipping update due to no version or dev build is running", {{"current-version", current}});
    return false;
  }

  auto source = NewSource();
  if (!source) return base::Fail(base::Errorf("unable to create a new http source: {}", source.error()));
  // Every train except Stable may find pre-releases.
  const bool prerelease = train != kTrainStable;
  const std::string manifest_name = ManifestName(kind);
  auto cosign = std::make_shared<validator::CosignValidator>();
  // The bundle's name is the manifest's plus ".sigstore", e.g. "manifest-app-linux.json.sigstore".
  cosign->UniqueFilename = BundleName(manifest_name);
  cosign->KeyPEM = opts_.signing_key_pem;
  // The anchored pattern matches only the exact manifest name for this kind.
  auto detector =
      selfupdate::NewUpdater(*source, cosign, {fmt::format("^{}$", manifest_name)}, "", "", 0, "", false, prerelease);
  if (!detector) return base::Fail(base::Errorf("unable to create a new updater: {}", detector.error()));

  const std::string repo_text = cfg.repo.empty() ? std::string(kDefaultRepo) : cfg.repo;
  auto [owner, name] = selfupdate::ParseSlug(repo_text);
  auto repo = std::make_shared<selfupdate::RepositorySlug>(owner, name);
  base::Result<std::pair<selfupdate::Release, bool>> found;
  // StableMinusN uses the offset, SpecificVersion asks for the tag "v"+version, and every other
  // train, including a forced Manual one, asks for the latest.
  if (train == kTrainStableMinusN) {
    found = detector->DetectLatestMinusN(ctx, repo, cfg.release_train_offset);
  } else if (train == kTrainSpecificVersion) {
    found = detector->DetectVersion(ctx, repo, "v" + cfg.release_train_version);
  } else {
    found = detector->DetectVersion(ctx, repo, "");
  }
  if (!found) {
    return base::Fail(base::Errorf("unable to detect latest version for release train '{}': {}", train, found.error()));
  }
  if (!found->second) {
    return base::Fail(fmt::format("unable to find latest version for release train {} from repo {}", train, repo_text));
  }
  const selfupdate::Release& release = found->first;
  const std::string version = release.Version();

  // Compares the found release with the current version; equal or older ends the run with false.
  auto not_newer = release.LessOrEqual(current);
  if (!not_newer) return base::Fail(not_newer.error());
  if (*not_newer) {
    logging::Debug("Current version is the latest", {{"release-train", train},
                                                     {"release-train-offset", cfg.release_train_offset},
                                                     {"release-train-version", cfg.release_train_version},
                                                     {"current", current},
                                                     {"latest", version}});
    return false;
  }
  logging::Info("Running Updater", {{"release-train", train},
                                    {"release-train-offset", cfg.release_train_offset},
                                    {"release-train-version", cfg.release_train_version},
                                    {"attended-upgrades", cfg.attended_upgrades},
                                    {"current-version", current},
                                    {"current-version-numeric", current_numeric},
                                    {"new-version", version}});

  if (cfg.attended_upgrades) {
    auto go = AskUser(ctx, forced, version, cfg, current);
    if (!go) return base::Fail(go.error());
    // A decline counts as handled, so Loop does not switch to the hourly retry.
    if (!*go) return true;
  }

  // Converted before any download, so an unconvertible tag fails without fetching anything.
  auto numeric = SemanticVersionToNumeric(version);
  if (!numeric) {
    return base::Fail(
        base::Errorf("unable to convert release semantic version ({}) to numeric: {}", version, numeric.error()));
  }

  auto manifest_bytes = DownloadAsset(ctx, **source, release, release.AssetID);
  if (!manifest_bytes) {
    return base::Fail(
        base::Errorf("unable to download manifest asset '{}': {}", release.AssetName, manifest_bytes.error()));
  }
  auto bundle_bytes = DownloadAsset(ctx, **source, release, release.ValidationAssetID);
  if (!bundle_bytes) {
    return base::Fail(base::Errorf("unable to download manifest validation asset '{}': {}", cosign->UniqueFilename,
                                   bundle_bytes.error()));
  }
  // The signature is checked before the bytes are decoded.
  if (auto st = cosign->Validate(release.AssetName, *manifest_bytes, *bundle_bytes); !st) {
    return base::Fail(base::Errorf("unable to cosign validate '{}': {}", release.AssetName, st.error()));
  }
  auto manifest = DecodeManifest(*manifest_bytes);
  if (!manifest) return base::Fail(base::Errorf("unable to decode update manifest: {}", manifest.error()));
  // A signed manifest of an older release served under a newer tag would install the older
  // release as the newer one.
  if (!manifest->version.empty()) {
    auto named = semver::Parse(manifest->version);
    if (!named || !semver::Equal(*named, release.version)) {
      return base::Fail(
          fmt::format("unable to verify manifest: manifest version '{}' does not match release version '{}'",
                      manifest->version, version));
    }
  }

  // Each artifact is found by its url's stem as a name prefix, e.g. "^app-2" for app-2.4.0.tar.gz,
  // under the tag "v"+version. It is checked against the sha256 the manifest gives.
  for (UpdaterArtifact& artifact : manifest->artifacts) {
    const std::string stem = ArtifactStem(artifact.url);
    auto check = std::make_shared<validator::ManifestValidator>();
    check->UniqueFilename = manifest_name;
    check->HashSHA256 = artifact.sha256;
    auto finder = selfupdate::NewUpdater(*source, check, {fmt::format("^{}", stem)}, "", "", 0, "", false, prerelease);
    if (!finder) return base::Fail(base::Errorf("unable to create a new updater: {}", finder.error()));
    auto asset = finder->DetectVersion(ctx, repo, "v" + version);
    if (!asset) {
      return base::Fail(base::Errorf("unable to detect version for release train '{}': {}", train, asset.error()));
    }
    if (!asset->second) return base::Fail(fmt::format("unable to find {} for version {} from repo", stem, version));
    const selfupdate::Release& rel = asset->first;
    auto bytes = DownloadAsset(ctx, **source, rel, rel.AssetID);
    if (!bytes) return base::Fail(base::Errorf("unable to download asset '{}': {}", rel.AssetName, bytes.error()));
    auto validation = DownloadAsset(ctx, **source, rel, rel.ValidationAssetID);
    if (!validation) {
      return base::Fail(
          base::Errorf("unable to download validation asset '{}': {}", manifest_name, validation.error()));
    }
    if (auto st = check->Validate(rel.AssetName, *bytes, *validation); !st) {
      return base::Fail(base::Errorf("unable to manifest validate '{}': {}", rel.AssetName, st.error()));
    }
    // The size the signed manifest gives, when it gives one, must be the size that came.
    if (artifact.size > 0 && static_cast<int64_t>(bytes->size()) != artifact.size) {
      return base::Fail(base::Errorf(
          "unable to manifest validate '{}': {}", rel.AssetName,
          base::MakeError(fmt::format("size is {} bytes, the manifest says {}", bytes->size(), artifact.size))));
    }
    // The loop iterates by reference, so the bytes stay in the manifest for the operations.
    artifact.Bytes = std::move(*bytes);
  }

  Artifacts by_id;
  // insert_or_assign keeps the last artifact when two share an id.
  for (const UpdaterArtifact& a : manifest->artifacts) by_id.insert_or_assign(a.id, a);
  // changes comes back even on failure, so Revert can undo exactly the steps that ran.
  auto [changes, executed] = ExecuteOperations(ctx, manifest->operations, by_id);
  if (!executed) {
    Revert(ctx, changes);
    return base::Fail(base::Errorf("unable to execute operations: {}", executed.error()));
  }
  // A failure here returns before CleanupBackups, so the backups stay in place.
  if (auto st = UpdateConfigAndRestart(ctx, kind); !st) {
    return base::Fail(base::Errorf("unable to update config and/or restart app: {}", st.error()));
  }
  CleanupBackups(manifest->operations, changes);
  logging::Info("Successfully updated version", {{"old-version", current},
                                                 {"old-version-numeric", current_numeric},
                                                 {"new-version", version},
                                                 {"new-version-numeric", *numeric}});
  // Stored only after success, so the next cycle compares against the installed version.
  SetCurrentVersion(version, *numeric);
  return true;
}

// The jitter is drawn once per Start, from 0 to 59 seconds unless injected, and added to every
// pause.
base::Status Updater::Start(const base::Context& ctx, std::string_view interval_text) {
  int jitter_s = 0;
  if (opts_.jitter) {
    jitter_s = opts_.jitter();
  } else {
    std::random_device rd;
    jitter_s = std::uniform_int_distribution<int>(0, 59)(rd);
  }
  auto interval = base::ParseDuration(interval_text);
  if (!interval) {
    return base::Fail(base::Errorf("unable to parse update interval '{}': {}", interval_text, interval.error()));
  }
  // Without a pause the loop would ask the release hub again at once, for ever.
  if (*interval <= base::Duration(0)) {
    return base::Fail(fmt::format("update interval '{}' is not positive", interval_text));
  }
  // A second Start fails here, before stop_loop_ is replaced.
  if (loop_.Joinable()) return base::Fail("update loop already started");
  auto [loop_ctx, stop] = base::WithCancel(ctx);
  stop_loop_ = stop;
  // No interval is longer than a century; a longer one would overflow once the jitter and
  // the clock's time are added to it.
  base::Duration interval_d = std::min<base::Duration>(*interval, base::kLongestWait);
  base::Duration jitter = std::chrono::seconds(jitter_s);
  // The task captures copies of the context and durations, not references to locals.
  loop_ = base::Task::Start([this, loop_ctx, interval_d, jitter] { Loop(loop_ctx, interval_d, jitter); }, 0, "updater");
  return base::Ok();
}

void Updater::Loop(base::Context ctx, base::Duration interval, base::Duration jitter) {
  try {
    base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
    // The first update waits until a WaitForInput notification arrives; a stopped context ends the
    // loop without updating.
    if (base::Select(base::RecvCase(WaitForInput.Notify()), base::DoneCase(ctx)) == 1) return;
    for (;;) {
      base::Duration delay = interval;
      bool expected = false;
      // When IsRunning is already true another update holds it, so this round is skipped without
      // waiting for it.
      if (!IsRunning.compare_exchange_strong(expected, true)) {
        logging::Debug("Skipping update interval as one is already running");
      } else {
        auto r = Update(ctx, kUpdateKindApp, false);
        IsRunning = false;
        // A cancelled run keeps the normal interval; any other failure waits an hour before the
        // next try.
        if (!r && !IsCanceled(r.error())) {
          logging::Error("Unable to update. Setting interval to an hour for recheck", {r.error()});
          delay = kRetryAfterFailure;
        }
      }
      // With a 1-hour interval and 37 seconds of jitter, the pause is 3637 seconds; Sleep fails
      // only when the context ends.
      if (!base::Sleep(ctx, delay + jitter, clock)) {
        logging::Info("Updater stopped");
        return;
      }
    }
  } catch (const std::exception& e) {
    logging::Error("Updater panic", {{"error", e.what()}, {"stacktrace", Stacktrace()}});
  } catch (...) {
    logging::Error("Updater panic", {{"error", "unknown exception"}, {"stacktrace", Stacktrace()}});
  }
  // Only an exception reaches this point, because the returns above leave the function directly.
  if (opts_.on_panic) {
    opts_.on_panic();
  } else {
    // _Exit ends the process without running destructors or atexit handlers.
    std::_Exit(1);
  }
}

}  // namespace corvane::update
