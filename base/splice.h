// Joins two established connections and copies bytes both ways until the pair ends.
//
// A direction that ends cleanly half-closes the connection it wrote to, and the other
// direction runs on: a client that ends its request still gets the whole answer. Both
// connections are closed once both directions have ended, once either direction fails, or
// once the remaining direction has gone the linger time without moving a byte.
//
// Between two sockets (Fd() >= 0 on both) the kernel moves the bytes with splice(2) through a
// pipe; otherwise (TLS, tunnel streams, wrappers) one buffer per direction is reused for
// every chunk. Nothing is allocated per chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"

namespace corvane::base {

// How long the second direction may go without moving a byte once the first has ended.
inline constexpr std::chrono::milliseconds kSpliceLinger = std::chrono::seconds(60);

struct SpliceOptions {
  std::chrono::milliseconds linger = kSpliceLinger;
  Clock* clock = nullptr;  // measures the linger; SystemClock() when null
  // When B ends its stream, close both connections at once instead of half-closing A and
  // waiting for it: B's end is the end of the pair (a flow whose far side went away).
  bool end_with_b = false;
};

// The two connections of a splice, in the order they were given.
enum class SpliceEnd { kA, kB };

// How one direction ended.
struct SpliceDirection {
  int64_t bytes = 0;
  // The end whose stream ended or whose read failed, or the end that refused a write.
  SpliceEnd end = SpliceEnd::kA;
  std::optional<Error> err;  // none for a clean end of stream
  bool idle = false;         // ended by the linger time, not by a peer
};

struct SpliceResult {
  SpliceDirection a_to_b;
  SpliceDirection b_to_a;
  // Which direction ended first; its end and error say how the pair ended.
  bool a_to_b_first = true;
  const SpliceDirection& First() const { return a_to_b_first ? a_to_b : b_to_a; }
};

// Takes both connections and returns at once; two tasks copy. `done` (may be empty) runs once,
// on one of those tasks, after both directions have ended and both connections are closed.
void Splice(std::unique_ptr<Conn> a, std::unique_ptr<Conn> b, std::function<void(const SpliceResult&)> done,
            const SpliceOptions& options = {});

// The same, with the calling task copying one direction; returns when the pair has ended.
SpliceResult SpliceWait(std::unique_ptr<Conn> a, std::unique_ptr<Conn> b, const SpliceOptions& options = {});

}  // namespace corvane::base
