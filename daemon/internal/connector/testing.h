// Test helpers for the local proxy: a scripted platform-information source, a proxy that
// runs in a thread of its own, raw HTTP exchanges, curl and a tiny web server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/httphead.h"
#include "base/process.h"
#include "daemon/internal/connector/connector.h"
#include "daemon/internal/policy/testing_process.h"
#include "internal/logging/log.h"
#include "tests/fixtures/echo/echo.h"
#include "tests/fixtures/tunnelgw/gateway.h"

namespace corvane::daemon::connector::testing_rig {

using policy::testing::HaveProgram;

class FakeManager final : public PlatformInfoSource {
 public:
  explicit FakeManager(vantry::Info info) : info_(std::move(info)) {}
  vantry::Info Info() override {
    std::lock_guard lock(mu_);
    calls_.TrySend(++n_);
    return info_;
  }
  std::shared_ptr<base::Signal> Subscribe() override {
    std::lock_guard lock(mu_);
    subs_.push_back(std::make_shared<base::Signal>());
    return subs_.back();
  }
  void SetHosts(std::vector<std::string> hosts) {
    std::lock_guard lock(mu_);
    info_.hosts = std::move(hosts);
  }
  // Signals every subscriber, as after a refresh, and waits until the information was read.
  void RefreshAndWait() {
    int before;
    std::vector<std::shared_ptr<base::Signal>> subs;
    {
      std::lock_guard lock(mu_);
      before = n_;
      subs = subs_;
    }
    for (auto& s : subs) s->Notify();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    base::CancelOnExit guard(cancel);
    for (;;) {
      auto n = calls_.Recv(ctx);
      if (!n) {
        ADD_FAILURE() << "the refresh did not read the platform information";
        return;
      }
      if (*n > before) return;
    }
  }

 private:
  std::mutex mu_;
  vantry::Info info_;
  int n_ = 0;
  base::Chan<int> calls_{1024};
  std::vector<std::shared_ptr<base::Signal>> subs_;
};

struct Answer {
  int status = 0;
  std::string location;
  std::string body;
};

inline std::string ReadExactly(base::Conn& c, std::size_t n) {
  std::string out(n, '\0');
  c.SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (!c.ReadFull(out)) return "<read failed>";
  return out;
}

// Sends raw request bytes and reads the answer to the end of the connection.
inline Answer HttpExchange(const std::string& addr, const std::string& request) {
  Answer a;
  auto c = base::DialTcp(base::Context::Background(), addr);
  if (!c || !(*c)->Write(request)) return a;
  (*c)->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  std::string buffered;
  auto head = base::ReadResponseHead(**c, buffered);
  if (!head) return a;
  a.status = head->status;
  a.location = std::string(head->headers.Get("Location").value_or(""));
  a.body = buffered;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    a.body.append(buf, *n);
  }
  return a;
}

// curl with no proxy settings of the environment.
inline base::ProcessResult RunCurl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunProcess(base::Context::Background(), {.argv = argv, .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  return *r;
}

// A connection-tracking hub that lives to the end of the process: spliced connections finish
// their records in tasks of their own, after the test that made them has ended.
inline conntrack::Hub& NewHub() {
  static std::mutex mu;
  static auto* hubs = new std::deque<conntrack::Hub>();  // never destroyed, not even at exit
  std::lock_guard lock(mu);
  return hubs->emplace_back();
}

// The record of the next connection that closes.
inline conntrack::Record NextClosed(conntrack::Subscription& sub) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  base::CancelOnExit guard(cancel);
  for (;;) {
    auto ev = sub.C().Recv(ctx);
    if (!ev) {
      ADD_FAILURE() << "no connection closed";
      return {};
    }
    if (ev->stage == conntrack::kStageClosed) return ev->record;
  }
}

// Answers every request with "hello".
inline std::unique_ptr<fixtures::LoopbackServer> WebServer() {
  auto s = fixtures::LoopbackServer::Start([](base::Conn& c) {
    std::string buffered;
    if (!base::ReadRequestHead(c, buffered)) return;
    (void)c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  EXPECT_TRUE(s);
  return s ? std::move(*s) : nullptr;
}

inline constexpr const char* kTunnelToken = "tok";

// The test tunnel endpoint, taking kTunnelToken; `hosts` are names it resolves itself.
inline std::unique_ptr<fixtures::TunnelGateway> StartTunnelGateway(std::map<std::string, std::string> hosts = {}) {
  fixtures::TunnelGatewayOptions go;
  go.token = kTunnelToken;
  go.hosts = std::move(hosts);
  auto gw = fixtures::TunnelGateway::Start(go);
  EXPECT_TRUE(gw);
  return gw ? std::move(*gw) : nullptr;
}

// Lines the process logs, for a test that waits for one.
class LogTap {
 public:
  LogTap() : saved_(logging::Default()) {
    logging::SetDefault(logging::Logger(std::make_shared<logging::Handler>(lines_, logging::Handler::Options{.color = false})));
  }
  ~LogTap() { logging::SetDefault(saved_); }
  // Waits for a line that contains `text`.
  bool WaitFor(std::string_view text) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    base::CancelOnExit guard(cancel);
    for (;;) {
      auto line = lines_->ch.Recv(ctx);
      if (!line) return false;
      if (line->find(text) != std::string::npos) return true;
    }
  }

 private:
  // Shared with the handler: a thread that took the logger before the tap went away may still
  // write to it.
  struct Lines final : logging::Sink {
    void WriteLine(std::string_view line) override { ch.TrySend(std::string(line)); }
    base::Chan<std::string> ch{4096};
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  logging::Logger saved_;
};

// A proxy that serves in a thread of its own until Stop.
struct Rig {
  Options opts;
  std::unique_ptr<Connector> proxy;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread runner;
  std::optional<base::Status> result;

  // The tunnel to gw, with its token.
  void UseTunnel(const fixtures::TunnelGateway& gw) {
    opts.gateway_url = gw.URL();
    opts.token_func = [] { return std::string(kTunnelToken); };
    opts.tunnel_enabled = true;
  }
  bool Make() {
    auto c = Connector::New(opts);
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return false;
    }
    proxy = std::move(*c);
    return true;
  }
  void Start() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    runner = std::thread([this] { result = proxy->Start(ctx); });
  }
  // Returns once the proxy answers: Start has then set itself up, the tunnel included.
  void WaitServing() {
    auto a = HttpExchange(proxy->ListenAddr(), "GET /_pellory/proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(a.status, 200);
  }
  base::Status Stop() {
    cancel();
    runner.join();
    return *result;
  }
  ~Rig() {
    if (runner.joinable()) (void)Stop();
    proxy.reset();
  }
};

}  // namespace corvane::daemon::connector::testing_rig
