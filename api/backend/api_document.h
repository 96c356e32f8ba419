// The backend API description the package carries, and its derived views. Each view is built
// on first use, once, and every later use gets the same result (an error included).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::backend {

// The OpenAPI description, kept byte for byte as shipped.
std::string_view APIDocument();

// SHA-256 of the bytes as 64 lower-case hexadecimal digits, bare (no quotes).
std::string EtagFromBytes(std::string_view bytes);

// Drops every object member whose key begins with "x-" (case-sensitive), at every depth. Lists
// are filtered in place; the result is returned.
nlohmann::json FilterExtensions(nlohmann::json& value);

std::string APIDocumentEtag();
// The document without extension members, as compact JSON with sorted keys.
const base::Result<std::string>& APIDocumentFilteredJSON();
std::string APIDocumentFilteredJSONEtag();
// The whole document as YAML.
const base::Result<std::string>& APIDocumentYAML();
std::string APIDocumentYAMLEtag();
// The document without extension members, as YAML.
const base::Result<std::string>& APIDocumentFilteredYAML();
std::string APIDocumentFilteredYAMLEtag();

namespace internal {
// Decodes a document as the views do (numbers as double precision), optionally filters it,
// and writes it as compact JSON or as YAML.
base::Result<std::string> BuildJSONView(std::string_view document, bool filtered);
base::Result<std::string> BuildYAMLView(std::string_view document, bool filtered);
// How often the document views have been built (each at most once).
int ViewBuilds();
}  // namespace internal

}  // namespace corvane::backend
