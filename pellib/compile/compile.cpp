/*
 * Turns policy text into a compiled Rego evaluator and prepared queries. Base libraries are parsed
 * with ParseBaseLib as Rego v0. Rego strips rego.v1 imports from the policy, parses it with
 * PrepareModule as v1, and compiles it with the libraries while refusing three built-ins.
 * RegoQuery and RegoQueryEndpoint then prepare queries against that compiler, which is shared as a
 * const pointer.
 */
#include "pellib/compile/compile.h"

#include <string>

#include "rego/parser.h"

namespace corvane::pellib::compile {

const std::string_view kEndpointQuery =
    "domains := data.main.endpoint.domains; "
    "process_names := data.main.endpoint.process_names; "
    "decision := data.main.endpoint.decision; "
    "policies := data.main.endpoint.policies";

const std::string_view kEndpointQueryFirstExpression = "domains := data.main.endpoint.domains";

namespace {

// The built-ins a policy may not call: they reach the network or describe the runtime.
const std::vector<std::string> kRefused = {"http.send", "net.lookup_ip_addr", "opa.runtime"};

// Erases each occurrence and resumes the search at the erase point: "import rego.v1\nimport
// rego.v1\n" becomes "\n\n".
std::string RemoveAll(std::string text, std::string_view what) {
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
  return text;
}

// Joins the package path with dots: the path main, endpoint gives "package main.endpoint", so
// compiler messages name the file "package main.endpoint.rego".
std::string PackageClause(const rego::Module& m) {
  std::string s = "package ";
  for (size_t i = 0; i < m.package.size(); ++i) {
    if (i) s += ".";
    s += m.package[i];
  }
  return s;
}

}  // namespace

base::Result<ModulePtr> ParseBaseLib(std::string_view text) {
  auto m = rego::ParseModule("lib", text, rego::ParseOptions{rego::RegoVersion::kV0, true});
  if (!m) return base::Fail(base::Errorf("unable to parse rego base library: {}", m.error()));
  return ModulePtr(*m);
}

base::Result<ModulePtr> PrepareModule(std::string_view file, std::string_view text) {
  // Nothing the evaluator offers reaches the network, so the empty list of reachable hosts
  // holds by construction.
  auto m = rego::ParseModule(file, text, rego::ParseOptions{rego::RegoVersion::kV1, true});
  if (!m) return base::Fail(base::Errorf("unable to parse rego module: {}", m.error()));
  return ModulePtr(*m);
}

base::Result<CompilerPtr> Rego(std::string_view policy, std::string_view name, const std::vector<ModulePtr>& base_libs) {
  std::string text = RemoveAll(std::string(policy), "import rego.v1");
  auto mod = PrepareModule("main", text);
  if (!mod) return base::Fail(mod.error());
  std::vector<std::pair<std::string, std::shared_ptr<const rego::Module>>> modules;
  // The policy is always first in the module list and takes its file name from name, not from its
  // package.
  modules.emplace_back(std::string(name) + ".rego", *mod);
  for (const auto& lib : base_libs) modules.emplace_back(PackageClause(*lib) + ".rego", lib);
  auto compiler = rego::Compile(modules, rego::CompileOptions{kRefused});
  if (!compiler) return base::Fail(base::Errorf("unable compile rego module: {}", compiler.error()));
  return *compiler;
}

base::Result<QueryPtr> RegoQueryEndpoint(const base::Context& ctx, const CompilerPtr& compiler) {
  return RegoQuery(ctx, compiler, kEndpointQuery);
}

base::Result<QueryPtr> RegoQuery(const base::Context& ctx, const CompilerPtr& compiler, std::string_view query) {
  // A context that has already ended fails before any preparation starts.
  if (auto err = ctx.Err()) return base::Fail(*err);
  return rego::PrepareQuery(compiler, query);
}

}  // namespace corvane::pellib::compile
