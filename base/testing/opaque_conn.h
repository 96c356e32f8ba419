// A stream that forwards to another but hides its socket (Fd() is -1), so code under test
// takes the path it takes for tunnel streams and other non-socket connections.
#pragma once

#include <memory>

#include "base/net.h"

namespace corvane::base::testing {

class OpaqueConn final : public ForwardingConn<std::unique_ptr<Conn>> {
 public:
  using ForwardingConn::ForwardingConn;
  int Fd() const override { return -1; }
};

}  // namespace corvane::base::testing
