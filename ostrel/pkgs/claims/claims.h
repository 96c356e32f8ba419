// Identity claims: "key=value" tags as identity tokens carry them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::claims {

// Claim key to the values of every claim with that key, in claim order.
using Map = std::map<std::string, std::vector<std::string>>;

// Splits one tag at its first "=" into key and value (the value may hold further "=").
base::Result<std::pair<std::string, std::string>> Split(std::string_view tag);

// Splits every tag; the first tag that does not split ends the conversion with its error.
base::Result<Map> ToMap(const std::vector<std::string>& tags);

}  // namespace corvane::claims
