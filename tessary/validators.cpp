/*
 * Implements the attribute validators. Each one returns nullopt on success or builds its message
 * and hands it to Invalid, which adds subject kSubject and the attribute name; the required checks
 * share one message. The message quotes the offending value where there is one.
 */
#include "tessary/validators.h"

#include <re2/re2.h>

namespace corvane::tessary {
namespace {

Error Invalid(std::string description, const std::string& attribute) {
  return NewValidationError(std::move(description), kSubject, attribute);
}

Error Required(const std::string& attribute) { return Invalid("Attribute '" + attribute + "' is required", attribute); }

}  // namespace

MaybeError ValidateRequiredString(const std::string& attribute, const std::string& value) {
  // Only the empty string fails; a string of spaces passes.
  if (value.empty()) return Required(attribute);
  return std::nullopt;
}

MaybeError ValidateRequiredInt(const std::string& attribute, int64_t value) {
  // Only zero fails; negative values count as present.
  if (value == 0) return Required(attribute);
  return std::nullopt;
}

MaybeError ValidateRequiredTime(const std::string& attribute, base::Time value) {
  if (value.IsZero()) return Required(attribute);
  return std::nullopt;
}

MaybeError ValidateStringInList(const std::string& attribute, const std::string& value,
                                const std::vector<std::string>& allowed, bool allow_empty) {
  // allow_empty exempts only the empty string; matching is case-sensitive, so "alive" fails
  // against "Alive".
  if (allow_empty && value.empty()) return std::nullopt;
  for (const std::string& a : allowed) {
    if (a == value) return std::nullopt;
  }
  // The allowed values are joined by single spaces in brackets: {"A", "B"} gives "[A B]".
  std::string list = "[";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) list += ' ';
    list += allowed[i];
  }
  list += ']';
  return Invalid("Data '" + value + "' of attribute '" + attribute + "' is not in list '" + list + "'", attribute);
}

MaybeError ValidatePattern(const std::string& attribute, const std::string& value, const std::string& pattern,
                           const std::string& description, bool required) {
  // An empty value skips the pattern only when not required; when required, it is matched like any
  // value and fails if the pattern cannot match the empty string.
  if (!required && value.empty()) return std::nullopt;
  // Compiled on every call; Quiet keeps RE2 from logging, and a pattern that fails to compile
  // aborts as a programming error.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) ContractViolation("attribute pattern does not compile: " + pattern);
  // PartialMatch searches anywhere in the value, so only a pattern anchored with ^ and $ checks
  // the whole value.
  if (RE2::PartialMatch(value, re)) return std::nullopt;
  return Invalid("Data '" + value + "' of attribute '" + attribute + "' " + description, attribute);
}

MaybeError ValidateMinimumInt(const std::string& attribute, int64_t value, int64_t minimum, bool exclusive) {
  // With minimum 1, the inclusive check accepts 1, while the exclusive check rejects 1 and accepts
  // 2.
  if (!exclusive) {
    if (value >= minimum) return std::nullopt;
    return Invalid("Data '" + std::to_string(value) + "' of attribute '" + attribute +
                       "' should be greater or equal than " + std::to_string(minimum),
                   attribute);
  }
  if (value > minimum) return std::nullopt;
  return Invalid("Data '" + std::to_string(value) + "' of attribute '" + attribute + "' should be greater than " +
                     std::to_string(minimum),
                 attribute);
}

void ResetDefaultForZeroValues(AttributeSpecifiable* record) {
  if (record != nullptr) record->ResetDefaultForZeroValues();
}

}  // namespace corvane::tessary
