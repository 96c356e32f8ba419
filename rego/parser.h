// Parser for Rego modules and queries.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "rego/ast.h"

namespace corvane::rego {

enum class RegoVersion { kV0, kV1 };

struct ParseOptions {
  RegoVersion version = RegoVersion::kV1;
  // Version 0 only: treat "in", "every", "contains" and "if" as keywords without imports.
  bool all_future_keywords = false;
};

// Parses one module. Errors read "<file>:<line>: rego_parse_error: <what>".
base::Result<std::shared_ptr<Module>> ParseModule(std::string_view file, std::string_view text,
                                                  const ParseOptions& options);

// Parses a query: literals separated by ";" or new lines.
base::Result<std::shared_ptr<Body>> ParseQuery(std::string_view text, const ParseOptions& options);

}  // namespace corvane::rego
