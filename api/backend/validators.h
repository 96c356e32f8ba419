// The backend records' own attribute validators and the workload-group hashes. Each validator
// gives nothing when the value passes, else one validation error with subject "api".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessary/errors.h"

namespace corvane::backend {

using MaybeError = std::optional<tessary::Error>;

// The subject of the backend records' own errors.
inline constexpr const char* kSubject = "api";

// A validation error of this package; no data when the attribute is empty.
tessary::Error MakeErr(const std::string& attribute, std::string message);

MaybeError ValidateURL(const std::string& attribute, const std::string& value);
MaybeError ValidateWebSchemeURL(const std::string& attribute, const std::string& value);
MaybeError ValidateDuration(const std::string& attribute, const std::string& value);
MaybeError ValidateClientTokenValidity(const std::string& attribute, const std::string& value);
MaybeError ValidateTagsExpression(const std::string& attribute, const std::vector<std::vector<std::string>>& conditions);
MaybeError ValidateTagsExpression(const std::string& attribute,
                                  const std::optional<std::vector<std::vector<std::string>>>& conditions);
MaybeError ValidateTag(const std::string& attribute, const std::string& tag);
MaybeError ValidateTrimmed(const std::string& attribute, const std::string& value);
MaybeError ValidateRegexp(const std::string& attribute, const std::string& value);
MaybeError ValidateIPsOrRanges(const std::string& attribute, const std::vector<std::string>& values);
MaybeError ValidateIPsOrRanges(const std::string& attribute, const std::optional<std::vector<std::string>>& values);
MaybeError ValidateIPOrRange(const std::string& attribute, const std::string& value);
MaybeError ValidateDomain(const std::string& attribute, const std::string& value);

// What the principal check reads of a principal: its type, which detail records are present,
// and the workload-group texts of its application details.
struct PrincipalShape {
  std::string Type;
  bool HasApp = false;
  bool HasUser = false;
  bool HasExternal = false;
  std::string WorkloadGroupLabel;
  std::string WorkloadGroupHash;
  std::string WorkloadGroupSetLabel;
  std::string WorkloadGroupSetHash;
};
MaybeError ValidatePrincipalShape(const PrincipalShape& p);

// MurmurHash3 x64-128 (seed 0) of the label's bytes: h1 then h2 as 32 lower-case hex digits.
std::string WorkloadLabelStringToHash(const std::string& label);
// "wg-" and the label hash.
std::string WorkloadGroupHashFromLabel(const std::string& label);
// "wgs-" and the label hash.
std::string WorkloadGroupSetHashFromLabel(const std::string& label);
MaybeError ValidateWorkloadHash(const std::string& label, const std::string& hash, const std::string& attribute,
                                bool set);

// Unicode White_Space trimming at both ends of UTF-8 text.
std::string TrimWhiteSpace(const std::string& s);

// A lenient semantic version: optional "v", a major number with optional minor and patch
// numbers, optional pre-release and build parts.
bool IsSemanticVersion(const std::string& v);
// A base-10 integer with an optional sign and leading zeros that fits 64 bits; nothing else.
bool ParseListeningPort(const std::string& s, int64_t& out);

}  // namespace corvane::backend
