// The endpoint base library and the reading of policy references out of evaluation results.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend/policy_ref.h"
#include "base/error.h"
#include "lrucache/lrucache.h"
#include "rego/ast.h"
#include "rego/value.h"

namespace corvane::pellib::policy {

using BaseLibCache = lrucache::Cache<std::string, std::shared_ptr<const rego::Module>>;

// How long a parsed base library or a prepared query stays cached after it was stored.
inline constexpr std::chrono::hours kCacheLifetime{10};

// The endpoint base library that the local proxy hands to the decider with every evaluation
// (package main.endpoint, Rego version 0 with future keywords).
extern const std::string_view kEndpointBaseLibrary;

// MurmurHash3 x64-128 of text with seed 0: the first 64 bits as a signed decimal number.
std::string HashKey(std::string_view text);

// The name of a result value's type as errors print it ("string", "json.Number", "[]any" ...).
std::string TypeName(const rego::Value& v);

// The parsed base library, from the cache while its entry lives (a hit does not renew it).
base::Result<std::shared_ptr<const rego::Module>> BaseLibModule(std::string_view text, BaseLibCache& cache);

// Converts the policies list of a decision. On an error, `out` holds the references converted
// before the failing item.
base::Status ToPolicyRef(std::span<const rego::Value> items, std::vector<backend::PolicyRef>& out);

}  // namespace corvane::pellib::policy
