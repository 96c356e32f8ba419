/*
 * Scans once, raising a counter on each opener and lowering it on each closer outside strings, and
 * returns the highest value the counter reached.
 */
#include "base/jsondepth.h"

#include <algorithm>

namespace corvane::base {

std::size_t JsonNestingDepth(std::string_view text) {
  std::size_t depth = 0, most = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so a backslash-quote pair never ends the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') most = std::max(most, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return most;
}

}  // namespace corvane::base
