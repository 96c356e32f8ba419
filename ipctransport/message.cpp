/*
 * Maps transport states to their texts and events, builds the socket folder and paths, and
 * converts message types to and from four big-endian bytes.
 */
#include "ipctransport/message.h"

namespace corvane::ipctransport {

std::string_view StatusText(int status) {
  switch (status) {
    case StateNotConnected:
      return "Not Connected";
    case StateListening:
      return "Listening";
    case StateConnecting:
      return "Connecting";
    case StateConnected:
      return "Connected";
    case StateReconnecting:
      return "Reconnecting";
    case StateClosed:
      return "Closed";
    case StateClosing:
      return "Closing";
    case StateError:
      return "Error";
    case StateTimeout:
      return "Timeout";
    case StateDisconnected:
      return "Disconnected";
    default:
      return "Status not found";
  }
}

Message StateEvent(Status s) {
  Message m;
  m.msg_type = kMsgTransportEvent;
  m.status = std::string(StatusText(s));
  return m;
}

Message ErrorEvent(base::Error err, int64_t type) {
  Message m;
  m.msg_type = type;
  m.err = std::move(err);
  return m;
}

std::string SocketDir() {
  const char* dir = std::getenv("CORVANE_SOCKET_DIR");
  // Only an absolute value is taken; an unset, empty or relative variable falls back to
  // kSocketDir.
  if (dir && dir[0] == '/') return dir;
  return std::string(kSocketDir);
}

std::string SocketPath(std::string_view name) { return SocketDir() + "/" + std::string(name) + ".sock"; }

base::Status CheckIpcName(std::string_view name) {
  if (name.empty()) return base::Fail("ipcName cannot be an empty string");
  return base::Ok();
}

std::string IntToBytes(int64_t v) {
  // Going through uint64_t then uint32_t keeps the low 32 bits: -1 becomes 0xFFFFFFFF, written as
  // the bytes ff ff ff ff.
  auto u = static_cast<uint32_t>(static_cast<uint64_t>(v));
  return std::string{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
}

uint32_t BytesToInt(std::string_view b) {
  // Each byte passes through unsigned char first, so a byte above 0x7f is not sign-extended into
  // the high bits; b must hold at least four bytes.
  auto at = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  return at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
}

}  // namespace corvane::ipctransport
