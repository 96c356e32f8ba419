/*
 * Runs an HTTPS server on a free loopback port with a certificate from a per-instance test CA,
 * handling one connection at a time. The constructor builds the TLS config and listener, then
 * starts Serve on a task. Serve reads each request head and its Content-Length body, records the
 * request under mu_, takes the handler's reply and closes the connection. The destructor sets
 * stopping_, cancels ctx_ to wake Accept or a hanging reply, closes the listener and joins the
 * task.
 */
#include "pellib/login/fakeplatform_test.h"

#include <cctype>

#include <fmt/format.h>

#include "base/httphead.h"

namespace corvane::login::testing {

FakePlatform::FakePlatform(Handler handler, bool require_client_cert)
    : handler_(std::move(handler)), ca_(base::testing::MakeTestCa()), ctx_(base::Context::Background()) {
  auto server_cert = base::testing::IssueCert(ca_, {"127.0.0.1"}, base::testing::CertUse::kServer);
  base::TlsOptions opts;
  opts.certificate = base::TlsCertificate{server_cert.cert_pem, server_cert.key_pem};
  opts.ca_pem = ca_.cert_pem;
  // Without a required certificate, one that is given is still checked against the CA.
  opts.client_auth = require_client_cert ? base::TlsClientAuth::kRequireAndVerify : base::TlsClientAuth::kVerifyIfGiven;
  auto cfg = base::TlsConfig::NewServer(opts);
  if (!cfg) abort();
  tls_ = *cfg;
  auto l = base::ListenTcp("127.0.0.1:0");
  if (!l) abort();
  listener_ = std::move(*l);
  // Port 0 asks for a free port, and the URL uses the one actually bound.
  url_ = fmt::format("https://127.0.0.1:{}", listener_->Port());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  task_ = base::Task::Start([this] { Serve(); });
}

FakePlatform::~FakePlatform() {
  stopping_ = true;
  cancel_();
  listener_->Close();
  task_.Join();
}

base::testing::TestCert FakePlatform::ClientCert(const std::string& cn) const {
  base::testing::IssueOptions o;
  o.common_name = cn;
  return base::testing::IssueCert(ca_, {cn}, base::testing::CertUse::kClient, o);
}

std::vector<Request> FakePlatform::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakePlatform::Paths() {
  std::vector<std::string> out;
  for (const auto& r : Requests()) out.push_back(r.method + " " + r.path);
  return out;
}

void FakePlatform::Serve() {
  while (!stopping_) {
    auto raw = listener_->Accept(ctx_);
    if (!raw) return;
    // Only the handshake is capped at 5 s, so a silent client cannot block the loop.
    auto [hs_ctx, hs_cancel] = base::WithTimeout(ctx_, std::chrono::seconds(5));
    auto conn = base::TlsServer(hs_ctx, std::move(*raw), tls_);
    hs_cancel();
    if (!conn) continue;  // a refused handshake (no client certificate) is the client's failure
    (*conn)->SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    std::string buffered;
    auto head = base::ReadRequestHead(**conn, buffered);
    if (!head) continue;
    Request req;
    req.client_certificate = !(*conn)->PeerCertificatesDer().empty();
    req.method = head->method;
    req.path = head->target;
    for (const auto& f : head->headers.Fields()) {
      std::string name = f.name;
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      req.headers[name] = f.value;
    }
    std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // Bytes read beyond the head already begin the body.
    req.body = std::move(buffered);
    char buf[8192];
    while (req.body.size() < length) {
      auto n = (*conn)->Read(buf);
      // End of stream or a read error leaves the body short.
      if (!n || *n == 0) break;
      req.body.append(buf, *n);
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so even a hung request shows in Requests.
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.hang) {
      // Waits until the destructor cancels ctx_, then ends Serve; no later connection is served.
      ctx_.Wait();
      return;
    }
    (void)(*conn)->Write(fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                     "Connection: close\r\n\r\n{}",
                                     reply.status, reply.body.size(), reply.body));
    (void)(*conn)->CloseWrite();
  }
}

}  // namespace corvane::login::testing
