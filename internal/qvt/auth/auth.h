// The registration record: the credentials for heartbeats, kept in the keychain under the
// installation token's issuer.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::qvt::auth {

// Client name of the keychain item; its service is "corvane-qvt@<issuer>".
inline constexpr std::string_view kKeychainClientName = "corvane-qvt";

struct Info {
  std::string alias;
  std::map<std::string, std::string> headers;
  std::string heartbeatURL;
  std::string instanceID;
  std::string issuer;
  bool updaterManaged = false;

  bool operator==(const Info&) const = default;
};

// JSON in field order, updaterManaged left out when false.
std::string ToJSON(const Info& info);
base::Result<Info> FromJSON(std::string_view text);

// Stores the record under the account; a null record fails with "auth is nil".
base::Status SaveRegistrationAuth(std::string_view account, const Info* info);
base::Result<Info> LoadRegistrationAuth(std::string_view issuer, std::string_view account);

}  // namespace corvane::qvt::auth
