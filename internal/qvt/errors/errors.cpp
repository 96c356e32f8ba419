#include "internal/qvt/errors/errors.h"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::qvt::errors {

namespace {
// Payload that marks a RequestError.
struct RequestErrorTag {};
}  // namespace

std::string HTTPError::Error() const {
  if (!Code.empty()) return fmt::format("qvt request failed with HTTP status {}, code {}: {}", StatusCode, Code, Body);
  return fmt::format("qvt request failed with HTTP status {}: {}", StatusCode, Body);
}

HTTPError NewHTTPError(std::string url, int status, std::string_view body) {
  HTTPError e;
  e.URL = std::move(url);
  e.StatusCode = status;
  e.Body.assign(body.substr(0, kMaxErrorBody));
  auto doc = nlohmann::json::parse(e.Body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return e;
  auto st = doc.find("_status");
  if (st == doc.end() || !st->is_object()) return e;
  // Both must decode for either to be taken, as a failed decode leaves the record empty.
  int64_t body_status = 0;
  std::string code;
  if (auto s = st->find("status"); s != st->end() && !s->is_null()) {
    // An unsigned value past int64 would wrap negative when read as one: it does not decode.
    if (!s->is_number_integer() || (s->is_number_unsigned() && s->get<uint64_t>() > INT64_MAX)) return e;
    body_status = s->get<int64_t>();
  }
  if (auto c = st->find("code"); c != st->end() && !c->is_null()) {
    if (!c->is_string()) return e;
    code = c->get<std::string>();
  }
  e.BodyStatus = body_status;
  e.Code = std::move(code);
  return e;
}

base::Error MakeHTTPError(HTTPError e) {
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Error MakeRequestError(const base::Error& cause) {
  return base::Error::WithPayload(cause.Message(), RequestErrorTag{}, {cause});
}

bool IsRequestError(const base::Error& err) { return base::As<RequestErrorTag>(err) != nullptr; }

const HTTPError* AsHTTPError(const base::Error& err) { return base::As<HTTPError>(err); }

}  // namespace corvane::qvt::errors
