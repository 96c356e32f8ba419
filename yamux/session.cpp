#include "yamux/session.h"

#include <algorithm>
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

std::string MakeFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length, std::string_view body = {}) {
  std::string f(kHeaderSize + body.size(), '\0');
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, f.data());
  if (!body.empty()) std::memcpy(f.data() + kHeaderSize, body.data(), body.size());
  return f;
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

struct PingWait {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
};

}  // namespace

class FrameReader;

struct Session::Core : std::enable_shared_from_this<Session::Core> {
  Core(std::unique_ptr<base::Conn> c, const Config& cfg, bool client)
      : cfg(cfg), conn(std::move(c)), next_id(client ? 1 : 2), accept_ch(static_cast<std::size_t>(cfg.accept_backlog)) {}

  const Config cfg;
  const std::unique_ptr<base::Conn> conn;

  mutable std::mutex mu;  // streams, ids, go-away flags, pings, shutdown reason
  std::condition_variable open_cv;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams;
  std::unordered_set<uint32_t> inflight;  // our opens not yet acknowledged
  uint32_t next_id;
  bool local_goaway = false;
  bool remote_goaway = false;
  uint32_t next_ping = 0;
  std::unordered_map<uint32_t, std::shared_ptr<PingWait>> pings;
  std::optional<Error> shutdown_err;
  std::atomic<bool> shutdown{false};

  base::Chan<std::shared_ptr<StreamState>> accept_ch;
  base::Chan<std::monostate> closed_ch{1};

  // Outgoing frames, written in order by the send task.
  std::mutex send_mu;
  std::condition_variable send_cv;
  std::deque<std::string> send_q;
  std::optional<std::string> final_frame;  // a go-away to write before the connection closes
  bool send_stop = false;
  bool writing = false;  // a write to the connection is under way (send task or a caller)

  std::mutex keepalive_mu;
  std::condition_variable keepalive_cv;

  void Enqueue(std::string frame) {
    {
      std::lock_guard lock(send_mu);
      if (send_stop) return;
      send_q.push_back(std::move(frame));
    }
    send_cv.notify_one();
  }

  // Writes the frame in the caller's task when nothing is queued or being written, which
  // saves a hand-over to the send task on the data path; else queues it. The receive task
  // never calls this: it must not block on the connection.
  void Send(std::string frame) {
    {
      std::lock_guard lock(send_mu);
      if (send_stop) return;
      if (writing || !send_q.empty()) {
        send_q.push_back(std::move(frame));
        send_cv.notify_one();
        return;
      }
      writing = true;
    }
    auto st = conn->Write(frame);
    {
      std::lock_guard lock(send_mu);
      writing = false;
    }
    send_cv.notify_all();
    if (!st) Exit(st.error());
  }

  void Exit(const Error& err, std::optional<uint32_t> goaway_code = std::nullopt);
  void RemoveStream(uint32_t id);
  void ReleaseInflight(uint32_t id) {
    std::lock_guard lock(mu);
    if (inflight.erase(id)) open_cv.notify_all();
  }

  void RecvLoop();
  void SendLoop();
  void KeepAliveLoop();
  Result<std::chrono::nanoseconds> Ping();

  Status HandleStreamFrame(const Header& h, FrameReader& r);
  Status HandlePing(const Header& h);
  Status HandleGoAway(const Header& h);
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
  std::deque<std::string> recv_buf;
  std::size_t recv_off = 0;  // consumed bytes of recv_buf.front()
  std::size_t recv_len = 0;  // unread bytes in total
  uint32_t recv_window;
  uint32_t send_window;
  std::optional<TimePoint> read_deadline, write_deadline;
  uint64_t open_timer = 0;
  uint64_t close_timer = 0;
  int sending = 0;  // data frames handed to the session but not yet written
  std::condition_variable sent_cv;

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
  void SendWindowUpdateLocked() {
    const uint32_t max = session->cfg.max_stream_window_size;
    const uint64_t used = recv_len + recv_window;
    const uint32_t delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
    const uint16_t flags = SendFlagsLocked();
    if (delta < max / 2 && flags == 0) return;
    recv_window += delta;
    session->Enqueue(MakeFrame(FrameType::kWindowUpdate, flags, id, delta));
  }

  void NotifyAll() {
    read_cv.notify_all();
    write_cv.notify_all();
  }

  // Called by the session when it shuts down.
  void SessionClosed() {
    std::lock_guard lock(mu);
    NotifyAll();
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

  // Sends FIN (if not sent yet); true when the stream is now closed on both sides. Data frames
  // already handed over go out first.
  bool HalfCloseLocked(std::unique_lock<std::mutex>& lock) {
    sent_cv.wait(lock, [&] { return sending == 0; });
    switch (state) {
      case State::kInit:
      case State::kSynSent:
      case State::kSynReceived:
      case State::kEstablished: {
        uint16_t flags = SendFlagsLocked();
        state = State::kLocalClose;
        session->Enqueue(MakeFrame(FrameType::kWindowUpdate, flags | kFlagFin, id, 0));
        NotifyAll();
        return false;
      }
      case State::kRemoteClose: {
        state = State::kClosed;
        session->Enqueue(MakeFrame(FrameType::kWindowUpdate, kFlagFin, id, 0));
        NotifyAll();
        return true;
      }
      default:
        return false;
    }
  }
};

// Reads the connection through a buffer, so that headers and small frames cost no syscall each.
class FrameReader {
 public:
  explicit FrameReader(base::Conn& conn) : conn_(conn), buf_(64 * 1024) {}

  Status ReadFull(char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ < end_) {
        std::size_t k = std::min(n, end_ - pos_);
        std::memcpy(out, buf_.data() + pos_, k);
        pos_ += k;
        out += k;
        n -= k;
        continue;
      }
      if (n >= buf_.size()) {  // large payloads go straight to their destination
        auto r = conn_.Read(std::span<char>(out, n));
        if (!r) return Fail(r.error());
        if (*r == 0) return Fail(base::ErrEof());
        out += *r;
        n -= *r;
        continue;
      }
      auto r = conn_.Read(std::span<char>(buf_.data(), buf_.size()));
      if (!r) return Fail(r.error());
      if (*r == 0) return Fail(base::ErrEof());
      pos_ = 0;
      end_ = *r;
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
  base::Conn& conn_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

void Session::Core::Exit(const Error& err, std::optional<uint32_t> goaway_code) {
  std::vector<std::shared_ptr<StreamState>> streams_copy;
  std::unordered_map<uint32_t, std::shared_ptr<PingWait>> pings_copy;
  {
    std::lock_guard lock(mu);
    if (shutdown.load()) return;
    shutdown_err = err;
    shutdown.store(true);
    for (auto& [id, st] : streams) streams_copy.push_back(st);
    streams.clear();
    inflight.clear();
    pings_copy.swap(pings);
    open_cv.notify_all();
  }
  bool close_now = true;
  {
    std::lock_guard lock(send_mu);
    send_stop = true;
    send_q.clear();
    if (goaway_code) {
      final_frame = MakeFrame(FrameType::kGoAway, 0, 0, *goaway_code);
      close_now = false;  // the send task writes it and then closes the connection
    }
  }
  send_cv.notify_all();
  if (close_now) conn->Close();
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
  {
    std::lock_guard lock(keepalive_mu);
  }
  keepalive_cv.notify_all();
}

void Session::Core::RemoveStream(uint32_t id) {
  std::lock_guard lock(mu);
  streams.erase(id);
  if (inflight.erase(id)) open_cv.notify_all();
}

void Session::Core::SendLoop() {
  std::string batch;
  std::vector<std::string> frames;
  for (;;) {
    {
      std::unique_lock lock(send_mu);
      send_cv.wait(lock, [&] { return send_stop || (!send_q.empty() && !writing); });
      if (send_stop) break;
      frames.assign(std::make_move_iterator(send_q.begin()), std::make_move_iterator(send_q.end()));
      send_q.clear();
      writing = true;
    }
    Status st = Ok();
    batch.clear();
    for (auto& f : frames) {
      if (f.size() >= 16 * 1024) {
        if (!batch.empty()) {
          st = conn->Write(batch);
          batch.clear();
          if (!st) break;
        }
        st = conn->Write(f);
        if (!st) break;
      } else {
        batch += f;
      }
    }
    frames.clear();
    if (st && !batch.empty()) st = conn->Write(batch);
    {
      std::lock_guard lock(send_mu);
      writing = false;
    }
    send_cv.notify_all();
    if (!st) {
      Exit(st.error());
      break;
    }
  }
  std::optional<std::string> last;
  {
    std::unique_lock lock(send_mu);
    last = std::move(final_frame);
    final_frame.reset();
    // A caller's write may still be on the wire; the go-away must not cut into it.
    if (last) send_cv.wait_for(lock, cfg.connection_write_timeout, [&] { return !writing; });
  }
  if (last) {
    conn->SetWriteDeadline(std::chrono::system_clock::now() + cfg.connection_write_timeout);
    (void)conn->Write(*last);
    conn->Close();
  }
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
    if (refuse) Enqueue(MakeFrame(FrameType::kWindowUpdate, kFlagRst, h.stream_id, 0));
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

  bool remove = false;
  {
    std::lock_guard lock(st->mu);
    if (auto s = st->ProcessFlagsLocked(h.flags, remove); !s) return s;
    if (h.type == FrameType::kWindowUpdate) {
      if (h.length > 0) {
        st->send_window += h.length;
        st->write_cv.notify_all();
      }
    }
  }
  if (h.type == FrameType::kData && h.length > 0) {
    {
      // Only this task lowers the window, so the check holds while the payload is read.
      std::lock_guard lock(st->mu);
      if (h.length > st->recv_window) return Fail(ErrRecvWindowExceeded());
    }
    std::string chunk(h.length, '\0');
    if (auto s = r.ReadFull(chunk.data(), chunk.size()); !s) return s;
    std::lock_guard lock(st->mu);
    if (st->user_closed) {
      // Nobody reads any more: drop the bytes but grant the window back, so that the peer is
      // not left blocked until its stream times out.
      Enqueue(MakeFrame(FrameType::kWindowUpdate, 0, st->id, h.length));
    } else {
      st->recv_window -= h.length;
      st->recv_len += chunk.size();
      st->recv_buf.push_back(std::move(chunk));
      st->read_cv.notify_all();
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
    Enqueue(MakeFrame(FrameType::kPing, kFlagAck, 0, h.length));
    return Ok();
  }
  std::shared_ptr<PingWait> p;
  {
    std::lock_guard lock(mu);
    auto it = pings.find(h.length);
    if (it != pings.end()) {
      p = it->second;
      pings.erase(it);
    }
  }
  if (p) {
    std::lock_guard lock(p->mu);
    p->answered = true;
    p->cv.notify_all();
  }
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
  Enqueue(MakeFrame(FrameType::kPing, kFlagSyn, 0, id));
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

void Session::Core::KeepAliveLoop() {
  for (;;) {
    {
      std::unique_lock lock(keepalive_mu);
      keepalive_cv.wait_for(lock, cfg.keep_alive_interval, [&] { return shutdown.load(); });
      if (shutdown.load()) return;
    }
    auto r = Ping();
    if (!r) {
      if (!shutdown.load()) Exit(ErrKeepAliveTimeout());
      return;
    }
  }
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
  s->send_task_ = base::Task::Start([core] { core->SendLoop(); }, base::kSmallStack, "yamux-send");
  if (cfg.enable_keep_alive) {
    s->keepalive_task_ = base::Task::Start([core] { core->KeepAliveLoop(); }, base::kSmallStack, "yamux-keepalive");
  }
  return s;
}

Session::~Session() {
  Close();
  recv_task_ = {};
  send_task_ = {};
  keepalive_task_ = {};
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
  {
    std::lock_guard lock(st->mu);
    st->SendWindowUpdateLocked();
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
  return std::make_unique<Stream>(st);
}

Result<std::unique_ptr<Stream>> Session::Accept(const base::Context& ctx) {
  auto r = core_->accept_ch.Recv(ctx);
  if (!r) {
    if (base::Is(r.error(), base::ErrClosed())) return Fail(ErrSessionShutdown());
    return Fail(r.error());
  }
  auto st = std::move(*r);
  {
    std::lock_guard lock(st->mu);
    st->SendWindowUpdateLocked();
  }
  return std::make_unique<Stream>(st);
}

Result<std::chrono::nanoseconds> Session::Ping() { return core_->Ping(); }

Status Session::GoAway() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->shutdown.load()) return Fail(ErrSessionShutdown());
    core_->local_goaway = true;
  }
  core_->Enqueue(MakeFrame(FrameType::kGoAway, 0, 0, kGoAwayNormal));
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
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.user_closed) return Fail(base::ErrNetClosed());
    if (s.recv_len > 0) break;
    if (s.state == State::kReset) return Fail(ErrConnectionReset());
    if (s.state == State::kRemoteClose || s.state == State::kClosed) return std::size_t{0};
    if (s.session->shutdown.load()) return Fail(ErrSessionShutdown());
    if (buf.empty()) return std::size_t{0};
    if (!WaitUntil(s.read_cv, lock, s.read_deadline)) return Fail(base::ErrTimeout());
  }
  std::size_t n = 0;
  while (n < buf.size() && !s.recv_buf.empty()) {
    std::string& front = s.recv_buf.front();
    std::size_t k = std::min(buf.size() - n, front.size() - s.recv_off);
    std::memcpy(buf.data() + n, front.data() + s.recv_off, k);
    n += k;
    s.recv_off += k;
    if (s.recv_off == front.size()) {
      s.recv_buf.pop_front();
      s.recv_off = 0;
    }
  }
  s.recv_len -= n;
  if (!s.session->shutdown.load() && s.state != State::kReset) s.SendWindowUpdateLocked();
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
    s.session->Send(MakeFrame(FrameType::kData, flags, s.id, static_cast<uint32_t>(n), data.substr(0, n)));
    data.remove_prefix(n);
    lock.lock();
    if (--s.sending == 0) s.sent_cv.notify_all();
  }
  return Ok();
}

Status Stream::CloseWrite() {
  auto& s = *st_;
  bool done;
  {
    std::unique_lock lock(s.mu);
    if (s.user_closed) return Fail(base::ErrNetClosed());
    if (s.state == State::kReset) return Fail(ErrConnectionReset());
    if (s.session->shutdown.load()) return Fail(ErrSessionShutdown());
    done = s.HalfCloseLocked(lock);
  }
  if (done) s.session->RemoveStream(s.id);
  return Ok();
}

void Stream::Close() {
  auto& s = *st_;
  bool done = false;
  {
    std::unique_lock lock(s.mu);
    if (s.user_closed) return;
    s.user_closed = true;
    s.NotifyAll();  // wakes a writer waiting for window, so that it sees the close
    if (!s.session->shutdown.load()) {
      done = s.HalfCloseLocked(lock);
      // Bytes nobody will read go back to the peer as window.
      if (s.recv_len > 0 && s.state != State::kClosed && s.state != State::kReset) {
        s.recv_window += static_cast<uint32_t>(s.recv_len);
        s.session->Enqueue(MakeFrame(FrameType::kWindowUpdate, 0, s.id, static_cast<uint32_t>(s.recv_len)));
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
          core->Enqueue(MakeFrame(FrameType::kWindowUpdate, kFlagRst, st->id, 0));
          core->RemoveStream(st->id);
        });
      }
    }
    s.recv_buf.clear();
    s.recv_off = 0;
    s.recv_len = 0;
    s.NotifyAll();
  }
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
  return st_->recv_len;
}

}  // namespace corvane::yamux
