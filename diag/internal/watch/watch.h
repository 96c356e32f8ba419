// The client of the daemon's connection-watch socket: one request line with a filter, then
// newline-delimited JSON messages (the open connections, "ready", then live events).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "internal/conntrack/conntrack.h"

namespace corvane::diag::watch {

inline constexpr std::string_view kDefaultSocketPath = "/var/run/corvane/watch/diagnostics.sock";

// Where Open dials; kDefaultSocketPath unless set (tests point it at a server of their own).
std::string SocketPath();
void SetSocketPath(std::string path);

// "not permitted to watch connections: run corvane-diag as an administrator, or with sudo".
// The daemon sends exactly this text when it refuses a watcher.
const base::Error& ErrNotPermitted();

// What the daemon should send; empty, zero and false members are left out of the request.
struct Filter {
  std::string host;
  int64_t port = 0;
  std::string process;
  int64_t pid = 0;
  std::string client;
  bool closed = false;
  bool failed = false;
  std::string remote_host;
  bool open = false;
};

// The request line without its newline: {"filter":{...}}.
std::string RequestJson(const Filter& f);

// One reply line; at most one member is set.
struct Message {
  bool ready = false;
  std::optional<conntrack::Event> event;
  std::optional<conntrack::Event> open;
  uint64_t dropped = 0;
  std::string error;
};

// Decodes one reply line (unknown members are ignored).
base::Result<Message> ParseMessage(std::string_view line);

inline constexpr std::size_t kFirstBuffer = 64 * 1024;
inline constexpr std::size_t kMaxLine = 1024 * 1024;
// The most open connections taken before "ready": the request narrows them to one process and
// one host, so a service that sends more is not followed.
inline constexpr std::size_t kMaxOpen = 4096;

class Watch {
 public:
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The connections the daemon reported open when the watch started.
  std::vector<conntrack::Event> open;

  // The next message. ErrNotPermitted or the daemon's error text for an "error" message;
  // base::ErrEof() at the end of the stream and once Close or the context ended the watch.
  base::Result<Message> Next();
  // Unlinks the context and closes the connection; any thread, any number of times.
  void Close();

  Watch(const base::Context& ctx, std::shared_ptr<base::Conn> conn);

 private:
  friend base::Result<std::unique_ptr<Watch>> OpenConn(const base::Context&, std::unique_ptr<base::Conn>,
                                                       const Filter&);
  base::Result<std::string> ReadLine();

  std::shared_ptr<base::Conn> conn_;
  base::CancelFunc unlink_;
  std::atomic<bool> closed_{false};
  std::string buf_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

// Dials the socket at SocketPath() and runs OpenConn. A socket the user may not use gives
// ErrNotPermitted joined with the dial error; others "unable to reach the service: ...".
base::Result<std::unique_ptr<Watch>> Open(const base::Context& ctx, const Filter& f);
// Sends the request and reads the open connections up to "ready". The connection is closed
// as soon as ctx ends.
base::Result<std::unique_ptr<Watch>> OpenConn(const base::Context& ctx, std::unique_ptr<base::Conn> conn,
                                              const Filter& f);

}  // namespace corvane::diag::watch
