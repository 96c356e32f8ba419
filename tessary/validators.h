// The framework's attribute validators and default filling. Each validator gives nothing when
// the value passes, else one validation Error with subject "tessary" and data {"attribute": name}.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timetext.h"
#include "tessary/errors.h"
#include "tessary/model.h"

namespace corvane::tessary {

using MaybeError = std::optional<Error>;

MaybeError ValidateRequiredString(const std::string& attribute, const std::string& value);
MaybeError ValidateRequiredInt(const std::string& attribute, int64_t value);
MaybeError ValidateRequiredTime(const std::string& attribute, base::Time value);
// Fails for an absent value, an empty list or map, or a zero value of its own type.
template <class T>
MaybeError ValidateRequiredExternal(const std::string& attribute, const T& value);

// "Data '%s' of attribute '%s' is not in list '[a b c]'"
MaybeError ValidateStringInList(const std::string& attribute, const std::string& value,
                                const std::vector<std::string>& allowed, bool allow_empty);
// Searches value with the RE2 pattern; "Data '%s' of attribute '%s' %s" with the description.
MaybeError ValidatePattern(const std::string& attribute, const std::string& value, const std::string& pattern,
                           const std::string& description, bool required);
MaybeError ValidateMinimumInt(const std::string& attribute, int64_t value, int64_t minimum, bool exclusive);

// Fills defaults into zero-valued attributes of the record and of its nested records; does
// nothing for a null pointer.
void ResetDefaultForZeroValues(AttributeSpecifiable* record);

}  // namespace corvane::tessary

#include "tessary/zero.h"

namespace corvane::tessary {
template <class T>
MaybeError ValidateRequiredExternal(const std::string& attribute, const T& value) {
  if (IsZero(value)) return NewValidationError("Attribute '" + attribute + "' is required", kSubject, attribute);
  return std::nullopt;
}
}  // namespace corvane::tessary
