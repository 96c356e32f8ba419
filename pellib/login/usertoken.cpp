/*
 * Performs the certificate and gateway-token logins and the reissue of a held token, all ending in
 * CreateUserToken and the keychain. WithMTLS and WithQvt build an issue record and hand it to
 * IssueAndStore, which posts it to /issue and uses the returned identity token as bearer for
 * /usertokens; Reissue skips /issue and uses the given token as bearer. Each writes the new user
 * token with TokenToKeyring and returns what TokenFromKeyring reads back, so the caller gets the
 * stored copy, parsed.
 */
#include "base/duration.h"
#include "ostrel/pkgs/claims/claims.h"
#include "pellib/login/log.h"
#include "pellib/login/methods.h"
#include "pellib/org/org.h"
#include "tessary/codec.h"

namespace corvane::login {
namespace {

// Zero or negative means unset and gives the fallback text: Duration(0) yields "8760h" for the
// user token and "1h" for the MTLS issue request.
std::string ValidityText(base::Duration validity, std::string_view fallback) {
  return validity > base::Duration(0) ? base::FormatDuration(validity) : std::string(fallback);
}

base::HttpRequest JSONPost(std::string url, std::string body) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  return req;
}

base::Result<std::string> EncodeJSON(const tessary::Encodable& record) {
  auto bytes = tessary::Encode(tessary::kEncodingJSON, record);
  if (!bytes) return base::Fail(bytes.error());
  return tessary::ToString(*bytes);
}

// The certificate and gateway-token logins: an identity token from /issue, then a user token
// made with it as bearer, stored under `account`.
base::Result<KeyringToken> IssueAndStore(const base::Context& ctx, const Config& cfg, std::string_view api_url,
                                         std::string_view ns, const ostrel::api::Issue& issue,
                                         std::string_view encode_err, std::string_view build_err,
                                         std::string_view user_token_type, const std::string& account) {
  base::HttpClient client = MakeClient(cfg);
  auto body = EncodeJSON(issue);
  // The caller's prefix becomes a runtime format string with the cause appended after ": ".
  if (!body) return base::Fail(base::Errorf(fmt::runtime(std::string(encode_err) + ": {}"), body.error()));
  base::HttpRequest req = JSONPost(std::string(api_url) + "/issue", std::move(*body));
  // The URL is checked for spaces and line breaks before any request is sent.
  if (req.url.find_first_of(" \t\r\n") != std::string::npos) {
    return base::Fail(base::Errorf(fmt::runtime(std::string(build_err) + ": {}"),
                                   base::MakeError("invalid control character or space in URL")));
  }
  base::Result<base::HttpResponse> resp = base::Fail("no attempt made");
  std::optional<base::Error> last;
  // Up to three tries: a send failure returns at once, 401 stops the loop, any other non-200
  // status is retried; 503, 503, 200 succeeds, while three 500s fail with the last status and
  // body.
  for (int attempt = 0; attempt < 3; ++attempt) {
    resp = client.Do(ctx, req);
    if (!resp) return base::Fail(base::Errorf("unable to send request to /issue: {}", resp.error()));
    if (resp->status == 200) {
      // Cleared so a success after failed tries is not reported as an error.
      last.reset();
      break;
    }
    last = base::Errorf("invalid status code for /issue. must be 200, got {}: {}", resp->status,
                        base::QuoteBody(resp->body));
    if (resp->status == 401) break;
  }
  if (last) return base::Fail(*last);
  // Decoded over a copy of the request, so only what the answer carries changes.
  ostrel::api::Issue answer = issue;
  if (auto st = tessary::Decode(tessary::kEncodingJSON, resp->body, answer); !st) {
    return base::Fail(base::Errorf("unable to decode issue response: {}", st.error()));
  }
  // A success answer that carries no token is no login.
  if (answer.Token.empty()) {
    return base::Fail(base::Errorf("unable to decode issue response: {}", base::MakeError("the answer holds no token")));
  }

  backend::UserToken ut = backend::NewUserToken();
  ut.Type = std::string(user_token_type);
  ut.Validity = ValidityText(cfg.validity, "8760h");
  ut.Name = cfg.token_name;
  ut.MachineID = cfg.machine_id;
  ut.ClientType = cfg.client_type;
  ut.Transient = cfg.transient;
  // The identity token from /issue is the bearer of the user-token request.
  auto created = CreateUserToken(ctx, client, api_url, ns, answer.Token, ut, cfg.region);
  if (!created) return base::Fail(created.error());
  if (auto st = TokenToKeyring(cfg.client_name, api_url, account, created->Token); !st) {
    return base::Fail(base::Errorf("unable to write the token to keyring: {}", st.error()));
  }
  // Read back so the result holds the parsed identity token and the text exactly as stored.
  return TokenFromKeyring(cfg.client_name, api_url, account);
}

}  // namespace

base::Result<backend::UserToken> CreateUserToken(const base::Context& ctx, const base::HttpClient& client,
                                                 std::string_view api_url, std::string_view ns_in,
                                                 std::string_view bearer, backend::UserToken record,
                                                 std::string_view region) {
  std::string ns(ns_in);
  // With no namespace given, it is taken from the bearer's claims without checking the signature;
  // an org root gets "/employees" appended.
  if (ns.empty()) {
    auto t = token::ParseUnverified(bearer);
    if (!t) return base::Fail(base::Errorf("unable to parse the token: {}", t.error()));
    ns = pellib::org::NamespaceFromClaims(t->identity);
    if (pellib::org::IsOrgRoot(ns)) ns += "/employees";
  }
  // The region argument replaces whatever region the record held, even with an empty value.
  record.Region = std::string(region);
  auto body = EncodeJSON(record);
  if (!body) return base::Fail(base::Errorf("unable to encode user token request: {}", body.error()));
  base::HttpRequest req = JSONPost(std::string(api_url) + "/usertokens", std::move(*body));
  // Bearer and namespace go into headers, so line breaks in them are refused; the URL also may not
  // hold spaces or tabs.
  if (req.url.find_first_of(" \t\r\n") != std::string::npos || bearer.find_first_of("\r\n") != std::string_view::npos ||
      ns.find_first_of("\r\n") != std::string::npos) {
    return base::Fail(base::Errorf("unable to build usertoken request: {}",
                                   base::MakeError("invalid control character in URL or header")));
  }
  req.headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
  req.headers.emplace_back("X-Namespace", ns);
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(base::Errorf("unable to send request to /usertokens: {}", resp.error()));
  if (resp->status != 200) {
    return base::Fail(base::Errorf("invalid status code for /usertokens. must be 200, got {}: {}", resp->status,
                                   base::QuoteBody(resp->body)));
  }
  // Decoded over the request record, so members the answer lacks keep the request's values.
  if (auto st = tessary::Decode(tessary::kEncodingJSON, resp->body, record); !st) {
    return base::Fail(base::Errorf("unable to decode usertoken response: {}", st.error()));
  }
  // The returned token must at least parse; its signature is not checked here.
  if (auto t = token::ParseUnverified(record.Token); !t) {
    return base::Fail(base::Errorf("unable to parse token: {}", t.error()));
  }
  return record;
}

base::Result<KeyringToken> WithMTLS(const base::Context& ctx, const Config& cfg, std::string_view api_url,
                                    std::string_view ns) {
  Log(LogLevel::kDebug, "Authenticating with MTLS", {{"url", std::string(api_url)}});
  ostrel::api::Issue issue = ostrel::api::NewIssue();
  issue.SourceType = "MTLS";
  issue.Validity = ValidityText(cfg.validity, "1h");
  issue.SourceName = cfg.source_name;
  issue.SourceNamespace = cfg.source_namespace;
  return IssueAndStore(ctx, cfg, api_url, ns, issue, "unable to encode user token request",
                       "unable to build mtls auto auth request", "Default", cfg.user);
}

base::Result<KeyringToken> WithQvt(const base::Context& ctx, const Config& cfg, std::string_view api_url,
                                   std::string_view ns) {
  Log(LogLevel::kDebug, "Authenticating with QVT token", {{"url", std::string(api_url)}});
  ostrel::api::Issue issue = ostrel::api::NewIssue();
  issue.SourceType = "HTTP";
  issue.SourceName = cfg.source_name;
  issue.SourceNamespace = cfg.source_namespace;
  issue.InputHTTP = ostrel::api::NewIssueHTTP();
  issue.InputHTTP->Username = cfg.user;
  issue.InputHTTP->Password = cfg.password;
  // The machine ID is sent both as the opaque "machine-id" entry and as the user token's
  // MachineID.
  issue.Opaque = std::map<std::string, std::string>{{"machine-id", cfg.machine_id}};
  return IssueAndStore(ctx, cfg, api_url, ns, issue, "unable to encode issue request", "unable to build issue request",
                       "Discovery", cfg.machine_id);
}

base::Result<KeyringToken> Reissue(const base::Context& ctx, std::string_view api_url, std::string_view ns,
                                   std::string_view token_text, const std::vector<Option>& opts) {
  Config cfg = NewConfig(opts);
  // The client name is part of the keychain service, so nothing can be stored without it.
  if (cfg.client_name.empty()) return base::Fail("missing clientName");
  auto t = token::ParseUnverified(token_text);
  if (!t) return base::Fail(base::Errorf("unable to parse the token to reissue: {}", t.error()));
  auto m = claims::ToMap(t->identity);
  if (!m) return base::Fail(base::Errorf("unable to map claims of the token to reissue: {}", m.error()));

  backend::UserToken ut = backend::NewUserToken();
  // First value of a claim key; "" when the key is missing or has no values.
  auto first = [&](const std::string& key) -> std::string {
    auto it = m->find(key);
    return it == m->end() || it->second.empty() ? "" : it->second.front();
  };
  std::string type = first("@usertoken:type");
  // Compares the claim lowercased with "discovery", so "Discovery" or "DISCOVERY" gives
  // "Discovery"; anything else, or no claim, gives "Default".
  ut.Type = type.size() == 9 && std::equal(type.begin(), type.end(), "discovery", [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == b;
            })
                ? "Discovery"
                : "Default";
  // A token name from the options wins over the one in the token's claims.
  ut.Name = cfg.token_name.empty() ? first("@usertoken:name") : cfg.token_name;
  ut.MachineID = cfg.machine_id;
  ut.ClientType = cfg.client_type;
  ut.Transient = cfg.transient;

  base::Duration validity = cfg.validity;
  // With no validity option, the new token gets the old one's remaining life less one minute: an
  // expiry 30 minutes away gives 29m. With no option and no expiry, validity stays 0 and the check
  // below fails.
  if (validity == base::Duration(0) && t->exp) {
    auto now = CurrentEnvironment().clock->Now();
    // Saturating: an expiry centuries away gives the longest duration, not an overflow.
    auto left = t->GetExpirationTime()->Sub(base::Time(now).Add(std::chrono::minutes(1)));
    // Truncated to whole seconds before formatting.
    validity = std::chrono::duration_cast<std::chrono::seconds>(left);
  }
  if (validity <= base::Duration(0)) return base::Fail("the token to reissue has expired or is about to");
  ut.Validity = base::FormatDuration(validity);

  base::HttpClient client = MakeClient(cfg);
  auto created = CreateUserToken(ctx, client, api_url, ns, token_text, ut, cfg.region);
  if (!created) return base::Fail(created.error());
  // Stored under cfg.user whatever type the reissued token has.
  if (auto st = TokenToKeyring(cfg.client_name, api_url, cfg.user, created->Token); !st) {
    return base::Fail(base::Errorf("unable to write the token to keyring: {}", st.error()));
  }
  return TokenFromKeyring(cfg.client_name, api_url, cfg.user);
}

}  // namespace corvane::login
