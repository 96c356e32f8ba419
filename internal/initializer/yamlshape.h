// Bounds on the shape of a YAML document before anything walks it.
#pragma once

#include <cstddef>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace corvane::initializer {

// Aliases make a document a graph. One that refers to a node it stands in never ends when
// walked, and aliases of aliases multiply into far more nodes than the text holds; a settings
// file needs neither.
inline constexpr int kMaxYamlDepth = 512;
inline constexpr std::size_t kMaxYamlNodes = 1 << 16;

// Fails when the document nests deeper than kMaxYamlDepth (an alias inside itself does) or
// its aliases expand past kMaxYamlNodes nodes.
base::Status CheckYamlShape(const YAML::Node& doc);

}  // namespace corvane::initializer
