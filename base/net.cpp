/*
 * Wraps nonblocking sockets in connections whose blocking reads and writes are built from poll
 * waits, so deadlines and a Close from another thread can interrupt them. Each SocketConn keeps
 * its deadlines and two lazily made eventfds under one mutex; setting a deadline or closing pokes
 * an eventfd, and a waiter in WaitFor then rereads the deadline or sees the closed flag. Dialing
 * resolves with getaddrinfo, tries the addresses in turn and waits on each connect with the
 * context's descriptor and deadline. Listeners accept in a loop that sleeps in poll until the
 * socket or the context is ready, and host:port text is split and joined with brackets for IPv6.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/syserror.h"

namespace corvane::base {

// Each error is built once on first use and returned by reference, so every call yields the same
// instance.
const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}
const Error& ErrNetClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}
// ErrEof marks an end of stream before any byte, ErrUnexpectedEof one in the middle of a ReadFull.
const Error& ErrEof() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEof() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

namespace {

using TimePoint = Conn::TimePoint;

// Keeps the other status flags and only adds O_NONBLOCK, which Read and Write rely on to fall back
// to poll instead of blocking in the kernel.
void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Milliseconds for poll until the deadline: -1 without one, 0 once passed.
int PollTimeout(const std::optional<TimePoint>& deadline) {
  if (!deadline) return -1;
  // duration_cast truncates toward zero, so 2.7 ms left becomes 2 and the returned 3 lands past
  // the deadline; the one-day cap keeps the value in an int, and the looping callers simply wait
  // again.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::system_clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that we do not wake just before the deadline and spin.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 24 * 3600 * 1000));
}

// An absent deadline never counts as passed; one equal to now does.
bool Passed(const std::optional<TimePoint>& deadline) {
  return deadline && std::chrono::system_clock::now() >= *deadline;
}

// IPv4 and IPv6 come out as host:port through JoinHostPort, so an IPv6 host is bracketed, as in
// [::1]:8080; a Unix socket gives its path, an unnamed one "@", any other family "?".
std::string SockAddrText(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    if (len <= offsetof(sockaddr_un, sun_path)) return "@";
    // strnlen bounds the copy by the length the kernel reported, since sun_path need not end in a
    // NUL.
    return std::string(a->sun_path, strnlen(a->sun_path, len - offsetof(sockaddr_un, sun_path)));
  }
  return "?";
}

// A failed lookup yields "?" rather than an error, here and in RemoteText.
std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockAddrText(ss, len);
}

std::string RemoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockAddrText(ss, len);
}

// Waits for `events` on fd, or for the wake descriptor, the context's descriptor or the
// deadline. Returns 1 when fd is ready, 0 on time-out, 2 when woken by wake_fd or ctx_fd.
int PollOne(int fd, short events, int wake_fd, int ctx_fd, int timeout_ms) {
  pollfd p[3] = {{fd, events, 0}, {wake_fd, POLLIN, 0}, {ctx_fd, POLLIN, 0}};
  nfds_t n = 1;
  if (wake_fd >= 0) n = 2;
  // Packs the used entries at the front: with only ctx_fd it moves into slot 1 and n is 2, with
  // both descriptors n is 3.
  if (ctx_fd >= 0) {
    if (wake_fd < 0) p[1] = p[2];
    n = wake_fd >= 0 ? 3 : 2;
  }
  for (;;) {
    int rc = ::poll(p, n, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    // A poll error other than EINTR is reported like a time-out, so callers recheck their deadline
    // and state before waiting again.
    if (rc <= 0) return 0;
    // When fd and a wake descriptor are ready together, fd wins and the wake counter is left for a
    // later call.
    if (p[0].revents) return 1;
    return 2;
  }
}

// Reading an eventfd returns and zeroes its counter, so one read clears every poke since the last;
// the descriptor is nonblocking, so a read at zero fails instead of blocking.
void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(efd, &v, sizeof v);
}

// Adds one to the eventfd counter, making it readable to any poll waiting on it.
void Poke(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

}  // namespace

// Matches errors carrying a DnsError payload, which DialTcp puts on the lookup error it builds
// when getaddrinfo fails.
bool IsDnsError(const Error& e) { return As<DnsError>(e) != nullptr; }

// An empty buf returns Ok without reading.
Status Conn::ReadFull(std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    // A zero read is end of stream: ErrEof if nothing arrived yet, ErrUnexpectedEof after a
    // partial fill such as 3 of 8 bytes.
    if (*n == 0) return Fail(got == 0 ? ErrEof() : ErrUnexpectedEof());
    got += *n;
  }
  return Ok();
}

Status Conn::WriteV(std::span<const std::string_view> parts) {
  // Small parts (frame headers) are joined with what follows, so a stream that frames each
  // write (TLS) sends one record rather than a tiny one per part. Large parts go on their own.
  constexpr std::size_t kGather = 64 * 1024;
  // thread_local keeps the buffer's capacity across calls on one thread without locking; clearing
  // on entry drops anything an earlier failed call left behind.
  thread_local std::string gathered;
  gathered.clear();
  for (std::string_view p : parts) {
    // With a 10-byte header, a 30 KB body and then a 50 KB part: header and body are gathered, the
    // 50 KB part no longer fits in 64 KB, so the gathered bytes are flushed and the 50 KB part,
    // being under kGather, starts a new gather.
    if (gathered.size() + p.size() <= kGather) {
      gathered.append(p);
      continue;
    }
    if (!gathered.empty()) {
      if (auto s = Write(gathered); !s) return s;
      gathered.clear();
    }
    // Parts of kGather or more are written straight from the caller's memory rather than copied.
    if (p.size() >= kGather) {
      if (auto s = Write(p); !s) return s;
    } else {
      gathered.append(p);
    }
  }
  if (gathered.empty()) return Ok();
  auto s = Write(gathered);
  // A burst must not leave a large buffer behind on every thread that wrote.
  if (gathered.capacity() > 4 * kGather) std::string().swap(gathered);
  return s;
}

// Registers a callback that closes conn once the context is done, and the destructor unregisters
// it, so conn must outlive this object.
CloseOnDone::CloseOnDone(const Context& ctx, Conn& conn) : unregister_(ctx.AfterDone([&conn] { conn.Close(); })) {}
CloseOnDone::~CloseOnDone() { unregister_(); }

// ---- SocketConn ----

struct SocketConn::Impl {
  // closed is read without the mutex on every I/O path; mu guards the deadlines and the creation
  // of the wake descriptors.
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::optional<TimePoint> read_deadline, write_deadline;
  // Poked when a deadline moves, so a blocked call notices. Made on first need.
  int read_wake = -1, write_wake = -1;

  ~Impl() {
    if (read_wake >= 0) ::close(read_wake);
    if (write_wake >= 0) ::close(write_wake);
  }
  // Made on the first wait; if eventfd fails the slot stays -1 and is tried again next time, while
  // PollOne waits without a wake descriptor.
  int WakeFd(int& slot) {
    if (slot < 0) slot = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return slot;
  }
};

// Takes ownership of fd and makes it nonblocking, so every Read and Write waits through poll
// rather than inside the kernel call.
SocketConn::SocketConn(int fd) : fd_(fd), impl_(std::make_unique<Impl>()) { SetNonBlocking(fd_); }

// Close only shuts the socket down; the descriptor is released here, so a thread still inside a
// call never meets its number reused.
SocketConn::~SocketConn() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Each pass reads the deadline and wake descriptor under the mutex, then polls without it; a poke
// from a deadline setter or Close wakes the poll, the counter is drained and the loop starts over
// with the new state.
Status WaitFor(int fd, short events, SocketConn::Impl& impl, bool read) {
  for (;;) {
    if (impl.closed.load()) return Fail(ErrNetClosed());
    std::optional<TimePoint> deadline;
    int wake;
    {
      std::lock_guard lock(impl.mu);
      deadline = read ? impl.read_deadline : impl.write_deadline;
      wake = impl.WakeFd(read ? impl.read_wake : impl.write_wake);
    }
    // Checked before polling, so a deadline already in the past fails with ErrTimeout even when
    // the socket is ready.
    if (Passed(deadline)) return Fail(ErrTimeout());
    int rc = PollOne(fd, events, wake, -1, PollTimeout(deadline));
    if (rc == 1) return Ok();
    if (rc == 2) Drain(wake);
  }
}
}  // namespace

Status SocketConn::WaitReadable() { return WaitFor(fd_, POLLIN, *impl_, true); }
Status SocketConn::WaitWritable() { return WaitFor(fd_, POLLOUT, *impl_, false); }

// Tries recv first and waits only after EAGAIN, so data already buffered comes back without a
// poll; an empty buf returns 0 without touching the socket.
Result<std::size_t> SocketConn::Read(std::span<char> buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrNetClosed());
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      // After Close's shutdown recv returns 0; the closed flag tells that apart from the peer's
      // end of stream, which stays a plain 0.
      if (n == 0 && impl_->closed.load()) return Fail(ErrNetClosed());
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Errors caused by Close shutting the socket down are reported as ErrNetClosed rather than
      // as system errors.
      if (impl_->closed.load()) return Fail(ErrNetClosed());
      return Fail(SysError("read", errno));
    }
    if (auto w = WaitReadable(); !w) return Fail(w.error());
  }
}

// Loops until every byte is sent, since send may take only part; MSG_NOSIGNAL turns a write to a
// closed peer into EPIPE instead of SIGPIPE. On failure the count already sent is not reported.
Status SocketConn::Write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (impl_->closed.load()) return Fail(ErrNetClosed());
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (impl_->closed.load()) return Fail(ErrNetClosed());
      return Fail(SysError("write", errno));
    }
    if (auto w = WaitWritable(); !w) return Fail(w.error());
  }
  return Ok();
}

// Sends up to 64 non-empty parts per sendmsg without copying them, tracking progress as a part
// index and an offset into that part.
Status SocketConn::WriteV(std::span<const std::string_view> parts) {
  constexpr std::size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  std::size_t next = 0;   // first part not yet in iov
  std::size_t offset = 0;  // bytes of parts[next] already written
  while (next < parts.size()) {
    std::size_t n = 0;
    for (std::size_t i = next; i < parts.size() && n < kMaxIov; ++i) {
      // Only the first part in the batch can be partly sent, so only it is trimmed by offset;
      // empty parts add nothing to an iovec.
      std::string_view p = i == next ? parts[i].substr(offset) : parts[i];
      if (p.empty()) continue;
      iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    // Nothing but empty bytes remains, so all is sent.
    if (n == 0) break;
    if (impl_->closed.load()) return Fail(ErrNetClosed());
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (impl_->closed.load()) return Fail(ErrNetClosed());
        return Fail(SysError("write", errno));
      }
      if (auto s = WaitWritable(); !s) return Fail(s.error());
      continue;
    }
    // Skip what went out.
    auto left = static_cast<std::size_t>(w);
    // With parts of 5 and 10 bytes and 8 written: the first part is covered, next becomes 1 with 3
    // left, 3 is under 10, so the loop stops and offset becomes 3. Empty parts are stepped over
    // here as well.
    while (next < parts.size() && left >= parts[next].size() - offset) {
      left -= parts[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
  }
  return Ok();
}

// Half-closes: the peer reads end of stream while this side can still read its reply.
Status SocketConn::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return Fail(SysError("shutdown", errno));
  return Ok();
}

void SocketConn::Close() {
  // exchange lets only the first call shut down and poke; later calls return at once.
  if (impl_->closed.exchange(true)) return;
  // Wakes any poll on the socket in other threads; the descriptor stays ours until destruction.
  ::shutdown(fd_, SHUT_RDWR);
  // The pokes wake any thread blocked in WaitFor, which then sees closed and fails with
  // ErrNetClosed.
  std::lock_guard lock(impl_->mu);
  if (impl_->read_wake >= 0) Poke(impl_->read_wake);
  if (impl_->write_wake >= 0) Poke(impl_->write_wake);
}

// Also reaches a call already blocked, since the poke makes WaitFor reread the deadline;
// std::nullopt removes it. Before any wait no eventfd exists and none is needed.
void SocketConn::SetReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard lock(impl_->mu);
  impl_->read_deadline = t;
  if (impl_->read_wake >= 0) Poke(impl_->read_wake);
}

void SocketConn::SetWriteDeadline(std::optional<TimePoint> t) {
  std::lock_guard lock(impl_->mu);
  impl_->write_deadline = t;
  if (impl_->write_wake >= 0) Poke(impl_->write_wake);
}

std::string SocketConn::LocalAddr() const { return LocalText(fd_); }
std::string SocketConn::RemoteAddr() const { return RemoteText(fd_); }

// ---- addresses ----

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

// Any colon in host marks it as IPv6 and brackets it: ("::1", "443") gives "[::1]:443",
// ("localhost", "80") gives "localhost:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Undoes JoinHostPort: "[::1]:443" gives "::1" and "443", "host:80" splits at its only colon, and
// an unbracketed "::1:443" is refused. An empty host or port passes, so ":80" gives "" and "80".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hp, why)); };
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return bad("missing port in address");
    return std::pair{std::string(hp.substr(1, end - 1)), std::string(hp.substr(end + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return bad("too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// ---- dialing ----

namespace {

// The service text for getaddrinfo: a number (an optional sign, then digits) must lie in
// 0-65535 and goes on in plain decimal, since the resolver would truncate a larger one to 16
// bits and reach another port; anything else is a service name for the resolver to look up.
std::optional<std::string> ServiceOf(std::string_view port) {
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(port);
  }
  uint32_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Stopping at the first overflow also keeps n from wrapping on long inputs: "80000" fails at
    // its fifth digit.
    if (n > 65535) return std::nullopt;
  }
  // Only minus zero is accepted as negative; "+80" and "0080" both become "80", "-0" becomes "0".
  if (negative && n != 0) return std::nullopt;
  return std::to_string(n);
}

// Process-wide mark for outgoing sockets; 0 means none is set and nothing is applied.
std::atomic<uint32_t> g_dial_mark{0};

// Connects a nonblocking socket and, on EINPROGRESS, waits for writability while watching the
// context's descriptor and deadline; SO_ERROR then gives the outcome of the connect.
Result<std::unique_ptr<SocketConn>> ConnectOne(const Context& ctx, int family, const sockaddr* addr,
                                               socklen_t len, std::string_view what) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Wrap(SysError("socket", errno), fmt::format("dial {}", what)));
  // Owned at once, so each early return below closes the descriptor.
  auto conn = std::make_unique<SocketConn>(fd);
  if (family != AF_UNIX) ApplyDialMark(fd);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return Fail(Wrap(SysError("connect", errno), fmt::format("dial {}", what)));
    auto deadline = ctx.Deadline();
    const int ctx_fd = ctx.Fd();
    if (ctx_fd < 0) return Fail(Wrap(SysError("unable to create eventfd", errno), fmt::format("dial {}", what)));
    for (;;) {
      // Checked on each pass because PollOne returning 2 only says the context's descriptor fired;
      // a time-out that stops short of the deadline just polls again.
      if (ctx.Done()) return Fail(Wrap(*ctx.Err(), fmt::format("dial {}", what)));
      int rc = PollOne(fd, POLLOUT, -1, ctx_fd, PollTimeout(deadline));
      if (rc == 1) break;
      if (rc == 0 && Passed(deadline)) return Fail(Wrap(ErrDeadlineExceeded(), fmt::format("dial {}", what)));
    }
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return Fail(Wrap(SysError("connect", err), fmt::format("dial {}", what)));
  }
  // TCP_NODELAY sends small writes at once instead of holding them for Nagle's algorithm.
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return conn;
}

}  // namespace

void SetDialMark(uint32_t mark) { g_dial_mark.store(mark); }
uint32_t DialMark() { return g_dial_mark.load(); }

// True when no mark is set or SO_MARK was applied; on Linux setting SO_MARK needs CAP_NET_ADMIN.
bool ApplyDialMark(int fd) {
  uint32_t mark = g_dial_mark.load();
  if (mark == 0) return true;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

Result<std::unique_ptr<SocketConn>> DialTcp(const Context& ctx, std::string_view hostport) {
  return DialTcp(ctx, hostport, DialOptions{});
}

Result<std::unique_ptr<SocketConn>> DialTcp(const Context& ctx, std::string_view hostport, const DialOptions& opts) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(Wrap(hp.error(), "dial tcp"));
  auto what = fmt::format("tcp {}", hostport);
  auto service = ServiceOf(hp->second);
  if (!service) return Fail(Errorf("dial {}: invalid port", what));
  addrinfo hints{};
  // Any family other than AF_INET or AF_INET6 lets the resolver return either.
  hints.ai_family = opts.family == AF_INET || opts.family == AF_INET6 ? opts.family : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":80", goes in as null, which getaddrinfo without AI_PASSIVE resolves to
  // a loopback address.
  int rc = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), service->c_str(), &hints, &res);
  if (rc != 0) {
    Error lookup = Error::WithPayload(fmt::format("lookup {}: {}", hp->first, ::gai_strerror(rc)), DnsError{hp->first});
    return Fail(Errorf("dial {}: {}", what, lookup));
  }
  std::optional<Error> last;
  // Addresses are tried in resolver order and the first success wins; each failure replaces the
  // one before, so the error returned is the last address's.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto c = ConnectOne(ctx, ai->ai_family, ai->ai_addr, ai->ai_addrlen, what);
    if (c) {
      ::freeaddrinfo(res);
      return c;
    }
    last = c.error();
    // A done context stops the loop rather than trying the remaining addresses.
    if (ctx.Done()) break;
  }
  ::freeaddrinfo(res);
  return Fail(last ? *last : Errorf("dial {}: no address", what));
}

Result<std::unique_ptr<SocketConn>> DialUnix(const Context& ctx, std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zeroed sa supplies the terminating NUL, so the path must be at least one byte shorter than
  // sun_path, which holds 108 bytes on Linux.
  if (path.size() >= sizeof sa.sun_path) return Fail(Errorf("dial unix {}: path too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  return ConnectOne(ctx, AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, fmt::format("unix {}", path));
}

// ---- listening ----

struct Listener::Impl {
  // addr and port are fixed at creation; port stays 0 for Unix listeners.
  std::atomic<bool> closed{false};
  std::string addr;
  uint16_t port = 0;
};

Listener::Listener(int fd, std::unique_ptr<Impl> impl) : fd_(fd), impl_(std::move(impl)) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// Tries accept4 first and sleeps in poll only after EAGAIN; that poll has no time-out, and each
// return loops back to recheck closed and the context.
Result<std::unique_ptr<SocketConn>> Listener::Accept(const Context& ctx) {
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrNetClosed());
    if (ctx.Done()) return Fail(*ctx.Err());
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // Only non-Unix connections get TCP_NODELAY, told apart by the family of their local
      // address.
      if (::getsockname(c, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family != AF_UNIX) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return std::make_unique<SocketConn>(c);
    }
    // ECONNABORTED means a client left before being accepted, so the next one is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (impl_->closed.load()) return Fail(ErrNetClosed());
      // Out of descriptors and similar: report, the caller decides whether to go on.
      return Fail(SysError("accept", errno));
    }
    const int ctx_fd = ctx.Fd();
    // Out of descriptors: the caller backs off as for a failed accept.
    if (ctx_fd < 0) return Fail(SysError("accept: unable to create eventfd", errno));
    PollOne(fd_, POLLIN, -1, ctx_fd, -1);
  }
}

void Listener::Close() {
  if (impl_->closed.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

std::string Listener::Addr() const { return impl_->addr; }
uint16_t Listener::Port() const { return impl_->port; }

Result<std::unique_ptr<Listener>> ListenTcp(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(Wrap(hp.error(), "listen tcp"));
  auto service = ServiceOf(hp->second);
  if (!service) return Fail(Errorf("listen tcp {}: invalid port", hostport));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), service->c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("listen tcp {}: {}", hostport, ::gai_strerror(rc)));
  // Only the first resolved address is used; with an empty host and AI_PASSIVE that is a wildcard
  // address.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return Fail(Wrap(SysError("socket", errno), fmt::format("listen tcp {}", hostport)));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return Fail(Wrap(SysError("bind", err), fmt::format("listen tcp {}", hostport)));
  }
  ::freeaddrinfo(res);
  auto impl = std::make_unique<Listener::Impl>();
  impl->addr = LocalText(fd);
  if (auto p = SplitHostPort(impl->addr)) impl->port = static_cast<uint16_t>(std::stoi(p->second));
  return std::make_unique<Listener>(fd, std::move(impl));
}

Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path, int backlog) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fail(Errorf("listen unix {}: path too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Wrap(SysError("socket", errno), fmt::format("listen unix {}", path)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(SysError("bind", err), fmt::format("listen unix {}", path)));
  }
  auto impl = std::make_unique<Listener::Impl>();
  // Addr() reports the path as given, while Port() stays 0.
  impl->addr = std::string(path);
  return std::make_unique<Listener>(fd, std::move(impl));
}

// SO_PEERCRED gives the pid, uid and gid of the Unix socket's peer as they were when it connected.
Result<PeerCredentials> GetPeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Wrap(SysError("getsockopt", errno), "unable to read peer credentials"));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// Both ends are connected Unix stream sockets; SocketConn's constructor makes each one
// nonblocking.
Result<std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(SysError("socketpair", errno));
  return std::pair{std::make_unique<SocketConn>(sv[0]), std::make_unique<SocketConn>(sv[1])};
}

}  // namespace corvane::base
