// Joins two byte streams: bytes are copied both ways until the pair ends, then one result
// reports what moved and which side ended first.
//
// A direction that ends cleanly half-closes the side it wrote to, so a client that ends its
// request still gets the whole response. Both connections are closed once both directions
// have ended, once either direction fails, or once the remaining direction has moved no byte
// for the linger time after the first ended.
//
// Between two sockets (Fd() >= 0, nothing buffered in user space) the kernel moves the bytes
// with splice(2) through a pipe; otherwise (TLS, tunnel streams) one buffer per direction is
// reused for every chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace corvane::base {

// How long the second direction may stay idle once the first has ended.
inline constexpr std::chrono::milliseconds kSpliceLinger = std::chrono::seconds(60);

// The sides a result names: the peer that ended its stream, failed a read or refused a write.
inline constexpr std::string_view kSpliceClient = "client";
inline constexpr std::string_view kSpliceDestination = "destination";

struct SpliceOptions {
  std::chrono::milliseconds linger = kSpliceLinger;
  // When the destination ends its stream, close both connections at once instead of
  // half-closing the client and waiting for it: the destination's end is the end of the pair.
  bool end_with_destination = false;
};

struct SpliceResult {
  int64_t sent = 0;      // client to destination
  int64_t received = 0;  // destination to client
  // The direction that ended first: its side and its error (none for a clean end of stream).
  std::string_view first_side;
  std::optional<Error> first_err;
};

// Takes both connections and returns at once; two tasks do the copying. `done` (may be empty)
// runs once, after both connections are closed, on one of those tasks.
void Splice(std::unique_ptr<Conn> client, std::unique_ptr<Conn> destination, const SpliceOptions& options,
            std::function<void(const SpliceResult&)> done);

}  // namespace corvane::base
