// The two request bodies the login sends to the platform: the token-issue request and the
// user-token request, in the JSON form the platform reads. Kept here, behind these few
// functions, until the shared record packages carry them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::login {

// Token-issue request of the client-certificate login ("MTLS") or of the gateway-token login
// ("HTTP" with user name, password and the machine ID as opaque data).
struct IssueRequest {
  std::string source_type;  // "MTLS" or "HTTP"
  std::string source_name;
  std::string source_namespace;
  std::string validity;  // duration text; empty: not written
  // "HTTP" only.
  std::string username;
  std::string password;
  std::string machine_id;
};

std::string EncodeIssueRequest(const IssueRequest& r);
// The issued token of an answer; an answer without one is an error.
base::Result<std::string> DecodeIssueToken(std::string_view body);

struct UserTokenRecord {
  std::vector<std::string> claims;
  std::string client_type = "None";
  std::string machine_id;
  std::string name;
  std::string region;
  std::string token;
  bool transient = false;
  std::string type = "Default";  // "Default" or "Discovery"
  std::string validity = "8760h";
};

std::string EncodeUserToken(const UserTokenRecord& r);
// Decodes an answer over the request: members the answer lacks keep their values.
base::Status DecodeUserTokenOver(std::string_view body, UserTokenRecord& r);

}  // namespace corvane::login
