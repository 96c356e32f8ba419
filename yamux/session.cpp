#include "yamux/session.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "yamux/frame.h"

namespace corvane::yamux {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

#define YAMUX_ERROR(fn, text)                     \
  const Error& fn() {                             \
    static const Error e = Error::New(text);      \
    return e;                                     \
  }
YAMUX_ERROR(ErrInvalidVersion, "invalid protocol version")
YAMUX_ERROR(ErrInvalidMsgType, "invalid msg type")
YAMUX_ERROR(ErrSessionShutdown, "session shutdown")
YAMUX_ERROR(ErrStreamsExhausted, "streams exhausted")
YAMUX_ERROR(ErrDuplicateStream, "duplicate stream initiated")
YAMUX_ERROR(ErrRecvWindowExceeded, "recv window exceeded")
YAMUX_ERROR(ErrStreamClosed, "stream closed")
YAMUX_ERROR(ErrUnexpectedFlag, "unexpected flag")
YAMUX_ERROR(ErrRemoteGoAway, "remote end is not accepting connections")
YAMUX_ERROR(ErrConnectionReset, "connection reset")
YAMUX_ERROR(ErrKeepAliveTimeout, "keepalive timeout")
YAMUX_ERROR(ErrStreamOpenTimeout, "stream open timed out")
YAMUX_ERROR(ErrProtocolGoAway, "received protocol error go away")
YAMUX_ERROR(ErrInternalGoAway, "received internal error go away")
YAMUX_ERROR(ErrConnectionWriteTimeout, "connection write timeout")
#undef YAMUX_ERROR

Status VerifyConfig(const Config& cfg) {
  if (cfg.accept_backlog <= 0) return Fail("backlog must be positive");
  if (cfg.enable_keep_alive && cfg.keep_alive_interval <= std::chrono::nanoseconds::zero()) {
    return Fail("keep-alive interval must be positive");
  }
  if (cfg.max_stream_window_size < kInitialStreamWindow) {
    return Fail(fmt::format("MaxStreamWindowSize must be larger than {}", kInitialStreamWindow));
  }
  return Ok();
}

namespace {

using TimePoint = base::Conn::TimePoint;

enum class State { kInit, kSynSent, kSynReceived, kEstablished, kLocalClose, kRemoteClose, kClosed, kReset };

using Hdr = std::array<char, kHeaderSize>;

Hdr MakeHeader(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  Hdr h;
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, h.data());
  return h;
}

// Waits on cv until woken or the deadline passes; false once the deadline has passed.
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::optional<TimePoint>& deadline) {
  if (!deadline) {
    cv.wait(lock);
    return true;
  }
  if (std::chrono::system_clock::now() >= *deadline) return false;
  cv.wait_until(lock, *deadline);
  return true;
}

bool DeadlinePassed(const std::optional<TimePoint>& deadline) {
  return deadline && std::chrono::system_clock::now() >= *deadline;
}


// ---- received bytes ----

// Received payloads live in fixed blocks that are reused across frames, streams and
// sessions: no buffer is allocated or cleared per frame, and a burst does not make the
// allocator hand pages back and fault them in again.
constexpr std::size_t kBlockSize = 64 * 1024;

class BlockPool {
 public:
  static char* Get() {
    for (auto& slot : Instance().slots_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (char* b = slot.exchange(nullptr, std::memory_order_acquire)) return b;
    }
    return new char[kBlockSize];  // not cleared: every byte handed out is written first
  }
  static void Put(char* b) {
    for (auto& slot : Instance().slots_) {
      char* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, b, std::memory_order_release, std::memory_order_relaxed)) {
        return;
      }
    }
    delete[] b;
  }

 private:
  // What stays in reserve after a burst, for the whole process. The slots are taken and
  // filled without a lock: the receive task and many readers and writers meet here.
  static constexpr std::size_t kMaxFree = 32;
  static BlockPool& Instance() {
    static auto* pool = new BlockPool();  // lives as long as the process: sessions may outlive statics
    return *pool;
  }
  std::array<std::atomic<char*>, kMaxFree> slots_{};
};

struct Block {
  char* data = nullptr;
  uint32_t begin = 0;
  uint32_t end = 0;
};

// Bytes of one stream waiting for its reader.
class RecvBuffer {
 public:
  RecvBuffer() = default;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;
  ~RecvBuffer() { Clear(); }

  std::size_t Size() const { return size_; }

  void Append(const char* p, std::size_t n) {
    size_ += n;
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().end == kBlockSize) blocks_.push_back(Block{BlockPool::Get()});
      Block& b = blocks_.back();
      std::size_t k = std::min(n, kBlockSize - b.end);
      std::memcpy(b.data + b.end, p, k);
      b.end += static_cast<uint32_t>(k);
      p += k;
      n -= k;
    }
  }

  // Takes over blocks filled elsewhere.
  void Adopt(std::vector<Block>& blocks) {
    for (Block& b : blocks) {
      size_ += b.end - b.begin;
      blocks_.push_back(b);
    }
    blocks.clear();
  }

  // Moves whole blocks holding at most n bytes into out, for copying without the stream's
  // lock; when the first block alone holds more, copies from it into dst instead. Returns
  // the bytes taken either way.
  template <std::size_t N>
  std::size_t Detach(std::size_t n, std::array<Block, N>& out, std::size_t& count, char* dst) {
    count = 0;
    if (blocks_.empty()) return 0;
    if (static_cast<std::size_t>(blocks_.front().end - blocks_.front().begin) > n) return Take(dst, n);
    std::size_t done = 0;
    while (!blocks_.empty() && count < N && done + (blocks_.front().end - blocks_.front().begin) <= n) {
      done += blocks_.front().end - blocks_.front().begin;
      out[count++] = blocks_.front();
      blocks_.pop_front();
    }
    size_ -= done;
    return done;
  }

  std::size_t Take(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !blocks_.empty()) {
      Block& b = blocks_.front();
      std::size_t k = std::min(n - done, static_cast<std::size_t>(b.end - b.begin));
      std::memcpy(out + done, b.data + b.begin, k);
      b.begin += static_cast<uint32_t>(k);
      done += k;
      if (b.begin == b.end) {
        BlockPool::Put(b.data);
        blocks_.pop_front();
      }
    }
    size_ -= done;
    return done;
  }

  void Clear() {
    for (Block& b : blocks_) BlockPool::Put(b.data);
    blocks_.clear();
    size_ = 0;
  }

 private:
  std::deque<Block> blocks_;
  std::size_t size_ = 0;
};

void Release(std::vector<Block>& blocks) {
  for (Block& b : blocks) BlockPool::Put(b.data);
  blocks.clear();
}

// ---- frames going out ----

// A writer whose data frame is queued: its bytes stay where they are until written.
struct SendWaiter {
  std::condition_variable cv;
  bool done = false;       // written, or the session ended
  bool ok = true;          // written
  bool take_over = false;  // the writer before it asks it to write what is queued
};

struct OutFrame {
  Hdr hdr;
  std::string_view body;
  SendWaiter* waiter = nullptr;
  char* copy = nullptr;  // a block of the pool holding body, given back once written
  bool reply = false;    // an answer the peer's frames asked for
};

// While someone is writing, a writer copies a frame of up to one block into the queue and
// goes on, rather than sleeping until its frame is out: a copy costs less than a sleep and a
// wake-up. Past this many queued bytes, writers wait for their frames, which holds back a
// sender that outruns the connection.
constexpr std::size_t kMaxQueuedCopies = 1 << 20;

// Answers to the peer's frames (pongs, resets of refused streams, window given back) that may
// wait for the connection. A peer that asks for more while reading none of them would grow
// the queue without end: the session ends instead.
constexpr std::size_t kMaxQueuedReplies = 16384;

struct PingWait {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
};

}  // namespace

class FrameReader;
struct StreamState;

struct Session::Core : std::enable_shared_from_this<Session::Core> {
  Core(std::unique_ptr<base::Conn> c, const Config& cfg, bool client)
      : cfg(cfg), conn(std::move(c)), next_id(client ? 1 : 2), accept_ch(static_cast<std::size_t>(cfg.accept_backlog)) {}

  const Config cfg;
  const std::unique_ptr<base::Conn> conn;

  mutable std::mutex mu;  // streams, ids, go-away flags, pings, timers, shutdown reason
  std::condition_variable open_cv;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams;
  std::unordered_set<uint32_t> inflight;  // our opens not yet acknowledged
  uint32_t next_id;
  bool local_goaway = false;
  bool remote_goaway = false;
  uint32_t next_ping = 0;
  std::unordered_map<uint32_t, std::shared_ptr<PingWait>> pings;
  std::optional<uint32_t> keepalive_ping;  // the keep-alive's ping waiting for its answer
  uint64_t keepalive_timer = 0;
  std::optional<Error> shutdown_err;
  std::atomic<bool> shutdown{false};

  base::Chan<std::shared_ptr<StreamState>> accept_ch;
  base::Chan<std::monostate> closed_ch{1};

  // Frames go out in queue order. There is no sending task: the first writer to find the
  // connection idle writes what is queued, its own frame and those that came meanwhile, in
  // one call, while the others wait for theirs to be written. Frames from the receive task
  // and from timers, which must not block, are queued; when nobody is writing, a short-lived
  // task writes them.
  std::mutex send_mu;
  std::vector<OutFrame> send_q;
  std::vector<OutFrame> send_batch;  // the frames being written; only the writer touches it
  std::vector<std::string_view> send_parts;  // their pieces, likewise
  bool writing = false;
  // The writer has written for others long enough: the next writer waits for its frame, so
  // that the writing can pass to it and the current one can return to its own stream.
  bool relief_wanted = false;
  bool send_stop = false;
  std::size_t queued_copies = 0;  // bytes of copied bodies in the queue
  std::size_t queued_replies = 0;  // frames of the queue and batch marked reply
  std::optional<Hdr> final_frame;  // a go-away to write before the connection closes

  Status Write(const Hdr& hdr, std::string_view body = {});
  // False only for a reply that finds kMaxQueuedReplies waiting; it is not queued.
  bool Post(const Hdr& hdr, bool reply = false);
  bool WriteQueued(std::unique_lock<std::mutex>& lock, SendWaiter* self);

  void Exit(const Error& err, std::optional<uint32_t> goaway_code = std::nullopt);
  void RemoveStream(uint32_t id);
  void ReleaseInflight(uint32_t id) {
    std::lock_guard lock(mu);
    if (inflight.erase(id)) open_cv.notify_all();
  }

  void RecvLoop();
  void ArmKeepAlive();
  void KeepAlive();
  Result<std::chrono::nanoseconds> Ping();

  Status HandleStreamFrame(const Header& h, FrameReader& r);
  Status HandlePing(const Header& h);
  Status HandleGoAway(const Header& h);
};

// Frames a stream must send, gathered under its lock and written after it is released:
// nothing writes to the connection while holding a stream's lock, which the receive task
// needs to deliver data.
struct Outbox {
  std::array<Hdr, 2> frames;
  std::size_t n = 0;
  void Add(const Hdr& h) { frames[n++] = h; }
  void Send(Session::Core& core) {
    for (std::size_t i = 0; i < n; ++i) (void)core.Write(frames[i]);
    n = 0;
  }
  // For callers that must not wait on the connection.
  void Post(Session::Core& core) {
    for (std::size_t i = 0; i < n; ++i) core.Post(frames[i]);
    n = 0;
  }
};

struct StreamState {
  StreamState(std::shared_ptr<Session::Core> s, uint32_t id, State st)
      : session(std::move(s)), id(id), state(st), recv_window(kInitialStreamWindow), send_window(kInitialStreamWindow) {}

  const std::shared_ptr<Session::Core> session;
  const uint32_t id;

  mutable std::mutex mu;
  std::condition_variable read_cv;
  std::condition_variable write_cv;
  State state;
  bool user_closed = false;
  RecvBuffer recv_buf;
  uint32_t recv_window;
  uint32_t send_window;
  std::optional<TimePoint> read_deadline, write_deadline;
  uint64_t open_timer = 0;
  uint64_t close_timer = 0;
  int sending = 0;  // data frames being handed to the session
  std::optional<Hdr> deferred_fin;  // a FIN that goes out once they are

  // SYN on the first frame we send, ACK on the first after the peer's SYN.
  uint16_t SendFlagsLocked() {
    if (state == State::kInit) {
      state = State::kSynSent;
      return kFlagSyn;
    }
    if (state == State::kSynReceived) {
      state = State::kEstablished;
      return kFlagAck;
    }
    return 0;
  }

  // Grants the peer the bytes read since the last grant, once they reach half the window or
  // a flag must go out anyway.
  void WindowUpdateLocked(Outbox& out) {
    const uint32_t max = session->cfg.max_stream_window_size;
    const uint64_t used = recv_buf.Size() + recv_window;
    const uint32_t delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
    const uint16_t flags = SendFlagsLocked();
    if (delta < max / 2 && flags == 0) return;
    recv_window += delta;
    out.Add(MakeHeader(FrameType::kWindowUpdate, flags, id, delta));
  }

  void NotifyAll() {
    read_cv.notify_all();
    write_cv.notify_all();
  }

  Status ProcessFlagsLocked(uint16_t flags, bool& remove) {
    if (flags & kFlagAck) {
      if (state == State::kSynSent) {
        state = State::kEstablished;
        if (open_timer) base::SystemClock().Unschedule(open_timer);
        session->ReleaseInflight(id);
      }
    }
    if (flags & kFlagFin) {
      switch (state) {
        case State::kSynSent:
        case State::kSynReceived:
        case State::kEstablished:
          state = State::kRemoteClose;
          break;
        case State::kLocalClose:
          state = State::kClosed;
          remove = true;
          break;
        default:
          return Fail(ErrUnexpectedFlag());
      }
      NotifyAll();
    }
    if (flags & kFlagRst) {
      state = State::kReset;
      remove = true;
      NotifyAll();
    }
    return Ok();
  }

  // Adds the FIN (if not sent yet) to out; true when the stream is now closed on both sides.
  // A data frame being handed over goes out first: its writer sends the FIN after it, so that
  // closing never waits on the connection.
  bool HalfCloseLocked(Outbox& out) {
    auto fin = [&](uint16_t flags) {
      Hdr h = MakeHeader(FrameType::kWindowUpdate, flags | kFlagFin, id, 0);
      if (sending > 0) {
        deferred_fin = h;
      } else {
        out.Add(h);
      }
    };
    switch (state) {
      case State::kInit:
      case State::kSynSent:
      case State::kSynReceived:
      case State::kEstablished: {
        uint16_t flags = SendFlagsLocked();
        state = State::kLocalClose;
        fin(flags);
        NotifyAll();
        return false;
      }
      case State::kRemoteClose: {
        state = State::kClosed;
        fin(0);
        NotifyAll();
        return true;
      }
      default:
        return false;
    }
  }
};

// Reads the connection through a small buffer, so that headers and small frames cost no
// system call each, while large payloads go straight to their blocks.
class FrameReader {
 public:
  explicit FrameReader(base::Conn& conn) : conn_(conn), buf_(new char[kBufSize]) {}

  std::size_t Buffered() const { return end_ - pos_; }
  const char* Peek() const { return buf_.get() + pos_; }
  void Skip(std::size_t n) { pos_ += n; }
  // Blocks of a payload between reading and delivery, kept to save an allocation per frame.
  std::vector<Block>& Scratch() { return scratch_; }

  Status ReadFull(char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ < end_) {
        std::size_t k = std::min(n, end_ - pos_);
        std::memcpy(out, buf_.get() + pos_, k);
        pos_ += k;
        out += k;
        n -= k;
        continue;
      }
      if (n >= kBufSize) {  // large payloads go straight to their destination
        auto r = conn_.Read(std::span<char>(out, n));
        if (!r) return Fail(r.error());
        if (*r == 0) return Fail(base::ErrEof());
        out += *r;
        n -= *r;
        continue;
      }
      auto r = conn_.Read(std::span<char>(buf_.get(), kBufSize));
      if (!r) return Fail(r.error());
      if (*r == 0) return Fail(base::ErrEof());
      pos_ = 0;
      end_ = *r;
    }
    return Ok();
  }

  // Reads a payload into blocks of the pool.
  Status ReadBlocks(std::size_t n, std::vector<Block>& out) {
    while (n > 0) {
      Block b{BlockPool::Get()};
      const std::size_t k = std::min(n, kBlockSize);
      if (auto s = ReadFull(b.data, k); !s) {
        BlockPool::Put(b.data);
        Release(out);
        return s;
      }
      b.end = static_cast<uint32_t>(k);
      out.push_back(b);
      n -= k;
    }
    return Ok();
  }

  Status Discard(std::size_t n) {
    char tmp[4096];
    while (n > 0) {
      std::size_t k = std::min(n, sizeof tmp);
      if (auto s = ReadFull(tmp, k); !s) return s;
      n -= k;
    }
    return Ok();
  }

 private:
  static constexpr std::size_t kBufSize = 4096;
  base::Conn& conn_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::vector<Block> scratch_;
};

// ---- sending ----

// Writes hdr (and body, borrowed until written) in queue order; returns once written.
Status Session::Core::Write(const Hdr& hdr, std::string_view body) {
  std::unique_lock lock(send_mu);
  if (send_stop) return Fail(ErrSessionShutdown());
  const bool borrowed = !body.empty();
  if (writing && borrowed && !relief_wanted && body.size() <= kBlockSize &&
      queued_copies + body.size() <= kMaxQueuedCopies) {
    queued_copies += body.size();
    lock.unlock();
    char* copy = BlockPool::Get();
    std::memcpy(copy, body.data(), body.size());
    lock.lock();
    if (send_stop) {
      queued_copies -= body.size();
      BlockPool::Put(copy);
      return Fail(ErrSessionShutdown());
    }
    send_q.push_back(OutFrame{hdr, std::string_view(copy, body.size()), nullptr, copy});
    if (writing) return Ok();
    // The writer finished meanwhile: nobody else will write it.
    writing = true;
    return WriteQueued(lock, nullptr) ? Ok() : Fail(ErrSessionShutdown());
  }
  SendWaiter self;
  send_q.push_back(OutFrame{hdr, body, borrowed ? &self : nullptr});
  if (writing) {
    // A frame without a body is copied into the queue and needs nobody to wait for it.
    if (!borrowed) return Ok();
    self.cv.wait(lock, [&] { return self.done || self.take_over; });
    // Handed the writing, this task writes even if its own frame is settled: someone must.
    if (!self.take_over) return self.ok ? Ok() : Fail(ErrSessionShutdown());
  }
  writing = true;
  const bool ok = WriteQueued(lock, borrowed ? &self : nullptr);
  if (borrowed) return self.done && self.ok ? Ok() : Fail(ErrSessionShutdown());
  return ok ? Ok() : Fail(ErrSessionShutdown());
}

// Queues a frame without ever blocking; when nobody is writing, a task of its own writes it.
bool Session::Core::Post(const Hdr& hdr, bool reply) {
  {
    std::lock_guard lock(send_mu);
    if (send_stop) return true;
    if (reply) {
      if (queued_replies >= kMaxQueuedReplies) return false;
      ++queued_replies;
    }
    send_q.push_back(OutFrame{hdr, {}, nullptr, nullptr, reply});
    if (writing) return true;
    writing = true;
  }
  auto started = base::Task::TryDetached(
      [core = shared_from_this()] {
        std::unique_lock lock(core->send_mu);
        core->WriteQueued(lock, nullptr);
      },
      base::kSmallStack, "yamux-flush");
  if (!started) {
    // No thread to be had (the system is out of them): the frame stays queued and goes out
    // with the next write or post, rather than the process ending here.
    std::lock_guard lock(send_mu);
    writing = false;
  }
  return true;
}

// Called with `writing` taken: writes the queue until it is empty, or hands the writing to
// a waiting writer once its own frame (self) is out, so no caller writes for others forever.
// False when the connection failed or the session ended.
bool Session::Core::WriteQueued(std::unique_lock<std::mutex>& lock, SendWaiter* self) {
  std::vector<std::string_view>& parts = send_parts;
  for (int rounds = 0;; ++rounds) {
    if (send_stop) {
      std::optional<Hdr> last = std::exchange(final_frame, std::nullopt);
      writing = false;
      relief_wanted = false;
      lock.unlock();
      if (last) {
        conn->SetWriteDeadline(std::chrono::system_clock::now() + cfg.connection_write_timeout);
        (void)conn->Write(std::string_view(last->data(), last->size()));
        conn->Close();
      }
      return false;
    }
    if (send_q.empty()) {
      writing = false;
      relief_wanted = false;
      return !self || self->ok;
    }
    if (rounds >= 2 && (!self || self->done)) {
      auto next = std::find_if(send_q.begin(), send_q.end(), [](const OutFrame& f) { return f.waiter != nullptr; });
      if (next != send_q.end()) {
        relief_wanted = false;
        next->waiter->take_over = true;
        next->waiter->cv.notify_one();
        return !self || self->ok;
      }
      relief_wanted = true;
    }
    send_batch.swap(send_q);
    lock.unlock();
    parts.clear();
    for (const OutFrame& f : send_batch) {
      parts.emplace_back(f.hdr.data(), f.hdr.size());
      if (!f.body.empty()) parts.push_back(f.body);
    }
    // A connection that takes none of this within the write time-out has a peer that stopped
    // reading: the session ends, rather than every writer waiting for the keep-alive.
    conn->SetWriteDeadline(std::chrono::system_clock::now() + cfg.connection_write_timeout);
    Status st = conn->WriteV(parts);
    lock.lock();
    for (const OutFrame& f : send_batch) {
      if (f.copy) {
        queued_copies -= f.body.size();
        BlockPool::Put(f.copy);
      }
      if (f.reply) --queued_replies;
      if (!f.waiter) continue;
      f.waiter->done = true;
      f.waiter->ok = st.has_value();
      // Under the lock: a woken writer may return and take its waiter with it.
      if (f.waiter != self) f.waiter->cv.notify_one();
    }
    send_batch.clear();
    if (!st) {
      writing = false;
      relief_wanted = false;
      lock.unlock();
      Exit(base::Is(st.error(), base::ErrTimeout()) ? ErrConnectionWriteTimeout() : st.error());
      lock.lock();
      return false;
    }
  }
}

// ---- session life ----

void Session::Core::Exit(const Error& err, std::optional<uint32_t> goaway_code) {
  std::vector<std::shared_ptr<StreamState>> streams_copy;
  std::unordered_map<uint32_t, std::shared_ptr<PingWait>> pings_copy;
  uint64_t keepalive;
  {
    std::lock_guard lock(mu);
    if (shutdown.load()) return;
    shutdown_err = err;
    shutdown.store(true);
    for (auto& [id, st] : streams) streams_copy.push_back(st);
    streams.clear();
    inflight.clear();
    pings_copy.swap(pings);
    keepalive = std::exchange(keepalive_timer, 0);
    open_cv.notify_all();
  }
  if (keepalive) base::SystemClock().Unschedule(keepalive);
  bool write_final = false;
  bool writer_busy = false;
  {
    std::lock_guard lock(send_mu);
    send_stop = true;
    for (OutFrame& f : send_q) {
      if (f.copy) {
        queued_copies -= f.body.size();
        BlockPool::Put(f.copy);
      }
      if (f.reply) --queued_replies;
      if (!f.waiter) continue;
      f.waiter->done = true;
      f.waiter->ok = false;
      f.waiter->cv.notify_one();
    }
    send_q.clear();
    if (goaway_code) {
      final_frame = MakeHeader(FrameType::kGoAway, 0, 0, *goaway_code);
      writer_busy = writing;
      if (!writing) {
        writing = true;
        write_final = true;
      }
    }
  }
  if (!goaway_code) {
    conn->Close();
  } else if (write_final) {
    // Only the receive task ends a session with a go-away, and it has nothing left to do.
    std::unique_lock lock(send_mu);
    WriteQueued(lock, nullptr);
  } else if (writer_busy) {
    // The writer sends the go-away once its write returns; a write that never returns must
    // not keep the connection open.
    std::weak_ptr<Core> weak = weak_from_this();
    base::SystemClock().Schedule(cfg.connection_write_timeout, [weak] {
      if (auto core = weak.lock()) core->conn->Close();
    });
  }
  for (auto& st : streams_copy) {
    std::lock_guard lock(st->mu);
    if (st->open_timer) base::SystemClock().Unschedule(st->open_timer);
    if (st->close_timer) base::SystemClock().Unschedule(st->close_timer);
    st->NotifyAll();
  }
  for (auto& [id, p] : pings_copy) {
    std::lock_guard lock(p->mu);
    p->cv.notify_all();
  }
  accept_ch.Close();
  while (accept_ch.TryRecv()) {
  }
  closed_ch.Close();
}

void Session::Core::RemoveStream(uint32_t id) {
  std::lock_guard lock(mu);
  streams.erase(id);
  if (inflight.erase(id)) open_cv.notify_all();
}

Status Session::Core::HandleStreamFrame(const Header& h, FrameReader& r) {
  std::shared_ptr<StreamState> st;
  if (h.flags & kFlagSyn) {
    bool refuse = false;
    {
      std::lock_guard lock(mu);
      if (shutdown.load()) return Ok();
      if (streams.contains(h.stream_id)) {
        return Fail(ErrDuplicateStream());
      }
      if (local_goaway) {
        refuse = true;
      } else {
        st = std::make_shared<StreamState>(shared_from_this(), h.stream_id, State::kSynReceived);
        streams[h.stream_id] = st;
      }
    }
    if (!refuse && !accept_ch.TrySend(st)) {
      RemoveStream(h.stream_id);
      st.reset();
      refuse = true;
    }
    if (refuse && !Post(MakeHeader(FrameType::kWindowUpdate, kFlagRst, h.stream_id, 0), true)) {
      return Fail(ErrConnectionWriteTimeout());
    }
  } else {
    std::lock_guard lock(mu);
    auto it = streams.find(h.stream_id);
    if (it != streams.end()) st = it->second;
  }

  if (!st) {
    // A frame for a stream we no longer know (reset, closed, refused): drop its payload.
    if (h.type == FrameType::kData && h.length > 0) return r.Discard(h.length);
    return Ok();
  }

  // Waiters are woken after the lock is released, so that they do not wake only to wait for
  // it again.
  bool remove = false;
  bool granted = false;
  {
    std::lock_guard lock(st->mu);
    if (auto s = st->ProcessFlagsLocked(h.flags, remove); !s) return s;
    if (h.type == FrameType::kWindowUpdate && h.length > 0) {
      // Grants past the 32-bit end leave the window full: wrapped, it would shrink and stall
      // the writer although the peer granted more.
      const uint32_t room = std::numeric_limits<uint32_t>::max() - st->send_window;
      st->send_window += std::min(h.length, room);
      granted = true;
    }
    // Only this task lowers the window, so the check holds while the payload is read.
    if (h.type == FrameType::kData && h.length > st->recv_window) return Fail(ErrRecvWindowExceeded());
  }
  if (granted) st->write_cv.notify_all();
  if (h.type == FrameType::kData && h.length > 0) {
    // A payload already in the read buffer is copied under the stream's lock; a larger one
    // is read into blocks first, so the reader is not held up while it arrives.
    std::vector<Block>& blocks = r.Scratch();
    const bool here = h.length <= r.Buffered();
    if (!here) {
      if (auto s = r.ReadBlocks(h.length, blocks); !s) return s;
    }
    bool grant_back = false;
    bool delivered = false;
    {
      std::lock_guard lock(st->mu);
      if (st->user_closed) {
        // Nobody reads any more: drop the bytes but grant the window back, so that the peer
        // is not left blocked until its stream times out.
        grant_back = true;
      } else {
        st->recv_window -= h.length;
        if (here) {
          st->recv_buf.Append(r.Peek(), h.length);
        } else {
          st->recv_buf.Adopt(blocks);
        }
          delivered = true;
      }
    }
    if (delivered) st->read_cv.notify_all();
    if (here) r.Skip(h.length);
    Release(blocks);
    if (grant_back && !Post(MakeHeader(FrameType::kWindowUpdate, 0, st->id, h.length), true)) {
      return Fail(ErrConnectionWriteTimeout());
    }
  }
  if (remove) {
    std::lock_guard lock(st->mu);
    if (st->close_timer) base::SystemClock().Unschedule(st->close_timer);
    if (st->open_timer) base::SystemClock().Unschedule(st->open_timer);
  }
  if (remove) RemoveStream(st->id);
  return Ok();
}

Status Session::Core::HandlePing(const Header& h) {
  if (h.flags & kFlagSyn) {
    if (!Post(MakeHeader(FrameType::kPing, kFlagAck, 0, h.length), true)) return Fail(ErrConnectionWriteTimeout());
    return Ok();
  }
  std::shared_ptr<PingWait> p;
  bool keepalive = false;
  {
    std::lock_guard lock(mu);
    auto it = pings.find(h.length);
    if (it != pings.end()) {
      p = it->second;
      pings.erase(it);
    }
    if (keepalive_ping == h.length) {
      keepalive_ping.reset();
      keepalive = true;
    }
  }
  if (p) {
    std::lock_guard lock(p->mu);
    p->answered = true;
    p->cv.notify_all();
  }
  if (keepalive) ArmKeepAlive();
  return Ok();
}

Status Session::Core::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal: {
      std::lock_guard lock(mu);
      remote_goaway = true;
      open_cv.notify_all();
      return Ok();
    }
    case kGoAwayProtocolError:
      return Fail(ErrProtocolGoAway());
    case kGoAwayInternalError:
      return Fail(ErrInternalGoAway());
    default:
      return Fail(ErrUnexpectedFlag());
  }
}

void Session::Core::RecvLoop() {
  FrameReader r(*conn);
  char hdr[kHeaderSize];
  for (;;) {
    if (auto s = r.ReadFull(hdr, sizeof hdr); !s) {
      Exit(s.error());
      return;
    }
    Header h = DecodeHeader(hdr);
    Status st = Ok();
    if (h.version != kProtoVersion) {
      Exit(ErrInvalidVersion(), kGoAwayProtocolError);
      return;
    }
    switch (h.type) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        st = HandleStreamFrame(h, r);
        break;
      case FrameType::kPing:
        st = HandlePing(h);
        break;
      case FrameType::kGoAway:
        st = HandleGoAway(h);
        break;
      default:
        Exit(ErrInvalidMsgType(), kGoAwayProtocolError);
        return;
    }
    if (!st) {
      const Error& e = st.error();
      bool ours = base::Is(e, ErrDuplicateStream()) || base::Is(e, ErrRecvWindowExceeded()) ||
                  base::Is(e, ErrUnexpectedFlag());
      Exit(e, ours ? std::optional<uint32_t>(kGoAwayProtocolError) : std::nullopt);
      return;
    }
  }
}

// The keep-alive runs on the clock instead of a task of its own: every interval a ping goes
// out, and a ping not answered within the write timeout ends the session.
void Session::Core::ArmKeepAlive() {
  std::weak_ptr<Core> weak = weak_from_this();
  std::lock_guard lock(mu);
  if (shutdown.load()) return;
  keepalive_timer = base::SystemClock().Schedule(cfg.keep_alive_interval, [weak] {
    if (auto core = weak.lock()) core->KeepAlive();
  });
}

void Session::Core::KeepAlive() {
  uint32_t id;
  {
    std::lock_guard lock(mu);
    if (shutdown.load()) return;
    id = next_ping++;
    keepalive_ping = id;
    std::weak_ptr<Core> weak = weak_from_this();
    keepalive_timer = base::SystemClock().Schedule(cfg.connection_write_timeout, [weak, id] {
      auto core = weak.lock();
      if (!core) return;
      bool unanswered;
      {
        std::lock_guard l(core->mu);
        unanswered = core->keepalive_ping == id;
      }
      if (unanswered) core->Exit(ErrKeepAliveTimeout());
    });
  }
  Post(MakeHeader(FrameType::kPing, kFlagSyn, 0, id));
}

Result<std::chrono::nanoseconds> Session::Core::Ping() {
  auto p = std::make_shared<PingWait>();
  uint32_t id;
  {
    std::lock_guard lock(mu);
    if (shutdown.load()) return Fail(ErrSessionShutdown());
    id = next_ping++;
    pings[id] = p;
  }
  auto start = std::chrono::steady_clock::now();
  (void)Write(MakeHeader(FrameType::kPing, kFlagSyn, 0, id));
  auto deadline = start + cfg.connection_write_timeout;
  bool answered;
  {
    std::unique_lock lock(p->mu);
    p->cv.wait_until(lock, deadline, [&] { return p->answered || shutdown.load(); });
    answered = p->answered;
  }
  if (answered) return std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    pings.erase(id);
  }
  if (shutdown.load()) return Fail(ErrSessionShutdown());
  return Fail(base::ErrTimeout());
}

// ---- Session ----

Session::Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Result<std::unique_ptr<Session>> Session::Client(std::unique_ptr<base::Conn> conn, const Config& cfg) {
  return Start(std::move(conn), cfg, true);
}

Result<std::unique_ptr<Session>> Session::Server(std::unique_ptr<base::Conn> conn, const Config& cfg) {
  return Start(std::move(conn), cfg, false);
}

Result<std::unique_ptr<Session>> Session::Start(std::unique_ptr<base::Conn> conn, const Config& cfg, bool client) {
  if (auto s = VerifyConfig(cfg); !s) return Fail(s.error());
  if (!conn) return Fail("no connection");
  auto core = std::make_shared<Core>(std::move(conn), cfg, client);
  std::unique_ptr<Session> s(new Session(core));
  s->recv_task_ = base::Task::Start([core] { core->RecvLoop(); }, base::kSmallStack, "yamux-recv");
  if (cfg.enable_keep_alive) core->ArmKeepAlive();
  return s;
}

Session::~Session() {
  Close();
  recv_task_ = {};
}

Result<std::unique_ptr<Stream>> Session::Open(const base::Context& ctx) {
  auto& c = *core_;
  auto unregister = ctx.AfterDone([core = core_] {
    std::lock_guard lock(core->mu);
    core->open_cv.notify_all();
  });
  base::CancelOnExit guard(unregister);
  std::shared_ptr<StreamState> st;
  {
    std::unique_lock lock(c.mu);
    for (;;) {
      if (c.shutdown.load()) return Fail(ErrSessionShutdown());
      if (c.remote_goaway) return Fail(ErrRemoteGoAway());
      if (c.inflight.size() < static_cast<std::size_t>(c.cfg.accept_backlog)) break;
      if (ctx.Done()) return Fail(*ctx.Err());
      c.open_cv.wait(lock);
    }
    uint32_t id = c.next_id;
    if (id >= std::numeric_limits<uint32_t>::max() - 1) return Fail(ErrStreamsExhausted());
    c.next_id += 2;
    st = std::make_shared<StreamState>(core_, id, State::kInit);
    c.streams[id] = st;
    c.inflight.insert(id);
  }
  Outbox out;
  {
    std::lock_guard lock(st->mu);
    st->WindowUpdateLocked(out);
    std::weak_ptr<Core> wc = core_;
    std::weak_ptr<StreamState> ws = st;
    st->open_timer = base::SystemClock().Schedule(c.cfg.stream_open_timeout, [wc, ws] {
      auto core = wc.lock();
      auto s = ws.lock();
      if (!core || !s) return;
      bool waiting;
      {
        std::lock_guard l(s->mu);
        waiting = s->state == State::kSynSent;
      }
      if (waiting) core->Exit(ErrStreamOpenTimeout());
    });
  }
  out.Send(c);
  return std::make_unique<Stream>(st);
}

Result<std::unique_ptr<Stream>> Session::Accept(const base::Context& ctx) {
  auto r = core_->accept_ch.Recv(ctx);
  if (!r) {
    if (base::Is(r.error(), base::ErrClosed())) return Fail(ErrSessionShutdown());
    return Fail(r.error());
  }
  auto st = std::move(*r);
  Outbox out;
  {
    std::lock_guard lock(st->mu);
    st->WindowUpdateLocked(out);
  }
  out.Send(*core_);
  return std::make_unique<Stream>(st);
}

Result<std::chrono::nanoseconds> Session::Ping() { return core_->Ping(); }

Status Session::GoAway() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->shutdown.load()) return Fail(ErrSessionShutdown());
    core_->local_goaway = true;
  }
  (void)core_->Write(MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayNormal));
  return Ok();
}

void Session::Close() { core_->Exit(ErrSessionShutdown()); }

bool Session::IsClosed() const { return core_->shutdown.load(); }

base::Chan<std::monostate>& Session::CloseChan() { return core_->closed_ch; }

std::optional<Error> Session::Err() const {
  std::lock_guard lock(core_->mu);
  return core_->shutdown_err;
}

std::size_t Session::NumStreams() const {
  std::lock_guard lock(core_->mu);
  return core_->streams.size();
}

std::string Session::LocalAddr() const { return core_->conn->LocalAddr(); }
std::string Session::RemoteAddr() const { return core_->conn->RemoteAddr(); }

// ---- Stream ----

Stream::Stream(std::shared_ptr<StreamState> st) : st_(std::move(st)) {}

Stream::~Stream() { Close(); }

Result<std::size_t> Stream::Read(std::span<char> buf) {
  auto& s = *st_;
  Outbox out;
  std::size_t n;
  // Whole blocks are copied out after the lock is released, so the receive task is not held
  // up delivering the next frame meanwhile.
  std::array<Block, 8> detached;
  std::size_t count = 0;
  {
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.user_closed) return Fail(base::ErrNetClosed());
      if (s.recv_buf.Size() > 0) break;
      if (s.state == State::kReset) return Fail(ErrConnectionReset());
      if (s.state == State::kRemoteClose || s.state == State::kClosed) return std::size_t{0};
      if (s.session->shutdown.load()) return Fail(ErrSessionShutdown());
      if (buf.empty()) return std::size_t{0};
      if (!WaitUntil(s.read_cv, lock, s.read_deadline)) return Fail(base::ErrTimeout());
    }
    n = s.recv_buf.Detach(buf.size(), detached, count, buf.data());
    if (!s.session->shutdown.load() && s.state != State::kReset) s.WindowUpdateLocked(out);
  }
  // The grant goes out first: the sender waits for it, and the copy can wait.
  out.Send(*s.session);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Block& b = detached[i];
    std::memcpy(buf.data() + at, b.data + b.begin, b.end - b.begin);
    at += b.end - b.begin;
    BlockPool::Put(b.data);
  }
  return n;
}

Status Stream::Write(std::string_view data) {
  auto& s = *st_;
  while (!data.empty()) {
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.user_closed) return Fail(base::ErrNetClosed());
      if (s.state == State::kLocalClose || s.state == State::kClosed) return Fail(ErrStreamClosed());
      if (s.state == State::kReset) return Fail(ErrConnectionReset());
      if (s.session->shutdown.load()) return Fail(ErrSessionShutdown());
      if (s.send_window > 0) break;
      if (!WaitUntil(s.write_cv, lock, s.write_deadline)) return Fail(base::ErrTimeout());
    }
    if (DeadlinePassed(s.write_deadline)) return Fail(base::ErrTimeout());
    std::size_t n = std::min<std::size_t>(s.send_window, data.size());
    uint16_t flags = s.SendFlagsLocked();
    s.send_window -= static_cast<uint32_t>(n);
    ++s.sending;
    lock.unlock();
    Status st = s.session->Write(MakeHeader(FrameType::kData, flags, s.id, static_cast<uint32_t>(n)), data.substr(0, n));
    data.remove_prefix(n);
    lock.lock();
    std::optional<Hdr> fin;
    if (--s.sending == 0) fin = std::exchange(s.deferred_fin, std::nullopt);
    lock.unlock();
    if (fin) s.session->Post(*fin);
    if (!st) return st;
  }
  return Ok();
}

Status Stream::CloseWrite() {
  auto& s = *st_;
  bool done;
  Outbox out;
  {
    std::unique_lock lock(s.mu);
    if (s.user_closed) return Fail(base::ErrNetClosed());
    if (s.state == State::kReset) return Fail(ErrConnectionReset());
    if (s.session->shutdown.load()) return Fail(ErrSessionShutdown());
    done = s.HalfCloseLocked(out);
  }
  out.Send(*s.session);
  if (done) s.session->RemoveStream(s.id);
  return Ok();
}

void Stream::Close() {
  auto& s = *st_;
  bool done = false;
  Outbox out;
  {
    std::unique_lock lock(s.mu);
    if (s.user_closed) return;
    s.user_closed = true;
    s.NotifyAll();  // wakes a writer waiting for window, so that it sees the close
    if (!s.session->shutdown.load()) {
      done = s.HalfCloseLocked(out);
      // Bytes nobody will read go back to the peer as window.
      const std::size_t unread = s.recv_buf.Size();
      if (unread > 0 && s.state != State::kClosed && s.state != State::kReset) {
        s.recv_window += static_cast<uint32_t>(unread);
        out.Add(MakeHeader(FrameType::kWindowUpdate, 0, s.id, static_cast<uint32_t>(unread)));
      }
      if (s.state == State::kLocalClose) {
        std::weak_ptr<Session::Core> wc = s.session;
        std::weak_ptr<StreamState> ws = st_;
        s.close_timer = base::SystemClock().Schedule(s.session->cfg.stream_close_timeout, [wc, ws] {
          auto core = wc.lock();
          auto st = ws.lock();
          if (!core || !st) return;
          {
            std::lock_guard l(st->mu);
            if (st->state != State::kLocalClose) return;
            st->state = State::kReset;
          }
          core->Post(MakeHeader(FrameType::kWindowUpdate, kFlagRst, st->id, 0));
          core->RemoveStream(st->id);
        });
      }
    }
    s.recv_buf.Clear();
    s.NotifyAll();
  }
  // Close may run where nothing may wait on a peer (a context's cancellation, a timer), so
  // its frames are queued, not written here.
  out.Post(*s.session);
  if (done) s.session->RemoveStream(s.id);
}

void Stream::SetReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard lock(st_->mu);
  st_->read_deadline = t;
  st_->read_cv.notify_all();
}

void Stream::SetWriteDeadline(std::optional<TimePoint> t) {
  std::lock_guard lock(st_->mu);
  st_->write_deadline = t;
  st_->write_cv.notify_all();
}

std::string Stream::LocalAddr() const { return st_->session->conn->LocalAddr(); }
std::string Stream::RemoteAddr() const { return st_->session->conn->RemoteAddr(); }

uint32_t Stream::StreamID() const { return st_->id; }

uint32_t Stream::SendWindow() const {
  std::lock_guard lock(st_->mu);
  return st_->send_window;
}

std::size_t Stream::Buffered() const {
  std::lock_guard lock(st_->mu);
  return st_->recv_buf.Size();
}

}  // namespace corvane::yamux
