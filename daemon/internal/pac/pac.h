// The proxy auto-configuration script that sends chosen hosts to the local proxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::daemon::pac {

// One proxy directive: "PROXY" with "host:port", or "DIRECT" with no proxy.
struct Exit {
  std::string directive;
  std::string proxy;
};

using Exits = std::vector<Exit>;

// "PROXY 127.0.0.1:8081; DIRECT": each exit trimmed, joined with "; ".
std::string ToString(const Exits& exits);

// One rule: a shell-expression host pattern and where its hosts go.
struct Match {
  std::string host;
  Exits exits;
};

// Receives the script piece by piece; an error stops the build.
using WriteFunc = std::function<base::Status(std::string_view)>;

// Writes FindProxyForURL: the rules of `first`, then those of `second`, each returning at
// the first match, then `fallback`. Returns the first write error.
base::Status Build(const WriteFunc& write, const std::vector<Match>& first, const std::vector<Match>& second,
                   const Exits& fallback);

}  // namespace corvane::daemon::pac
