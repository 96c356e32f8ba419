// The configuration formats that AI tools write, read into one JSON value so that one decoder
// serves all of them: JSON with comments and trailing commas (editor settings and MCP files),
// YAML and TOML.
//
// Every reader bounds what hostile input can cost: nesting deeper than kMaxDepth and
// documents that expand (through YAML aliases) to more than kMaxNodes values are refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::scanner::formats {

inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxNodes = 100'000;

// Replaces line and block comments and trailing commas (a comma whose next significant
// character is a closing bracket or brace) outside strings with blanks, keeping line breaks,
// so that positions in parse errors still point into the original text.
std::string BlankComments(std::string_view text);

// Plain JSON, as applications write their own state files.
base::Result<nlohmann::json> ParseJSON(std::string_view text);

// JSON with comments and trailing commas.
base::Result<nlohmann::json> ParseJSONC(std::string_view text);

// YAML, plain scalars resolved as YAML 1.2's core schema does (null, booleans, numbers);
// quoted scalars stay text. Only the first document is read. With scalars_as_text every
// scalar but null stays text, as when a YAML document is read into records of text fields.
base::Result<nlohmann::json> ParseYAML(std::string_view text, bool scalars_as_text = false);

// TOML; dates and times become their TOML text.
base::Result<nlohmann::json> ParseTOML(std::string_view text);

}  // namespace corvane::scanner::formats

namespace corvane::scanner::formats {

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD, so that file
// names and file contents of any encoding can travel in a JSON report.
std::string ValidUTF8(std::string_view text);

}  // namespace corvane::scanner::formats
