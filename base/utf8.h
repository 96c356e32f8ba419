// UTF-8 encoding of single code points, for code that turns other encodings into text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::base {

// Appends the UTF-8 form of cp to out; a surrogate or a value past U+10FFFF as U+FFFD.
void AppendUtf8(std::string& out, uint32_t cp);

// Appends bytes that should be UTF-8, each ill-formed sequence (its maximal subpart, as
// Unicode recommends) replaced by U+FFFD.
void AppendRepairedUtf8(std::string& out, std::string_view bytes);

}  // namespace corvane::base
