/*
 * Decides per message type whether a peer's message is accepted; only six control types consult
 * MayControl, and every other type is allowed.
 */
#include "daemon/internal/runner/rights.h"

#include "daemon/internal/runner/runner.h"

namespace corvane::daemon::runner {

bool NeedsControl(ipc::MessageType type) {
  switch (type) {
    case ipc::MsgTogglePause:
    case ipc::MsgRenewedToken:
    case ipc::MsgExtensionDisconnects:
    case ipc::MsgReinit:
    case ipc::MsgReload:
    case ipc::MsgShutdown:
      return true;
    default:
      return false;
  }
}

Right MessageRight(ipc::MessageType type, std::optional<uid_t> peer, uid_t self, std::string_view active_uid) {
  // MayControl is called only for control types; other types pass without looking at the peer.
  if (!NeedsControl(type) || MayControl(peer, self, active_uid)) return Right::kAllowed;
  return Right::kRefused;
}

}  // namespace corvane::daemon::runner
