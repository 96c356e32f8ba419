// Errors of the exchange with the registration service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::qvt::errors {

// The largest part of an error answer's body that is kept.
inline constexpr std::size_t kMaxErrorBody = 4096;

// A failed answer of the service.
struct HTTPError {
  int64_t BodyStatus = 0;  // _status.status of the body, 0 when absent
  std::string Body;        // at most kMaxErrorBody bytes
  std::string Code;        // _status.code of the body
  int StatusCode = 0;
  std::string URL;

  // "qvt request failed with HTTP status %d, code %s: %s", or without ", code %s" when no code.
  std::string Error() const;
};

// Keeps the body (cut to kMaxErrorBody) and, when it is a JSON object with _status, its status
// and code; an unreadable body leaves both empty.
HTTPError NewHTTPError(std::string url, int status, std::string_view body);

// The error value of an HTTPError, carrying it as payload (base::As<HTTPError> finds it).
base::Error MakeHTTPError(HTTPError e);

// Marks a failure of the exchange with the service (as opposed to a local or validation
// failure): its text is the cause's text and it wraps the cause.
base::Error MakeRequestError(const base::Error& cause);
bool IsRequestError(const base::Error& err);

// The first HTTPError in the chain of causes, or nullptr.
const HTTPError* AsHTTPError(const base::Error& err);

}  // namespace corvane::qvt::errors
