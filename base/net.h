// Stream connections and listeners with deadlines and cancellation.
//
// A Conn is a byte stream: a TCP or Unix socket here, a TLS stream or a multiplexed tunnel
// stream elsewhere. Close() may be called from any thread and wakes a Read or Write blocked in
// another; the descriptor itself is released only when the object is destroyed, so a
// concurrent reader never sees a reused descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::base {

const Error& ErrTimeout();     // "i/o timeout": a deadline passed
const Error& ErrNetClosed();   // "use of closed network connection"

class Conn {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Conn() = default;

  // Reads what is available, at most buf.size() bytes; 0 means the peer ended its side.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Writes everything or fails.
  virtual Status Write(std::string_view data) = 0;
  // Writes the parts in order, as Write would write them joined. Sockets hand them to the
  // kernel in one call; other streams gather small ones first so they go out together.
  virtual Status WriteV(std::span<const std::string_view> parts);
  // Ends our sending side; reads go on.
  virtual Status CloseWrite() = 0;
  // Ends both sides and wakes blocked calls. Idempotent, thread-safe.
  virtual void Close() = 0;

  // Deadlines for later and pending calls; nullopt clears. A passed deadline fails calls
  // with ErrTimeout until it is moved.
  virtual void SetReadDeadline(std::optional<TimePoint> t) = 0;
  virtual void SetWriteDeadline(std::optional<TimePoint> t) = 0;
  void SetDeadline(std::optional<TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The operating-system socket behind the stream, or -1 (TLS, tunnel streams).
  virtual int Fd() const { return -1; }

  // Reads exactly buf.size() bytes; an early end of stream is an error ("unexpected EOF").
  Status ReadFull(std::span<char> buf);
};

// Carried by a name-resolution failure of DialTcp ("... lookup <host>: <reason>").
struct DnsError {
  std::string host;
};
bool IsDnsError(const Error& e);

// Forwards every call to another connection held through P (a unique_ptr or shared_ptr).
// Wrappers derive from it and override only what they change.
template <class P>
class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(P inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Status Write(std::string_view data) override { return inner_->Write(data); }
  Status WriteV(std::span<const std::string_view> parts) override { return inner_->WriteV(parts); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  int Fd() const override { return inner_->Fd(); }

 protected:
  P inner_;
};

// A shared connection handed on as a stream of its own while its owner still holds it.
class SharedConn final : public ForwardingConn<std::shared_ptr<Conn>> {
 public:
  using ForwardingConn::ForwardingConn;
};

const Error& ErrUnexpectedEof();  // "unexpected EOF"
const Error& ErrEof();            // "EOF": the stream ended before any byte of a full read

// Closes conn when ctx is done, for as long as the guard lives.
class CloseOnDone {
 public:
  CloseOnDone(const Context& ctx, Conn& conn);
  ~CloseOnDone();
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;

 private:
  CancelFunc unregister_;
};

// A connected socket (TCP or Unix stream).
class SocketConn final : public Conn {
 public:
  // Takes ownership of a connected socket; it is made non-blocking.
  explicit SocketConn(int fd);
  ~SocketConn() override;

  Result<std::size_t> Read(std::span<char> buf) override;
  Status Write(std::string_view data) override;
  Status WriteV(std::span<const std::string_view> parts) override;
  Status CloseWrite() override;
  void Close() override;
  void SetReadDeadline(std::optional<TimePoint> t) override;
  void SetWriteDeadline(std::optional<TimePoint> t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  int Fd() const override { return fd_; }

  // Waits until the socket is readable (or writable), bounded by the deadline and Close.
  Status WaitReadable();
  Status WaitWritable();

  struct Impl;

 private:
  int fd_;
  std::unique_ptr<Impl> impl_;
};

// "host:port" with brackets for IPv6; SplitHostPort is its inverse.
std::string JoinHostPort(std::string_view host, uint16_t port);
std::string JoinHostPort(std::string_view host, std::string_view port);
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Connects to "host:port" (names resolved first, every address tried in turn) bounded by ctx.
Result<std::unique_ptr<SocketConn>> DialTcp(const Context& ctx, std::string_view hostport);

struct DialOptions {
  // AF_INET or AF_INET6 to use only addresses of that family; 0 for any.
  int family = 0;
};
Result<std::unique_ptr<SocketConn>> DialTcp(const Context& ctx, std::string_view hostport, const DialOptions& opts);

// The socket mark (SO_MARK) that every outgoing TCP connection of this process carries, so
// that the machine's traffic steering can leave the agent's own connections alone; 0 for none.
// Setting a mark needs CAP_NET_ADMIN: without it connections go out unmarked.
void SetDialMark(uint32_t mark);
uint32_t DialMark();
// Applies the process's dial mark to a socket about to connect (for sockets made elsewhere,
// such as an HTTP library's). True when there is no mark or it was applied.
bool ApplyDialMark(int fd);
Result<std::unique_ptr<SocketConn>> DialUnix(const Context& ctx, std::string_view path);

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for a connection; ErrNetClosed after Close(), the context's error when it is done.
  Result<std::unique_ptr<SocketConn>> Accept(const Context& ctx);
  // Wakes a blocked Accept and stops accepting. Thread-safe, idempotent.
  void Close();
  // "127.0.0.1:8081" or the socket path.
  std::string Addr() const;
  uint16_t Port() const;
  int Fd() const { return fd_; }

  struct Impl;
  Listener(int fd, std::unique_ptr<Impl> impl);

 private:
  int fd_;
  std::unique_ptr<Impl> impl_;
};

// Listens on "host:port" ("127.0.0.1:0" picks a free port).
Result<std::unique_ptr<Listener>> ListenTcp(std::string_view hostport);
// Listens on a Unix socket path. The path must not exist (callers decide what to remove).
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path, int backlog = 16);

// The process on the other end of a Unix socket, from the kernel (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<PeerCredentials> GetPeerCredentials(int unix_fd);

// A connected pair of Unix stream sockets, for tests and in-process plumbing.
Result<std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>>> SocketPair();

}  // namespace corvane::base
