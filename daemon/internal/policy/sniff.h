// Reads the host of a flow out of its first bytes: an HTTP request's Host header or a TLS
// ClientHello's server name. Pure functions: no state, no I/O, never read past the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::daemon::policy {

// The bytes start with one of the seven HTTP methods and a blank (case-sensitive; CONNECT is
// not among them).
bool LooksLikeHttp(std::string_view b);

// The trimmed value of the first "Host:" line of a complete header block; empty when the
// block is incomplete or has no such line.
std::string TryHttpHost(std::string_view b);

// Host and port of a Host value; `default_port` when it has none that reads as a number.
std::pair<std::string, int64_t> SplitHostAndDefaultPort(std::string_view text, int64_t default_port);

// The first host_name of the server_name extension of a ClientHello that arrived whole in
// the first TLS record; empty otherwise. Returned as sent.
std::string TryTlsSni(std::string_view b);

// Whether the first bytes already hold all that SniffHost reads (a whole HTTP request head,
// or a whole first TLS record), so that more bytes cannot bring a host they do not name.
bool SniffComplete(std::string_view b);

// What the flow's first bytes name, looked at as a whole after every read: an HTTP request's
// Host (port 80 unless it gives one) or else a TLS server name (port 443). A server name equal
// to `ignored_server_name` (the signing-check test host), in any letter case, names nothing.
struct SniffedHost {
  std::string raw;  // the Host value or server name as sent
  std::string host;
  int64_t port = 0;
};
std::optional<SniffedHost> SniffHost(std::string_view b, std::string_view ignored_server_name);

}  // namespace corvane::daemon::policy
