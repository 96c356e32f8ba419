// The kernel's packet filter rules through libnftables, in its JSON form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::nftables {

// The agent's own table (family inet); rules of other tables belong to other programs.
inline constexpr std::string_view kOwnTable = "corvane";

// Runs one nft command ("list ruleset", "add table inet x" ...) with JSON output and returns
// what nft printed. Needs CAP_NET_ADMIN for anything but reading in most setups.
base::Result<std::string> Run(std::string_view command);

// Runs a whole script of nft commands (as "nft -f" reads them) in one transaction.
base::Status RunScript(std::string_view script);

}  // namespace corvane::nftables
