// Joins a client connection and a destination connection: bytes are copied both ways until
// the pair ends, then one close record goes on the tracked connection.
//
// A direction that ends cleanly half-closes the side it wrote to, so a client that ends its
// request still gets the whole response. Both connections are closed once both directions
// have ended, once either direction fails, or once the remaining direction has moved no byte
// for the linger time after the first ended (base/splice.h does the copying).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/net.h"
#include "base/splice.h"
#include "internal/conntrack/conntrack.h"

namespace corvane::daemon::policy {

// How long the second direction may stay idle once the first has ended.
inline constexpr std::chrono::milliseconds kSpliceLinger = base::kSpliceLinger;

using SpliceOptions = base::SpliceOptions;

// Takes both connections and returns at once; two tasks do the copying. `first_bytes` is
// what the caller already wrote to the destination; it counts as sent. A null `tracked`
// records nothing. The close record keeps the direction that ended first: its side
// ("client" or "destination": the peer that ended its stream, failed a read or refused a
// write) and its error (none for a clean end of stream).
void Splice(std::unique_ptr<base::Conn> client, std::unique_ptr<base::Conn> destination, conntrack::Conn tracked,
            uint64_t first_bytes, const SpliceOptions& options = {});

}  // namespace corvane::daemon::policy
