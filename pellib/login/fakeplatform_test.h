// A small platform API for tests: HTTPS on loopback, optionally asking for a client
// certificate, answering each request through a handler.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/task.h"
#include "base/testing/testca.h"
#include "base/tls.h"

namespace corvane::login::testing {

struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool client_certificate = false;
};

struct Reply {
  int status = 200;
  std::string body;
  bool hang = false;  // never answer (until the server stops)
};

class FakePlatform {
 public:
  using Handler = std::function<Reply(const Request&)>;
  FakePlatform(Handler handler, bool require_client_cert);
  ~FakePlatform();

  std::string URL() const { return url_; }
  const std::string& CAPem() const { return ca_.cert_pem; }
  // A client certificate the server accepts.
  base::testing::TestCert ClientCert(const std::string& cn = "laptop-42") const;
  std::vector<Request> Requests();
  std::vector<std::string> Paths();

 private:
  void Serve();

  Handler handler_;
  base::testing::TestCa ca_;
  std::unique_ptr<base::Listener> listener_;
  std::shared_ptr<const base::TlsConfig> tls_;
  std::string url_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::atomic<bool> stopping_{false};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task task_;
};

}  // namespace corvane::login::testing
