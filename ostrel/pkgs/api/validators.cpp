/*
 * Implements the issue-request checks. Every error is built through MakeErr, so each one carries
 * kSubject and the attribute it concerns. ValidateIssue branches on the exact, case-sensitive
 * source type and returns the first rule that fails. The CIDR and duration checks wrap the parsers
 * from base.
 */
#include "ostrel/pkgs/api/validators.h"

#include "base/duration.h"
#include "base/netaddr.h"
#include "ostrel/pkgs/api/issue.h"

namespace corvane::ostrel::api {

namespace {

tessary::Error MakeErr(const std::string& attribute, std::string message) {
  return tessary::NewValidationError(std::move(message), kSubject, attribute);
}

// No error once the optional input is set, whatever its content.
template <class T>
MaybeError RequireInput(const std::optional<T>& input, const char* attribute, const char* message) {
  if (input) return std::nullopt;
  return MakeErr(attribute, message);
}

}  // namespace

MaybeError ValidateIssue(const Issue& issue) {
  const std::string& t = issue.SourceType;
  // For Ostrel a missing input is reported before the token type, so at most one error comes back.
  if (t == "Ostrel") {
    if (!issue.InputOstrel) {
      return MakeErr("inputOstrel", "You must set inputOstrel for the requested sourceType");
    }
    if (issue.TokenType == "Refresh") {
      return MakeErr("tokenType", "You cannot ask for a resfresh token for the request source type");
    }
    return std::nullopt;
  }
  if (t == "AWS") return RequireInput(issue.InputAWS, "inputAWS", "You must set inputAWS for the requested sourceType");
  if (t == "Azure") {
    return RequireInput(issue.InputAzure, "inputAzure", "You must set inputAzure for the requested sourceType");
  }
  // The description names the input "inputCGP"; clients match on that text, so it stays.
  if (t == "GCP") return RequireInput(issue.InputGCP, "inputGCP", "You must set inputCGP for the requested sourceType");
  if (t == "HTTP") {
    return RequireInput(issue.InputHTTP, "inputHTTP", "You must set inputHTTP for the requested sourceType");
  }
  if (t == "LDAP") {
    return RequireInput(issue.InputLDAP, "inputLDAP", "You must set inputLDAP for the requested sourceType");
  }
  if (t == "OIDC") {
    return RequireInput(issue.InputOIDC, "inputOIDC", "You must set inputOIDC for the requested sourceType");
  }
  if (t == "RemoteOstrel") {
    return RequireInput(issue.InputRemoteOstrel, "inputRemoteOstrel",
                        "You must set inputRemoteOstrel for the requested sourceType");
  }
  if (t == "SAML") {
    return RequireInput(issue.InputSAML, "inputSAML", "You must set inputSAML for the requested sourceType");
  }
  // MTLS, OAuth2 and any other text need no input here, so they pass this check.
  return std::nullopt;
}

MaybeError ValidateDuration(const std::string& attribute, const std::string& value) {
  // Empty means unset and passes; otherwise base::ParseDuration must accept the text, so "2h45m"
  // passes and "10" fails.
  if (value.empty() || base::ParseDuration(value)) return std::nullopt;
  return MakeErr(attribute, "Attribute '" + attribute + "' must be a validation duration");
}

MaybeError ValidateCIDR(const std::string& attribute, const std::string& value) {
  // Unlike ValidateDuration, the empty text goes to the parser and fails.
  if (base::ParseCidr(value)) return std::nullopt;
  return MakeErr(attribute, "Attribute '" + attribute + "' must be a CIDR");
}

MaybeError ValidateCIDRList(const std::string& attribute, const std::optional<std::vector<std::string>>& values) {
  // An absent list passes, and an empty list passes too because the loop never runs.
  if (!values) return std::nullopt;
  for (const auto& v : *values) {
    if (auto e = ValidateCIDR(attribute, v)) return e;
  }
  return std::nullopt;
}

}  // namespace corvane::ostrel::api
