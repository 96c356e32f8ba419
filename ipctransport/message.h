// What the transport hands its owner: received messages, state events and error events.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::ipctransport {

// Local event types; they never travel. 0 is reserved on the wire.
inline constexpr int64_t kMsgTransportEvent = -1;
inline constexpr int64_t kMsgClientClosed = -2;

inline constexpr uint32_t kDefaultMaxMsgSize = 3145728;  // 3 MiB of payload
inline constexpr uint32_t kMinMaxMsgSize = 1024;

// Transport state.
enum Status : int {
  StateNotConnected = 0,
  StateListening = 1,
  StateConnecting = 2,
  StateConnected = 3,
  StateReconnecting = 4,
  StateClosed = 5,
  StateClosing = 6,
  StateError = 7,
  StateTimeout = 8,
  StateDisconnected = 9,
};

// "Not Connected", "Listening", ...; "Status not found" for anything else.
std::string_view StatusText(int status);

struct Message {
  // Set only on an error event.
  std::optional<base::Error> err;
  // Unsigned 32 bits on the wire; negative for local events.
  int64_t msg_type = 0;
  std::string data;
  // The state text of a state event.
  std::string status;
  // The user id the kernel reported for the peer of the connection that carried the message.
  // Receivers trust this, never a user id written inside a payload.
  std::optional<uid_t> peer_uid;
};

Message StateEvent(Status s);
Message ErrorEvent(base::Error err, int64_t type = kMsgTransportEvent);

// The folder of the channels' sockets: "/run/corvane", a folder of the server's user that no
// one else may write to, so no other local user can take a channel's path or block it. The
// variable CORVANE_SOCKET_DIR (an absolute path) moves it, for tests and development.
inline constexpr std::string_view kSocketDir = "/run/corvane";
std::string SocketDir();
// SocketDir() + "/" + name + ".sock".
std::string SocketPath(std::string_view name);

// Refuses an empty channel name.
base::Status CheckIpcName(std::string_view name);

// The low 32 bits of v, big-endian.
std::string IntToBytes(int64_t v);
// Four big-endian bytes as an unsigned value.
uint32_t BytesToInt(std::string_view b);

}  // namespace corvane::ipctransport
