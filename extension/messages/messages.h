// The messages and the configuration document that the network extension and the control
// library share: the configuration (what to steer), the provider requests of the control
// library and the extension's replies, and the errors the extension raises itself.
//
// JSON is written compact, with every "/" inside a text escaped as "\/", and read leniently
// about member order and unknown members. Decoding has no partial result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::extension::messages {

// The current version of the configuration document.
inline constexpr int64_t kExtensionConfigVersion = 2;

// The configuration document. Optional members keep "absent" (missing or null) apart from
// present-and-empty; users treat absent as empty or false.
struct ExtensionConfig {
  int64_t version = kExtensionConfigVersion;
  uint16_t shimPort = 0;  // the daemon's loopback shim; 0 means tear down
  std::optional<std::vector<uint16_t>> ports;
  std::optional<bool> blockQUIC;
  std::optional<bool> dnsProxy;
  std::optional<std::vector<std::string>> selfSigningIDs;
  std::optional<std::vector<std::string>> selfExecutablePaths;
  std::optional<std::vector<std::string>> excludedCIDRs;
  std::optional<std::vector<std::string>> excludedProcessNames;
  std::optional<std::vector<std::string>> excludedHosts;
  std::optional<std::vector<std::string>> managedHosts;

  bool operator==(const ExtensionConfig&) const = default;

  // No shim port, or no ports to steer.
  bool IsTeardown() const { return shimPort == 0 || !ports || ports->empty(); }

  // Decodes a document: version 1 or 2 (checked first), "shimPort" required, every optional
  // member type-checked; unknown members ignored.
  static base::Result<ExtensionConfig> Decode(std::string_view json);
  static base::Result<ExtensionConfig> FromJSON(const nlohmann::json& value);

  // Version and shim port always; optional members only when present.
  nlohmann::ordered_json ToJSON() const;
  std::string Encode() const;
};

enum class Operation { kConfigure, kStop, kStatus };

// "configure", "stop" or "status", compared exactly.
std::optional<Operation> OperationFromText(std::string_view text);
std::string_view OperationText(Operation op);

struct ProviderRequest {
  Operation op = Operation::kStatus;
  std::optional<ExtensionConfig> config;

  static base::Result<ProviderRequest> Decode(std::string_view json);
  std::string Encode() const;
};

struct ProviderResponse {
  bool ok = false;
  std::optional<std::string> detail;  // failure text
  std::optional<bool> steering;       // whether flows are steered once the request is handled

  static ProviderResponse Success(bool steering) { return {true, std::nullopt, steering}; }
  static ProviderResponse Failure(std::string detail) { return {false, std::move(detail), std::nullopt}; }

  static base::Result<ProviderResponse> Decode(std::string_view json);
  std::string Encode() const;
};

// The errors the extension raises itself. As a base::Error their text is the description and
// the record is the payload (base::As<ExtensionError>).
struct ExtensionError {
  enum class Case { kUnsupportedConfigVersion, kPreambleTooLarge, kTooManyPorts, kNoConfiguration };
  Case which = Case::kNoConfiguration;
  int64_t value = 0;  // the version, the preamble's size or the number of ports
  int64_t cap = 0;    // the preamble cap

  static base::Error UnsupportedConfigVersion(int64_t version);
  static base::Error PreambleTooLarge(int64_t count, int64_t cap);
  static base::Error TooManyPorts(int64_t count);
  static base::Error NoConfiguration();

  std::string ErrorDescription() const;
};

// Compact JSON text of a value with every "/" written "\/" (a "/" can stand only inside a
// JSON text, so escaping it after the dump is exact). Invalid UTF-8 becomes U+FFFD.
std::string DumpEscapingSlashes(const nlohmann::ordered_json& value);

}  // namespace corvane::extension::messages
