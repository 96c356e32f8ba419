// Building Rego policies for evaluation: the base library, the organisation's policy module and
// the prepared endpoint query.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rego/ast.h"
#include "rego/compiler.h"

namespace corvane::pellib::compile {

using ModulePtr = std::shared_ptr<const rego::Module>;
using CompilerPtr = std::shared_ptr<const rego::Compiler>;
using QueryPtr = std::shared_ptr<const rego::PreparedQuery>;

// The endpoint query: four assignments joined with "; ".
extern const std::string_view kEndpointQuery;
// The first of them, as an unknown action's error quotes it.
extern const std::string_view kEndpointQueryFirstExpression;

// Parses a base library: file name "lib", Rego version 0 with all future keywords.
base::Result<ModulePtr> ParseBaseLib(std::string_view text);

// Compiles the policy (name + ".rego") with the base libraries (each under its package clause
// + ".rego"). Every "import rego.v1" is removed from the policy first; http.send,
// net.lookup_ip_addr and opa.runtime are refused.
base::Result<CompilerPtr> Rego(std::string_view policy, std::string_view name, const std::vector<ModulePtr>& base_libs);

// Prepares kEndpointQuery.
base::Result<QueryPtr> RegoQueryEndpoint(const base::Context& ctx, const CompilerPtr& compiler);

// Prepares a query; the evaluator's error is returned unchanged.
base::Result<QueryPtr> RegoQuery(const base::Context& ctx, const CompilerPtr& compiler, std::string_view query);

// Parses a policy module with Rego version 1 syntax.
base::Result<ModulePtr> PrepareModule(std::string_view file, std::string_view text);

}  // namespace corvane::pellib::compile
