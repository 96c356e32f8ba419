// The destination of a TCP flow as the system reports it: the address text and the port.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/steering/steering.h"

namespace corvane::extension {

struct FlowEndpoint {
  static std::pair<std::string, uint16_t> Destination(const steering::Flow& flow) { return flow.RemoteEndpoint(); }
};

}  // namespace corvane::extension
