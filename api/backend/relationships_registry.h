// How the backend API relates its objects: for each identity, the operations offered under
// which parent and with which query parameters. Built once; nothing in the agent looks it up.
#pragma once

#include <string>

#include "tessary/model.h"

namespace corvane::backend {

// The registry, built on first use (the package start-up asks for it once).
const tessary::RelationshipsRegistry& Relationships();

// The category of a backend identity name: its plural ("agent" -> "agents",
// "agentdiscovery" -> "agentdiscoveries").
std::string CategoryOf(const std::string& name);

}  // namespace corvane::backend
