// Who may send which message on the menu-bar channel. The channel admits root, the daemon's own
// user and whoever sits at the console; messages that change what the whole machine's traffic
// does (its token, its steering, the session itself) are taken only from root, the daemon's own
// user or the user the session runs for, as a pause is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "internal/ipc/messages.h"

namespace corvane::daemon::runner {

enum class Right { kAllowed, kRefused };

// Whether a message of this type needs the right to control the session (MayControl).
bool NeedsControl(ipc::MessageType type);

// The verdict for a message of `type` from a peer with user id `peer` (unknown: nullopt), given
// the daemon's own user and the session's user (its decimal uid, "" without one).
Right MessageRight(ipc::MessageType type, std::optional<uid_t> peer, uid_t self, std::string_view active_uid);

}  // namespace corvane::daemon::runner
