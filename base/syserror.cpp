/*
 * Turns an errno into an Error reading "op: text" with strerror's first letter lowered, keeping
 * the errno as a payload ErrnoOf reads back.
 */
#include "base/syserror.h"

#include <cctype>
#include <cstring>

namespace corvane::base {

Error SysError(std::string_view op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::WithPayload(fmt::format("{}: {}", op, text), SysErrno{err});
}

int ErrnoOf(const Error& e) {
  const SysErrno* s = As<SysErrno>(e);
  return s ? s->value : 0;
}

}  // namespace corvane::base
