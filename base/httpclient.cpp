/*
 * Sends one HTTP request per Do call through libcurl's multi interface, so the wait loop can also
 * watch the caller's context. Each call builds fresh easy and multi handles and header lists, and
 * points the body and header callbacks at a stack Transfer that builds the response and notes an
 * oversized body. It then applies the client's trust, client-certificate, proxy, TLS-floor and
 * time-limit settings. curl's outcome becomes either the response or an error prefixed with the
 * method and URL. Between requests a client keeps only its options and the proxy settings read at
 * construction.
 */
#include "base/httpclient.h"

#include "base/net.h"

#include <strings.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace corvane::base {

namespace {

// curl_global_init must run before any handle is made; call_once runs it a single time per
// process, whichever client is built first.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lower-cases every character after the first, so "GET" becomes "Get"; the first character is kept
// as given.
std::string MethodWord(std::string_view m) {
  // Requests are named in errors the way people write them: Get, Post, Put ...
  std::string out(m);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// Puts the chain of client_cert_pem and the key object into the connection's context, once
// libcurl has set up everything else.
CURLcode UseClientKey(CURL*, void* ssl_ctx, void* data) {
  // data is the options_ field Do registers; it stays valid because the transfer finishes inside
  // Do.
  const auto* o = static_cast<const HttpClientOptions*>(data);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  BIO* bio = BIO_new_mem_buf(o->client_cert_pem.data(), static_cast<int>(o->client_cert_pem.size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  bool first = true, ok = true;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The leaf is copied in; the context takes over each further certificate.
    if (first) {
      ok = SSL_CTX_use_certificate(ctx, x) == 1;
      X509_free(x);
    } else if (SSL_CTX_add0_chain_cert(ctx, x) != 1) {
      ok = false;
      X509_free(x);
    }
    first = false;
  }
  BIO_free(bio);
  // The loop ends on a failed read, which leaves an entry on OpenSSL's error queue for this
  // thread; clearing it keeps a later, unrelated OpenSSL call from picking it up.
  ERR_clear_error();
  // first still true means the PEM held no certificate; that case, a rejected certificate, or a
  // key that does not match the leaf all end set-up as a certificate problem.
  if (first || !ok || SSL_CTX_use_PrivateKey(ctx, o->client_key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

// Maps a wire version to curl's floor: 0x0303 gives TLS 1.2, anything above it gives TLS 1.3, and
// a non-zero value below 0x0301 falls back to curl's default.
long SslVersion(uint16_t v) {
  switch (v) {
    case 0x0301: return CURL_SSLVERSION_TLSv1_0;
    case 0x0302: return CURL_SSLVERSION_TLSv1_1;
    case 0x0303: return CURL_SSLVERSION_TLSv1_2;
    default: return v > 0x0303 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_DEFAULT;
  }
}

// Per-request state shared by OnBody, OnHeader and Do through curl's user-data pointers.
struct Transfer {
  HttpResponse resp;
  std::size_t max_body;
  bool too_large = false;
  std::string status_line_seen;
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  // Returning fewer bytes than offered makes curl abort with a write error; too_large lets Do
  // report a size error instead. Example: with max_body 10, a 100-byte body fails on its first
  // chunk.
  if (t->resp.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(p, len);
  return len;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or 100-continue): headers start again.
    t->resp.headers.clear();
    return size * n;
  }
  // Lines without a colon, such as the blank line ending the headers, are skipped; names keep
  // their case and values lose only leading blanks.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// CURL_BLOB_NOCOPY makes curl point at data rather than copy it, so the CurlBlob must outlive the
// transfer; Do keeps them on its stack.
struct CurlBlob {
  std::string data;
  curl_blob blob() {
    return curl_blob{data.data(), data.size(), CURL_BLOB_NOCOPY};
  }
};

// Gives every connection curl opens the process's socket mark.
int MarkSocket(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) ApplyDialMark(fd);
  return CURL_SOCKOPT_OK;
}

}  // namespace

// Scans in arrival order with a per-byte case-folded compare; lengths must match, so the first
// exact match wins.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      return v;
    }
  }
  return "";
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  // Read once here, so later changes to the proxy variables leave this client unaffected; an
  // explicit proxy skips the read.
  if (options_.proxy.empty() && options_.proxy_from_environment) proxy_env_ = ProxyEnvFromEnvironment();
}

Result<HttpResponse> HttpClient::Get(const Context& ctx, std::string url, HttpHeaders headers) const {
  return Do(ctx, HttpRequest{"GET", std::move(url), std::move(headers), {}});
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  const std::string what = fmt::format("{} \"{}\"", MethodWord(req.method), req.url);
  if (ctx.Done()) return Fail(Errorf("{}: {}", what, *ctx.Err()));

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return Fail(Errorf("{}: unable to create transfer", what));
  }
  Transfer t;
  t.max_body = options_.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  // curl adds "Expect: 100-continue" to large bodies; servers here do not expect it.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& r : options_.resolve) resolve = curl_slist_append(resolve, r.c_str());

  // These locals own copies of the PEM strings until Do returns, since the blobs below only point
  // at them.
  CurlBlob ca{options_.ca_pem}, cert{options_.client_cert_pem}, key{options_.client_key_pem};
  curl_blob ca_blob = ca.blob(), cert_blob = cert.blob(), key_blob = key.blob();

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the method word; NOBODY also stops curl waiting for a body a HEAD
  // answer never carries.
  if (req.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  // POST, PUT and PATCH always set the body and its length, even when empty, so curl sends exactly
  // that body.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  if (options_.follow_redirects && options_.redirect_keeps_credentials) {
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 1L);
    if (req.url.size() >= 6 && ::strncasecmp(req.url.c_str(), "https:", 6) == 0) {
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
  }
  // Never "unset": curl would then apply its own reading of the environment.
  std::string proxy = options_.proxy.empty() ? ProxyForURL(req.url, proxy_env_) : options_.proxy;
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // The agent's own connections carry its socket mark, so traffic steering leaves them alone.
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, MarkSocket);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (!options_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (!options_.ca_pem.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca_blob);
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  // No system roots and no extra CAs: an empty CA file and no CA path. Extra CAs without system
  // roots: only the CA path is cleared. Otherwise curl's default paths stay.
  if (!options_.system_roots && options_.ca_pem.empty() && options_.ca_file.empty()) {
    // Nothing to trust: every TLS peer fails verification.
    curl_easy_setopt(easy, CURLOPT_CAINFO, "/dev/null");
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (!options_.system_roots) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (options_.client_key) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, UseClientKey);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<HttpClientOptions*>(&options_));
  } else if (!options_.client_cert_pem.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // Read per request, so a store to the shared atomic takes effect at the next Do of every client
  // holding it.
  uint16_t min_tls = options_.shared_min_tls_version ? options_.shared_min_tls_version->load() : options_.min_tls_version;
  if (min_tls != 0) curl_easy_setopt(easy, CURLOPT_SSLVERSION, SslVersion(min_tls));
  // The tighter of the request limit and the context's deadline.
  long limit_ms = static_cast<long>(options_.timeout.count());
  bool limit_is_deadline = false;
  if (auto d = ctx.Deadline()) {
    // Rounded up, so curl does not give up just before the context would.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - std::chrono::system_clock::now()).count();
    left = std::max<long>(1, static_cast<long>(left));
    // A zero timeout means none, so any deadline wins; a tie goes to the deadline too. Example:
    // timeout 100 ms and 40 ms left give a 40 ms limit that is reported as the deadline.
    if (limit_ms == 0 || left <= limit_ms) {
      limit_ms = left;
      limit_is_deadline = true;
    }
  }
  if (limit_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit_ms);

  curl_multi_add_handle(multi, easy);
  int running = 1;
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  // perform does whatever is ready; poll then waits for socket activity or the context's
  // descriptor, up to 1 s with a descriptor and 50 ms without one.
  while (running) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (!running) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    // Without a descriptor for the context (none left) its end is noticed by looking often.
    const int ctx_fd = ctx.Fd();
    curl_waitfd extra{ctx_fd, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi, ctx_fd >= 0 ? &extra : nullptr, ctx_fd >= 0 ? 1 : 0, ctx_fd >= 0 ? 1000 : 50, nullptr);
  }
  // A cancelled transfer never finished, so its messages are not read and only the context's error
  // is reported.
  if (!cancelled) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    }
  }
  long status = 0;
  // Read before cleanup frees the handle; it stays 0 when no response arrived.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);

  if (cancelled) return Fail(Errorf("{}: {}", what, *ctx.Err()));
  if (result != CURLE_OK) {
    if (t.too_large) return Fail(Errorf("{}: body larger than {} bytes", what, options_.max_body));
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // Report a deadline as the context's own error so callers can recognise it.
      if (limit_is_deadline) {
        return Fail(Errorf("{}: {}", what, ErrDeadlineExceeded()));
      }
      return Fail(Errorf("{}: {} ({})", what, "request timed out", errbuf[0] ? errbuf : curl_easy_strerror(result)));
    }
    return Fail(Errorf("{}: {}", what, errbuf[0] ? errbuf : curl_easy_strerror(result)));
  }
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

// Example: limit 4 on ten 'x' keeps "xxxx" and appends "..."; a body of exactly limit bytes gets
// no dots.
std::string QuoteBody(std::string_view body, std::size_t limit) {
  std::string out;
  std::string_view part = body.substr(0, std::min(limit, body.size()));
  out.reserve(part.size() + 3);
  for (char c : part) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes 0x00–0x1f other than tab, and 0x7f, become '?'; bytes from 0x80 up pass through
    // unchanged.
    out.push_back((u < 0x20 && c != '\t') || u == 0x7f ? '?' : c);
  }
  if (body.size() > limit) out += "...";
  return out;
}

}  // namespace corvane::base
