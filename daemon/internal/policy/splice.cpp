/*
 * Hands both connections to base::Splice, marking the tracked record as splicing first; when
 * copying ends, the record closes with both byte counts and the side and error of the direction
 * that ended first.
 */
#include "daemon/internal/policy/splice.h"

namespace corvane::daemon::policy {

void Splice(std::unique_ptr<base::Conn> client, std::unique_ptr<base::Conn> destination, conntrack::Conn tracked,
            uint64_t first_bytes, const SpliceOptions& options) {
  tracked.Splicing();
  base::Splice(
      std::move(client), std::move(destination),
      [tracked = std::move(tracked), first_bytes](const base::SpliceResult& r) mutable {
        const base::SpliceDirection& first = r.First();
        // Bytes already written to the destination count as sent, so 517 pre-written plus 1000
        // copied gives 1517; end kA is the client because it is passed first.
        tracked.Finish(static_cast<int64_t>(first_bytes) + r.a_to_b.bytes, r.b_to_a.bytes,
                       first.end == base::SpliceEnd::kA ? conntrack::kSideClient : conntrack::kSideDestination,
                       first.err);
      },
      options);
}

}  // namespace corvane::daemon::policy
