// The connection-watch socket: administrators watch the daemon's tracked connections live.
//
// A client connects to the diagnostics socket, writes one request line with a filter, and
// reads newline-delimited JSON messages: optionally a snapshot of the open connections
// ({"open":event} each), then {"ready":true}, then every matching event as it happens
// ({"event":event}), with {"dropped":n} after an event when events were lost for this watch.
// {"error":"..."} refuses a watch before it starts. A further byte from the client, or its
// end of stream, ends the watch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "internal/conntrack/conntrack.h"

namespace corvane::connwatch {

// In a folder of its own: its folder is closed to everyone outside the watchers' group, while
// /var/run/corvane itself stays open to the menu-bar client and the extension's clients.
inline constexpr std::string_view kSocketPath = "/var/run/corvane/watch/diagnostics.sock";
// The watchers: the agent's local-clients group, which the package creates (Debian has no
// "admin" group). Without it only root may watch.
inline constexpr std::string_view kDefaultAdminGroup = "corvane";

inline constexpr int kMaxWatches = 16;
inline constexpr std::size_t kQueueSize = 256;
inline constexpr std::size_t kMaxRequestLine = 4096;  // newline included

inline constexpr std::string_view kErrInvalidRequest = "invalid request";
inline constexpr std::string_view kErrNotPermitted =
    "not permitted to watch connections: run corvane-diag as an administrator, or with sudo";
inline constexpr std::string_view kErrTooMany = "too many diagnostics running";

// Which events a client wants. Every member may be left out; a left-out member does not
// filter.
struct Filter {
  std::string host;         // "host": destination host name or shell-style pattern
  int64_t port = 0;         // "port"
  std::string process;      // "process": program file name, without directories
  int64_t pid = 0;          // "pid"
  std::string client;       // "client": exact client address
  bool closed = false;      // "closed": only events of closed connections
  bool failed = false;      // "failed": only closed connections whose outcome is not "ok"
  std::string remote_host;  // "remoteHost": host that reverse-dial connections must have
  bool open = false;        // "open": first send a snapshot of the open connections

  bool Match(const conntrack::Event& ev) const;
};

struct Request {
  Filter filter;
};

// One line the server sends: exactly one member is set.
struct Message {
  bool ready = false;
  std::optional<conntrack::Event> event;
  std::optional<conntrack::Event> open;
  uint64_t dropped = 0;
  std::string error;
};

// The request line's JSON (without the newline); the client always writes every member.
std::string EncodeRequest(const Request& req);
// Reads a request; unknown members are ignored, keys match without regard to case.
base::Result<Request> DecodeRequest(std::string_view json);
// A message's JSON (without the newline).
std::string EncodeMessage(const Message& msg);
base::Result<Message> DecodeMessage(std::string_view json);

// The host rule of a filter: a pattern with "*", "?" or "[" must match the whole host (shell
// style, "*" and "?" never matching "/"; a malformed pattern matches nothing); any other
// pattern matches the same host and its subdomains. Case never matters.
bool MatchHost(std::string_view pattern, std::string_view host);

// Decides whether a connected peer may watch: nothing for an allowed peer, the reason for a
// refused one.
using Authorizer = std::function<base::Status(base::SocketConn& conn)>;

// Allows root and every peer whose groups include admin_gid; refuses every other peer and
// every peer whose credentials cannot be read.
Authorizer AdminAuthorizer(gid_t admin_gid);

// The id of the administrators' group, or 0 when the group does not exist.
gid_t AdminGID(std::string_view group);

struct ListenOptions {
  std::string path = std::string(kSocketPath);
  std::string admin_group = std::string(kDefaultAdminGroup);
};

struct Listening {
  std::shared_ptr<base::Listener> listener;
  gid_t admin_gid = 0;
};

// Creates the socket's folder (owner root, the admin group, mode 0750) and the socket (owner
// root, the admin group, mode 0660), replacing whatever lay at the socket's path. A missing
// parent folder is made with mode 0755; an existing one is left as it is.
base::Result<Listening> Listen(const ListenOptions& opts = {});

struct ServeOptions {
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
};

// Accepts watches until ctx ends or the listener is closed (then no error), and returns only
// after every watch has ended. Running out of descriptors or memory pauses accepting rather
// than ending it.
base::Status Serve(const base::Context& ctx, std::shared_ptr<base::Listener> listener, conntrack::Hub& hub,
                   Authorizer authorizer, ServeOptions opts = {});

// Listen, then Serve with AdminAuthorizer, until ctx ends.
base::Status ListenAndServe(const base::Context& ctx, conntrack::Hub& hub, const ListenOptions& opts = {});

}  // namespace corvane::connwatch
