// URLs split into their parts as the generic syntax of RFC 3986 gives them, with the checks
// that common URL libraries make: no control characters, whole percent escapes, a port of
// digits only and no character in the host that a host cannot hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Query parameters in the order they were written; a name may repeat.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Splits a raw query on "&" into unescaped pairs; a malformed pair fails.
Result<QueryValues> ParseQuery(std::string_view raw_query);
// Form encoding with the pairs sorted by name (stably: repeated names keep their order).
std::string EncodeQuery(QueryValues values);
// Replaces every value of the name by one pair.
void SetQueryValue(QueryValues& values, std::string_view name, std::string value);

// Escapes text for one path segment: letters, digits, "-_.~" and "$&+,:;=@" stay; "/" and
// everything else becomes "%XX".
std::string PathSegmentEscape(std::string_view s);
// Decodes "%XX" escapes ("+" stays a plus); nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace corvane::base
