/*
 * Puts HTTP header names in canonical case, and leaves any name holding a non-token byte exactly
 * as it was.
 */
#include "base/textproto.h"

#include <cstring>

namespace corvane::base {

namespace {
// The c != 0 test is needed because strchr also matches the terminating NUL.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // upper follows the character just written: "x-forwarded-FOR" gives "X-Forwarded-For", and
    // "1a" stays "1a".
    upper = c == '-';
  }
  return out;
}

}  // namespace corvane::base
