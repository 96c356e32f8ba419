// A yamux stream multiplexer: many ordered, flow-controlled byte streams over one connection,
// interoperable with the reference implementation's wire format and defaults.
//
// A Session owns the connection and one receiving task; writers put their frames on the
// connection themselves, and the keep-alive runs on the clock. Streams are
// base::Conn, so TLS, HTTP and splicing run over them as over a socket. The client side opens
// odd stream ids, the server side even ones; either side may open streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/task.h"

namespace corvane::yamux {

struct Config {
  // Streams the peer opened that wait for Accept; more are refused with a reset. Also the
  // number of our own opens that may wait for the peer's acknowledgement.
  int accept_backlog = 256;
  bool enable_keep_alive = true;
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(30);
  // How long a ping may wait for its answer before the keep-alive gives the session up, and
  // how long the connection may take to accept what is being written before the session ends.
  std::chrono::nanoseconds connection_write_timeout = std::chrono::seconds(10);
  uint32_t max_stream_window_size = 256 * 1024;
  // An open the peer does not acknowledge in time ends the whole session: the peer is stuck.
  std::chrono::nanoseconds stream_open_timeout = std::chrono::seconds(75);
  // After a full Close, how long to wait for the peer's FIN before resetting the stream.
  std::chrono::nanoseconds stream_close_timeout = std::chrono::minutes(5);
};

// Checks the settings; a window below the protocol's initial 256 KiB is refused.
base::Status VerifyConfig(const Config& cfg);

const base::Error& ErrInvalidVersion();       // "invalid protocol version"
const base::Error& ErrInvalidMsgType();       // "invalid msg type"
const base::Error& ErrSessionShutdown();      // "session shutdown"
const base::Error& ErrStreamsExhausted();     // "streams exhausted"
const base::Error& ErrDuplicateStream();      // "duplicate stream initiated"
const base::Error& ErrRecvWindowExceeded();   // "recv window exceeded"
const base::Error& ErrStreamClosed();         // "stream closed"
const base::Error& ErrUnexpectedFlag();       // "unexpected flag"
const base::Error& ErrRemoteGoAway();         // "remote end is not accepting connections"
const base::Error& ErrConnectionReset();      // "connection reset"
const base::Error& ErrKeepAliveTimeout();     // "keepalive timeout"
const base::Error& ErrStreamOpenTimeout();    // "stream open timed out"
const base::Error& ErrProtocolGoAway();       // "received protocol error go away"
const base::Error& ErrInternalGoAway();       // "received internal error go away"
// The peer keeps asking for answers while it reads none of them.
const base::Error& ErrConnectionWriteTimeout();  // "connection write timeout"

class Session;
struct StreamState;

// One multiplexed stream. Close ends our side (FIN) and makes further local reads and writes
// fail; the stream lingers in the session until the peer's FIN or the close time-out.
class Stream final : public base::Conn {
 public:
  explicit Stream(std::shared_ptr<StreamState> st);
  ~Stream() override;

  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Status Write(std::string_view data) override;
  base::Status CloseWrite() override;
  void Close() override;
  void SetReadDeadline(std::optional<TimePoint> t) override;
  void SetWriteDeadline(std::optional<TimePoint> t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  uint32_t StreamID() const;
  // Bytes we may still send before the peer must grant more.
  uint32_t SendWindow() const;
  // Received bytes not yet read.
  std::size_t Buffered() const;

 private:
  std::shared_ptr<StreamState> st_;
};

class Session {
 public:
  // Starts a session over conn; the session owns conn from here on.
  static base::Result<std::unique_ptr<Session>> Client(std::unique_ptr<base::Conn> conn, const Config& cfg = {});
  static base::Result<std::unique_ptr<Session>> Server(std::unique_ptr<base::Conn> conn, const Config& cfg = {});

  // Closes the session and waits for its tasks.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream (the SYN goes out at once). Waits while accept_backlog of our opens are
  // unacknowledged. ErrSessionShutdown, ErrRemoteGoAway or ErrStreamsExhausted when no stream
  // can be opened any more.
  base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx = base::Context::Background());
  // Waits for a stream the peer opened; ErrSessionShutdown once the session is closed.
  base::Result<std::unique_ptr<Stream>> Accept(const base::Context& ctx);

  // Round trip of one ping; base::ErrTimeout after connection_write_timeout.
  base::Result<std::chrono::nanoseconds> Ping();
  // Tells the peer that we accept no new streams; ours may still be opened.
  base::Status GoAway();

  // Ends the session: the connection is closed, every stream fails. Idempotent.
  void Close();
  bool IsClosed() const;
  // Closed (so a receive reports it) once the session has shut down for any reason.
  base::Chan<std::monostate>& CloseChan();
  // Why the session ended; nullopt while it runs. ErrSessionShutdown after Close().
  std::optional<base::Error> Err() const;
  // Streams that the session still routes frames to.
  std::size_t NumStreams() const;

  std::string LocalAddr() const;
  std::string RemoteAddr() const;

  struct Core;

 private:
  Session(std::shared_ptr<Core> core);
  static base::Result<std::unique_ptr<Session>> Start(std::unique_ptr<base::Conn> conn, const Config& cfg,
                                                      bool client);

  std::shared_ptr<Core> core_;
  base::Task recv_task_;
};

}  // namespace corvane::yamux
