#include "pellib/login/fakeplatform_test.h"

#include <cctype>

#include <fmt/format.h>

namespace corvane::login::testing {

FakePlatform::FakePlatform(Handler handler, bool require_client_cert)
    : handler_(std::move(handler)), ca_(base::testing::MakeTestCa()), ctx_(base::Context::Background()) {
  auto server_cert = base::testing::IssueCert(ca_, {"127.0.0.1"}, base::testing::CertUse::kServer);
  base::TlsOptions opts;
  opts.certificate = base::TlsCertificate{server_cert.cert_pem, server_cert.key_pem};
  opts.ca_pem = ca_.cert_pem;
  opts.client_auth = require_client_cert ? base::TlsClientAuth::kRequireAndVerify : base::TlsClientAuth::kVerifyIfGiven;
  auto cfg = base::TlsConfig::NewServer(opts);
  if (!cfg) abort();
  tls_ = *cfg;
  auto l = base::ListenTcp("127.0.0.1:0");
  if (!l) abort();
  listener_ = std::move(*l);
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
    auto [hs_ctx, hs_cancel] = base::WithTimeout(ctx_, std::chrono::seconds(5));
    auto conn = base::TlsServer(hs_ctx, std::move(*raw), tls_);
    hs_cancel();
    if (!conn) continue;  // a refused handshake (no client certificate) is the client's failure
    (*conn)->SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    std::string data;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      auto n = (*conn)->Read(buf);
      if (!n || *n == 0) break;
      data.append(buf, *n);
    }
    if (head_end == std::string::npos) continue;
    Request req;
    req.client_certificate = !(*conn)->PeerCertificatesDer().empty();
    std::string head = data.substr(0, head_end);
    auto line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end;
    while (pos != std::string::npos && pos < head.size()) {
      auto next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      pos = next;
    }
    std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      auto n = (*conn)->Read(buf);
      if (!n || *n == 0) break;
      req.body.append(buf, *n);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.hang) {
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
