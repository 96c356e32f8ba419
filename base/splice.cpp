#include "base/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/syserror.h"
#include "base/task.h"

namespace corvane::base {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes moved per kernel call, and the copy buffer of a direction between user-space streams.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kCopyBuffer = 32 * 1024;

struct DirResult {
  int64_t bytes = 0;
  std::string_view side;
  std::optional<Error> err;
  // Ended by the linger time rather than by its peers.
  bool idle = false;
};

struct State {
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> destination;
  SpliceOptions options;
  std::function<void(const SpliceResult&)> done;

  // Woken when the first direction ends, so the other starts counting its idle time.
  int wake = -1;
  std::atomic<bool> lingering{false};
  std::atomic<int> ended{0};
  std::atomic<int> remaining{2};
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> received{0};
  std::once_flag close_both;
  std::once_flag first;
  std::string_view first_side;
  std::optional<Error> first_err;

  ~State() {
    if (wake >= 0) ::close(wake);
  }

  void CloseBoth() {
    std::call_once(close_both, [this] {
      client->Close();
      destination->Close();
    });
  }
};

// One direction: reader -> writer.
class Direction {
 public:
  Direction(State& st, Conn& reader, Conn& writer, std::string_view reader_side,
            std::string_view writer_side)
      : st_(st), reader_(reader), writer_(writer), reader_side_(reader_side), writer_side_(writer_side) {}

  DirResult Run() {
    if (reader_.Fd() >= 0 && writer_.Fd() >= 0) {
      if (auto r = KernelCopy()) return *r;
      // No pipe could be made: copy in user space instead.
    }
    return BufferCopy();
  }

 private:
  DirResult Ended(std::string_view side, std::optional<Error> err) { return DirResult{total_, side, std::move(err)}; }
  DirResult Idle() {
    DirResult r{total_, reader_side_, std::nullopt};
    r.idle = true;
    return r;
  }

  void Progress(int64_t n) {
    total_ += n;
    if (st_.lingering.load(std::memory_order_relaxed)) last_progress_ = Clock::now();
  }

  // How long a wait may last: unbounded until the other direction ends (its wake-up ends the
  // wait), then what is left of the linger time since the last byte moved. Returns false once
  // the linger time is spent.
  bool WaitBudget(bool lingering, int& timeout_ms) {
    if (!lingering) {
      // Without a wake-up descriptor, look again now and then.
      timeout_ms = st_.wake >= 0 ? -1 : 1000;
      return true;
    }
    if (last_progress_ == Clock::time_point::min()) last_progress_ = Clock::now();
    auto left = std::chrono::duration_cast<milliseconds>(last_progress_ + st_.options.linger - Clock::now());
    if (left.count() <= 0) return false;
    timeout_ms = static_cast<int>(left.count()) + 1;
    return true;
  }

  // Waits for fd; false when the linger time ran out.
  bool WaitFd(int fd, short events) {
    for (;;) {
      // One reading per round: the budget and the descriptors must agree on it.
      const bool lingering = st_.lingering.load();
      int timeout_ms;
      if (!WaitBudget(lingering, timeout_ms)) return false;
      pollfd p[2] = {{fd, events, 0}, {st_.wake, POLLIN, 0}};
      // Once lingering, the wake-up has done its work; only the socket matters.
      nfds_t n = lingering ? 1 : 2;
      int rc = ::poll(p, n, timeout_ms);
      if (rc < 0 && errno != EINTR) return true;  // let the next call report the error
      if (rc > 0 && p[0].revents) return true;
    }
  }

  std::optional<DirResult> KernelCopy() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    // A larger pipe moves more per call; its pages are only taken while bytes are in flight.
    // Refused (a user over the pipe quota), the default size works too.
    ::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
    struct Closer {
      int* p;
      ~Closer() {
        ::close(p[0]);
        ::close(p[1]);
      }
    } closer{pipe};
    const int in = reader_.Fd();
    const int out = writer_.Fd();
    for (;;) {
      ssize_t n = ::splice(in, nullptr, pipe[1], nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) return Ended(reader_side_, std::nullopt);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Ended(reader_side_, SysError("read", errno));
        if (!WaitFd(in, POLLIN)) return Idle();
        continue;
      }
      std::size_t pending = static_cast<std::size_t>(n);
      while (pending > 0) {
        ssize_t m = ::splice(pipe[0], nullptr, out, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          pending -= static_cast<std::size_t>(m);
          Progress(m);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
          if (!WaitFd(out, POLLOUT)) return Idle();
          continue;
        }
        return Ended(writer_side_, SysError("write", m < 0 ? errno : EPIPE));
      }
    }
  }

  DirResult BufferCopy() {
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    for (;;) {
      auto n = reader_.Read(std::span<char>(buf.get(), kCopyBuffer));
      if (!n) {
        if (Is(n.error(), ErrTimeout()) && st_.lingering.load()) {
          if (!ExtendDeadlines()) return Idle();
          continue;
        }
        return Ended(reader_side_, n.error());
      }
      if (*n == 0) return Ended(reader_side_, std::nullopt);
      if (auto w = writer_.Write(std::string_view(buf.get(), *n)); !w) {
        // A write that outlasts the linger time after the other direction ended: idle.
        if (Is(w.error(), ErrTimeout()) && st_.lingering.load()) return Idle();
        return Ended(writer_side_, w.error());
      }
      Progress(static_cast<int64_t>(*n));
    }
  }

  // After a deadline passed while lingering: moves it to the linger time after the last
  // byte, or false when that is spent.
  bool ExtendDeadlines() {
    if (last_progress_ == Clock::time_point::min()) return false;
    auto until = last_progress_ + st_.options.linger;
    if (until <= Clock::now()) return false;
    auto at = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                       until - Clock::now());
    reader_.SetReadDeadline(at);
    writer_.SetWriteDeadline(at);
    return true;
  }

  State& st_;
  Conn& reader_;
  Conn& writer_;
  std::string_view reader_side_;
  std::string_view writer_side_;
  int64_t total_ = 0;
  // When a byte last moved once lingering began; min() while none has.
  Clock::time_point last_progress_ = Clock::time_point::min();
};

// Lets the remaining direction run on for as long as it keeps moving bytes.
void StartLinger(State& st, Conn& other_reader, Conn& other_writer) {
  st.lingering.store(true);
  auto at = std::chrono::system_clock::now() + st.options.linger;
  other_reader.SetReadDeadline(at);
  other_writer.SetWriteDeadline(at);
  if (st.wake >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(st.wake, &one, sizeof one);
  }
}

void RunDirection(const std::shared_ptr<State>& st, bool client_to_destination) {
  // splice(2) has no MSG_NOSIGNAL: a peer that reset would raise SIGPIPE and end the daemon.
  // Blocked in this thread, the signal stays pending here and the call fails with EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  Conn& reader = client_to_destination ? *st->client : *st->destination;
  Conn& writer = client_to_destination ? *st->destination : *st->client;
  Direction dir(*st, reader, writer, client_to_destination ? kSpliceClient : kSpliceDestination,
                client_to_destination ? kSpliceDestination : kSpliceClient);
  DirResult r = dir.Run();
  (client_to_destination ? st->sent : st->received).store(r.bytes);
  if (!r.idle) {
    std::call_once(st->first, [&] {
      st->first_side = r.side;
      st->first_err = r.err;
    });
  }
  const bool failed = r.err.has_value() || r.idle;
  // The destination's end ends the pair when asked: nothing is half-closed or lingered.
  const bool ends_pair = !client_to_destination && st->options.end_with_destination;
  if (!failed && !ends_pair) (void)writer.CloseWrite();
  const int ended_before = st->ended.fetch_add(1);
  if (failed || ends_pair || ended_before > 0) {
    st->CloseBoth();
  } else {
    // The other direction keeps its connections: the half-close has told its peer, and the
    // answer may still be on its way.
    StartLinger(*st, writer, reader);
  }
  if (st->remaining.fetch_sub(1) == 1) {
    st->CloseBoth();
    if (st->done) st->done(SpliceResult{st->sent.load(), st->received.load(), st->first_side, st->first_err});
  }
}

}  // namespace

void Splice(std::unique_ptr<Conn> client, std::unique_ptr<Conn> destination, const SpliceOptions& options,
            std::function<void(const SpliceResult&)> done) {
  auto st = std::make_shared<State>();
  st->client = std::move(client);
  st->destination = std::move(destination);
  st->options = options;
  st->done = std::move(done);
  if (st->client->Fd() >= 0 && st->destination->Fd() >= 0) st->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Task::Detached([st] { RunDirection(st, true); }, kSmallStack, "splice-out");
  Task::Detached([st] { RunDirection(st, false); }, kSmallStack, "splice-in");
}

}  // namespace corvane::base
