// The gateway manager: holds the gateway's platform information (managed and excluded host
// patterns), refreshes it every 15 minutes and signals its subscribers after every refresh.
// The local proxy and the extension redirector read it.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/task.h"
#include "internal/vantry/client.h"

namespace corvane::vantry {

struct ManagerOptions {
  // The refresh ticker; the system clock when null.
  base::Clock* clock = nullptr;
  base::Duration refresh_period = std::chrono::minutes(15);
  // The whole of one refresh, its retries included (in practice one try).
  base::Duration refresh_limit = std::chrono::seconds(1);
  // The first fetch's retries.
  RetryOptions retry;
};

class Manager {
 public:
  Manager(std::string api, base::HttpClient client, std::string ns, std::string pac_name, ManagerOptions opts = {});
  // Ends the refresh task.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The first fetch (with the whole fetch rule), then the refresh task until ctx ends. A
  // failed first fetch starts no task.
  base::Status Start(const base::Context& ctx);
  // One fetch; on success the held record is replaced.
  base::Status Update(const base::Context& ctx);
  // The current record, absent before the first success. Replaced, never changed in place.
  std::shared_ptr<const vantry::Info> Info() const;
  // Signalled after every refresh, failed ones too; lives as long as the manager.
  std::shared_ptr<base::Signal> Subscribe();

 private:
  void NotifyAll();
  void Refresh(base::Context ctx);

  const std::string api_;
  const base::HttpClient client_;
  const std::string namespace_;
  const std::string pac_name_;
  ManagerOptions opts_;
  base::Clock& clock_;
  base::Ticker ticker_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const vantry::Info> info_;

  std::mutex sub_mu_;
  std::vector<std::shared_ptr<base::Signal>> subs_;

  base::CancelFunc stop_;
  base::Task task_;
};

std::unique_ptr<Manager> NewInfoManager(std::string api, base::HttpClient client, std::string ns,
                                        std::string pac_name, ManagerOptions opts = {});

}  // namespace corvane::vantry
