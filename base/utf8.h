// UTF-8 encoding of single code points, for code that turns other encodings into text.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::base {

// Appends the UTF-8 form of cp (up to U+10FFFF) to out.
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace corvane::base
