// URLs split into their parts as the generic syntax of RFC 3986 gives them, with the checks
// that common URL libraries make: no control characters, whole percent escapes, a port of
// digits only and no character in the host that a host cannot hold.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without "@"
  std::string host;      // as written, port included: "a.test:8080", "[::1]:8443"
  std::string hostname;  // without brackets and port
  std::string port;      // as written; "" when none
  std::string path;      // escaped
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;

  std::string String() const;
  // Path and query, as a request line names them; "/" for an empty path.
  std::string RequestURI() const;
};

// Parses an absolute URL or a reference; "parse \"<text>\": <reason>" on failure.
Result<Url> ParseUrl(std::string_view text);

}  // namespace corvane::base
