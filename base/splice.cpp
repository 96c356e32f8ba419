#include "base/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/syserror.h"
#include "base/task.h"

namespace corvane::base {

namespace {

// Bytes moved per kernel call, and the copy buffer of a direction between user-space streams.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kCopyBuffer = 64 * 1024;

struct State : std::enable_shared_from_this<State> {
  std::unique_ptr<Conn> a;
  std::unique_ptr<Conn> b;
  std::chrono::milliseconds linger{};
  bool end_with_b = false;
  Clock* clock = nullptr;
  std::function<void(const SpliceResult&)> done;

  // Written once the linger time ran out, so a direction waiting in poll(2) wakes up.
  int wake = -1;
  // Set when the first direction has ended: from then on every move is stamped, and the
  // watchdog closes the pair once the stamp is the linger time old.
  std::atomic<bool> lingering{false};
  std::atomic<bool> idle{false};
  std::atomic<int64_t> last_move{0};  // clock time in nanoseconds since the epoch

  std::mutex mu;  // the watchdog's timer and whether the pair has finished
  uint64_t timer = 0;
  bool finished = false;

  std::atomic<int> ended{0};
  std::atomic<int> remaining{2};
  std::once_flag close_both;
  SpliceResult result;

  ~State() {
    if (wake >= 0) ::close(wake);
  }

  int64_t NowNs() const { return clock->Now().time_since_epoch() / std::chrono::nanoseconds(1); }

  void Moved() {
    if (lingering.load(std::memory_order_relaxed)) last_move.store(NowNs(), std::memory_order_relaxed);
  }

  void CloseBoth() {
    std::call_once(close_both, [this] {
      a->Close();
      b->Close();
    });
  }

  void StartLinger() {
    std::lock_guard lock(mu);
    if (finished) return;
    last_move.store(NowNs());
    lingering.store(true);
    Arm(linger);
  }

  // Under mu.
  void Arm(Duration after) {
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock->Schedule(after, [weak] {
      if (auto st = weak.lock()) st->Watch();
    });
  }

  // On the clock's thread: re-arms while bytes keep moving, else wakes the remaining direction.
  void Watch() {
    std::lock_guard lock(mu);
    if (finished) return;
    const auto quiet = std::chrono::nanoseconds(NowNs() - last_move.load());
    if (quiet < linger) {
      Arm(linger - quiet);
      return;
    }
    timer = 0;
    idle.store(true);
    if (wake >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
    // A deadline in the past wakes blocked reads and writes of streams without a descriptor.
    for (Conn* c : {a.get(), b.get()}) c->SetDeadline(Conn::TimePoint{});
  }

  void StopWatch() {
    std::lock_guard lock(mu);
    finished = true;
    if (timer) clock->Unschedule(timer);
    timer = 0;
  }
};

// One direction: reader -> writer.
class Direction {
 public:
  Direction(State& st, Conn& reader, Conn& writer, SpliceEnd reader_end, SpliceEnd writer_end)
      : st_(st), reader_(reader), writer_(writer), reader_end_(reader_end), writer_end_(writer_end) {}

  SpliceDirection Run() {
    if (reader_.Fd() >= 0 && writer_.Fd() >= 0) {
      if (auto r = KernelCopy()) return *r;
      // No pipe could be made: copy in user space instead.
    }
    return BufferCopy();
  }

 private:
  SpliceDirection Ended(SpliceEnd end, std::optional<Error> err) { return {total_, end, std::move(err), false}; }
  SpliceDirection Idle() { return {total_, reader_end_, std::nullopt, true}; }

  // Stamped on both sides of a move: a byte read is stamped before any peer can see it
  // written, so the watchdog never judges by a stamp older than what a peer has seen.
  void Progress(int64_t n) {
    total_ += n;
    st_.Moved();
  }

  // Waits for fd; false once the watchdog found the pair idle.
  bool WaitFd(int fd, short events) {
    for (;;) {
      if (st_.idle.load()) return false;
      pollfd p[2] = {{fd, events, 0}, {st_.wake, POLLIN, 0}};
      // Without a wake-up descriptor, look at the idle flag now and then.
      int rc = ::poll(p, st_.wake >= 0 ? 2 : 1, st_.wake >= 0 ? -1 : 1000);
      if (rc < 0 && errno != EINTR) return true;  // let the next call report the error
      if (rc > 0 && p[0].revents) return true;
    }
  }

  std::optional<SpliceDirection> KernelCopy() {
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
      if (n == 0) return Ended(reader_end_, std::nullopt);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Ended(reader_end_, SysError("read", errno));
        if (!WaitFd(in, POLLIN)) return Idle();
        continue;
      }
      st_.Moved();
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
        return Ended(writer_end_, SysError("write", m < 0 ? errno : EPIPE));
      }
    }
  }

  SpliceDirection BufferCopy() {
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    for (;;) {
      auto n = reader_.Read(std::span<char>(buf.get(), kCopyBuffer));
      if (!n) {
        if (st_.idle.load()) return Idle();
        return Ended(reader_end_, n.error());
      }
      if (*n == 0) return Ended(reader_end_, std::nullopt);
      st_.Moved();
      if (auto w = writer_.Write(std::string_view(buf.get(), *n)); !w) {
        if (st_.idle.load()) return Idle();
        return Ended(writer_end_, w.error());
      }
      Progress(static_cast<int64_t>(*n));
    }
  }

  State& st_;
  Conn& reader_;
  Conn& writer_;
  SpliceEnd reader_end_;
  SpliceEnd writer_end_;
  int64_t total_ = 0;
};

std::shared_ptr<State> NewState(std::unique_ptr<Conn> a, std::unique_ptr<Conn> b,
                                std::function<void(const SpliceResult&)> done, const SpliceOptions& options) {
  auto st = std::make_shared<State>();
  st->a = std::move(a);
  st->b = std::move(b);
  st->linger = options.linger;
  st->end_with_b = options.end_with_b;
  st->clock = options.clock ? options.clock : &SystemClock();
  st->done = std::move(done);
  if (st->a->Fd() >= 0 && st->b->Fd() >= 0) st->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return st;
}

// What follows the end of one direction: the half-close or the close of the pair, and the
// report once both have ended.
void DirectionEnded(const std::shared_ptr<State>& st, bool a_to_b, SpliceDirection r) {
  Conn& writer = a_to_b ? *st->b : *st->a;
  const bool failed = r.err.has_value() || r.idle;
  (a_to_b ? st->result.a_to_b : st->result.b_to_a) = std::move(r);
  const int ended_before = st->ended.fetch_add(1);
  if (ended_before == 0) st->result.a_to_b_first = a_to_b;
  if (!failed) (void)writer.CloseWrite();
  if (failed || ended_before > 0 || (!a_to_b && st->end_with_b)) {
    st->CloseBoth();
  } else {
    // The other direction keeps its connections: the half-close has told its peer, and the
    // answer may still be on its way.
    st->StartLinger();
  }
  if (st->remaining.fetch_sub(1) == 1) {
    st->StopWatch();
    st->CloseBoth();
    if (st->done) st->done(st->result);
  }
}

void RunDirection(const std::shared_ptr<State>& st, bool a_to_b) {
  // splice(2) has no MSG_NOSIGNAL: a peer that reset would raise SIGPIPE and end the process.
  // Blocked in this thread, the signal stays pending here and the call fails with EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  Conn& reader = a_to_b ? *st->a : *st->b;
  Conn& writer = a_to_b ? *st->b : *st->a;
  Direction dir(*st, reader, writer, a_to_b ? SpliceEnd::kA : SpliceEnd::kB, a_to_b ? SpliceEnd::kB : SpliceEnd::kA);
  SpliceDirection r = dir.Run();
  // A pending SIGPIPE of our own is dropped rather than delivered when the mask goes back.
  siginfo_t info;
  const timespec no_wait{0, 0};
  while (sigtimedwait(&pipe_signal, &info, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  DirectionEnded(st, a_to_b, std::move(r));
}

// Starts one direction on a thread of its own. Without a thread the direction ends at once
// with the error, which closes the pair: the connection is refused, the process goes on.
void StartDirection(const std::shared_ptr<State>& st, bool a_to_b) {
  auto started = Task::TryDetached([st, a_to_b] { RunDirection(st, a_to_b); }, kSmallStack,
                                   a_to_b ? "splice-out" : "splice-in");
  if (!started) DirectionEnded(st, a_to_b, SpliceDirection{0, a_to_b ? SpliceEnd::kA : SpliceEnd::kB, started.error()});
}

}  // namespace

void Splice(std::unique_ptr<Conn> a, std::unique_ptr<Conn> b, std::function<void(const SpliceResult&)> done,
            const SpliceOptions& options) {
  auto st = NewState(std::move(a), std::move(b), std::move(done), options);
  StartDirection(st, true);
  StartDirection(st, false);
}

SpliceResult SpliceWait(std::unique_ptr<Conn> a, std::unique_ptr<Conn> b, const SpliceOptions& options) {
  auto st = NewState(std::move(a), std::move(b), nullptr, options);
  auto other = Task::TryStart([st] { RunDirection(st, true); }, kSmallStack, "splice-out");
  if (!other) DirectionEnded(st, true, SpliceDirection{0, SpliceEnd::kA, other.error()});
  RunDirection(st, false);
  if (other) other->Join();
  return st->result;
}

}  // namespace corvane::base
