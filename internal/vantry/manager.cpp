/*
 * Keeps the latest platform info record fetched from the gateway and refreshes it on a ticker in a
 * background task. Start fetches once in the caller's task, and only if that succeeds does it
 * reset the ticker and launch Refresh. Refresh waits for a tick or for its context to end, runs
 * Update under a time limit, then signals every subscriber whether or not the fetch worked. Info
 * hands out the current shared_ptr under a shared lock, and Update swaps in a new record, so a
 * record already handed out never changes. The destructor cancels the task's context before
 * joining it.
 */
#include "internal/vantry/manager.h"

#include "base/select.h"
#include "internal/logging/log.h"

namespace corvane::vantry {

Manager::Manager(std::string api, base::HttpClient client, std::string ns, std::string pac_name, ManagerOptions opts)
    : api_(std::move(api)),
      client_(std::move(client)),
      namespace_(std::move(ns)),
      pac_name_(std::move(pac_name)),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : base::SystemClock()),
      ticker_(clock_, opts.refresh_period) {}

Manager::~Manager() {
  // Cancelling first makes Refresh's Select take the done case, so the Join below can return.
  if (stop_) stop_();
  if (task_.Joinable()) task_.Join();
  ticker_.Stop();
}

std::unique_ptr<Manager> NewInfoManager(std::string api, base::HttpClient client, std::string ns,
                                        std::string pac_name, ManagerOptions opts) {
  return std::make_unique<Manager>(std::move(api), std::move(client), std::move(ns), std::move(pac_name), opts);
}

base::Status Manager::Start(const base::Context& ctx) {
  // Uses the caller's context and opts_.retry; on failure stop_ stays empty and task_ is never
  // started.
  if (auto st = Update(ctx); !st) {
    return base::Fail(base::Errorf("unable to retrieve the initial list of managed hosts: {}", st.error()));
  }
  // Restarting the period here makes the first tick fall one full period after the initial fetch.
  ticker_.Reset(opts_.refresh_period);
  // A child context of its own lets the destructor end the task even while the caller's ctx lives
  // on.
  auto [run, stop] = base::WithCancel(ctx);
  stop_ = stop;
  task_ = base::Task::Start([this, run] { Refresh(run); }, 0, "vantry-manager");
  return base::Ok();
}

base::Status Manager::Update(const base::Context& ctx) {
  auto fetched = GetInfo(ctx, api_, namespace_, pac_name_, client_, opts_.retry);
  // Only the first error is carried into the message.
  if (!fetched.ok()) return base::Fail(base::Errorf("unable to retrieve vantry platform info: {}", fetched.errors[0]));
  // Built before taking the lock, so the writer holds mu_ only for the pointer swap.
  auto fresh = std::make_shared<const vantry::Info>(std::move(*fetched.value));
  std::unique_lock lock(mu_);
  info_ = std::move(fresh);
  return base::Ok();
}

std::shared_ptr<const Info> Manager::Info() const {
  std::shared_lock lock(mu_);
  return info_;
}

std::shared_ptr<base::Signal> Manager::Subscribe() {
  auto s = std::make_shared<base::Signal>();
  std::lock_guard lock(sub_mu_);
  subs_.push_back(s);
  return s;
}

void Manager::NotifyAll() {
  std::lock_guard lock(sub_mu_);
  for (auto& s : subs_) s->Notify();
}

void Manager::Refresh(base::Context ctx) {
  for (;;) {
    // Index 1 is the done case, so the loop ends only when ctx ends.
    if (base::Select(base::RecvCase(ticker_.C()), base::DoneCase(ctx)) == 1) break;
    logging::Debug("Refreshing list of managed hosts");
    {
      // Measured in real time: it bounds network requests.
      auto [c, cancel] = base::WithTimeout(ctx, opts_.refresh_limit);
      base::CancelOnExit guard(cancel);
      // A failed fetch leaves the previous record in place.
      if (auto st = Update(c); !st) logging::Warn("Unable to update managed hosts. Will retry later", {st.error()});
    }
    // Runs after failed fetches too, so subscribers wake on every tick.
    NotifyAll();
  }
  ticker_.Stop();
}

}  // namespace corvane::vantry
