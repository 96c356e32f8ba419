/*
 * Helpers used by records: aborting on a broken programming contract, wrapping a failure with the
 * attribute and record it concerns, and finding an attribute's specification.
 */
#include "tessary/model.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::tessary {

void ContractViolation(std::string_view message) {
  std::fprintf(stderr, "programming error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

base::Error AttributeError(std::string_view what, const std::string& identifier, const base::Error& cause) {
  // For example, what "decode", identifier "x" and a cause reading "bad" give "decode (x): bad",
  // with the cause kept.
  return base::MakeError(std::string(what) + " (" + identifier + "): " + cause.Message(), {cause});
}

AttributeSpecification LookupSpecification(const AttributeSpecificationMap& by_field,
                                           const AttributeSpecificationMap& by_lower_name,
                                           const std::string& name) {
  // A field-name match wins over a lower-case-name match; the name is looked up as given, and a
  // miss on both yields a default specification.
  if (auto it = by_field.find(name); it != by_field.end()) return it->second;
  if (auto it = by_lower_name.find(name); it != by_lower_name.end()) return it->second;
  return {};
}

}  // namespace corvane::tessary
