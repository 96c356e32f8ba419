#include "daemon/internal/policy/splice.h"

namespace corvane::daemon::policy {

void Splice(std::unique_ptr<base::Conn> client, std::unique_ptr<base::Conn> destination, conntrack::Conn tracked,
            uint64_t first_bytes, const SpliceOptions& options) {
  tracked.Splicing();
  base::Splice(std::move(client), std::move(destination), options,
               [tracked = std::move(tracked), first_bytes](const base::SpliceResult& r) mutable {
                 tracked.Finish(static_cast<int64_t>(first_bytes) + r.sent, r.received, r.first_side, r.first_err);
               });
}

}  // namespace corvane::daemon::policy
