/*
 * Keeps one shared status under mu_ and counts changes to each part (code, configuration, health)
 * with its own counter. Set, SetConfiguration and RecordHealth update a part and mark the status
 * changed. Prepare takes a snapshot together with those counters. Send writes the snapshot and
 * then clears only the parts whose counter has not moved, while Poll goes through Prepare alone
 * and so reports without clearing anything.
 */
#include "daemon/internal/runner/status_board.h"

namespace corvane::daemon::runner {

StatusBoard::StatusBoard(bool service_mode) { status_.service_mode = service_mode; }

void StatusBoard::Set(ipc::StatusCode code, std::string message, ipc::Component component) {
  std::lock_guard lock(mu_);
  status_.code = code;
  status_.message = std::move(message);
  status_.component = component;
  status_.changed = true;
  ++code_version_;
}

void StatusBoard::SetConfiguration(const ipc::Configuration& c) {
  std::lock_guard lock(mu_);
  status_.configuration = c;
  status_.message.clear();
  status_.component = ipc::ComponentNone;
  status_.changed = true;
  ++config_version_;
  // Also counts as a code change, since message and component were just cleared; a send prepared
  // before this call then sees a moved code counter and leaves changed set.
  ++code_version_;
}

std::optional<ipc::HealthCheck> StatusBoard::RecordHealth(const ipc::HealthCheck& rec) {
  std::lock_guard lock(mu_);
  // Moved out before the overwrite, so the first call returns nullopt and later calls return the
  // record this one replaces.
  std::optional<ipc::HealthCheck> previous = std::move(last_health_);
  last_health_ = rec;
  status_.health_check = rec;
  status_.changed = true;
  ++health_version_;
  return previous;
}

base::Result<StatusBoard::Prepared> StatusBoard::Prepare(std::string_view request,
                                                         const std::optional<ipc::Configuration>& configuration) {
  std::unique_lock lock(mu_);
  // A full-status request stores the caller's configuration even when it is nullopt, and counts it
  // as a configuration change.
  if (request == ipc::kProvideFullStatus) {
    status_.configuration = configuration;
    status_.changed = true;
    ++config_version_;
  }
  ipc::Status out;
  // With no pending change only the code is encoded; every other field keeps its default.
  if (status_.changed) {
    out = status_;
    // A configuration attached earlier goes out as it stands now.
    if (out.configuration && configuration) out.configuration = configuration;
  } else {
    out.code = status_.code;
  }
  // The counters are read under the same lock as the snapshot, so they describe exactly what out
  // holds; json is filled in after unlocking.
  Prepared p{"", code_version_, config_version_, health_version_};
  // Encoding runs outside mu_, so Set, SetConfiguration and RecordHealth never wait on it.
  lock.unlock();
  auto json = ipc::EncodeJSON(out);
  if (!json) return base::Fail(json.error());
  p.json = std::move(*json);
  return p;
}

base::Result<std::string> StatusBoard::Poll(std::string_view request,
                                            const std::optional<ipc::Configuration>& configuration) {
  auto p = Prepare(request, configuration);
  if (!p) return base::Fail(p.error());
  return std::move(p->json);
}

base::Status StatusBoard::Send(const base::Context& ctx, ipc::Endpoint& endpoint, std::string_view request,
                               const std::function<std::optional<ipc::Configuration>()>& configuration) {
  // send_mu_ orders whole sends, so configuration() is read and its answer written in the same
  // order as the calls; mu_ is only taken inside Prepare and after the write.
  std::lock_guard send(send_mu_);
  auto p = Prepare(request, configuration());
  if (!p) return base::Fail(base::Errorf("unable to marshal status: {}", p.error()));
  // A failed write returns before anything is cleared, so every pending change goes out with the
  // next send.
  if (auto st = endpoint.WriteWithCtx(ctx, ipc::MsgStatus, p->json); !st) return st;
  // Only what this send carried is cleared: a change made while it was on its way stays
  // pending and goes with the next poll.
  std::lock_guard lock(mu_);
  const bool code_same = code_version_ == p->code_version;
  const bool config_same = config_version_ == p->config_version;
  const bool health_same = health_version_ == p->health_version;
  // For example, if Set runs between Prepare and the write, code_version_ goes from 5 to 6 while
  // p->code_version is 5, so the new message survives and changed stays true.
  if (code_same) {
    status_.message.clear();
    status_.component = ipc::ComponentNone;
  }
  if (config_same) status_.configuration.reset();
  if (health_same) status_.health_check.reset();
  if (code_same && config_same && health_same) status_.changed = false;
  return base::Ok();
}

ipc::Status StatusBoard::Current() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace corvane::daemon::runner
