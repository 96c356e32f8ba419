// Joins a client connection and a destination connection (base/splice.h) and puts one close
// record on the tracked connection once the pair has ended.
#pragma once

#include <cstdint>
#include <memory>

#include "base/net.h"
#include "base/splice.h"
#include "internal/conntrack/conntrack.h"

namespace corvane::daemon::policy {

using base::kSpliceLinger;
using SpliceOptions = base::SpliceOptions;

// Takes both connections and returns at once; two tasks do the copying. `first_bytes` is
// what the caller already wrote to the destination; it counts as sent. A null `tracked`
// records nothing. The close record keeps the direction that ended first: its side
// ("client" or "destination": the peer that ended its stream, failed a read or refused a
// write) and its error (none for a clean end of stream).
void Splice(std::unique_ptr<base::Conn> client, std::unique_ptr<base::Conn> destination, conntrack::Conn tracked,
            uint64_t first_bytes, const SpliceOptions& options = {});

}  // namespace corvane::daemon::policy
