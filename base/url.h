// Absolute URLs split into their parts, and query strings as ordered name/value lists, for
// clients that rebuild a request URL from a configured base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::base {

// Query parameters in the order they were written; a name may repeat.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

struct URL {
  std::string scheme;     // lower case
  std::string userinfo;   // as written, without "@"
  std::string host;       // as written, with the port when one is given ("[::1]:8443")
  std::string raw_path;   // as written (still escaped), "" or starting with "/"
  std::string raw_query;  // after "?", still escaped
  std::string fragment;   // after "#", still escaped

  // The path with percent escapes decoded.
  std::string Path() const;
  // The host without port and brackets.
  std::string Hostname() const;
  // scheme://[userinfo@]host raw_path [?raw_query] [#fragment]
  std::string String() const;
};

// Parses "scheme://authority/path?query#fragment". A text without "://", with a bad scheme,
// a control character or space, or a malformed percent escape fails.
Result<URL> ParseURL(std::string_view text);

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
