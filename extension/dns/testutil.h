// DNS wire bytes for tests: numbers, names and queries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::extension::dns::testing {

inline std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) + U16(static_cast<uint16_t>(v)); }

// "a.b" as labels with a final zero byte; "" is the root name.
inline std::string EncodeName(std::string_view dotted) {
  std::string out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// A recursive query for one name and type, class IN.
inline std::string Query(uint16_t id, std::string_view name, uint16_t type) {
  return U16(id) + std::string("\x01\x00", 2) + U16(1) + U16(0) + U16(0) + U16(0) + EncodeName(name) + U16(type) +
         U16(1);
}

}  // namespace corvane::extension::dns::testing
