/*
 * Exercises HttpClient against local servers: CannedServer, a loopback listener that answers each
 * connection with a fixed reply after an optional delay and keeps the last request head, and an
 * openssl s_server child process for TLS. The tests check parsing of status, headers and body, and
 * that cancellation and deadlines end a slow request early with the context's error while the
 * client's own timeout does not look like a deadline. They also cover transport and body-limit
 * failures, proxy choice fixed when the client is built, the shared TLS floor, and QuoteBody.
 */
#include "base/httpclient.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/task.h"
#include "base/testing/childprocess.h"
#include "base/testing/testca.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// Answers each connection with `reply` after `delay`, recording the request head.
class CannedServer {
 public:
  CannedServer(std::string reply, std::chrono::milliseconds delay = 0ms)
      : listener_(std::move(ListenTcp("127.0.0.1:0").value())), reply_(std::move(reply)), delay_(delay) {
    // The accept loop runs on its own task and returns once Accept fails, which closing the
    // listener in the destructor brings about.
    task_ = Task::Start([this] {
      for (;;) {
        auto c = listener_->Accept(Context::Background());
        if (!c) return;
        std::string req;
        char buf[4096];
        // Reads only up to the blank line ending the head; a request body is not waited for.
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          req.append(buf, *n);
        }
        last_request_ = req;
        // Checked after the head is read, so a connection accepted during teardown gets no answer.
        if (stop_.load()) return;
        std::this_thread::sleep_for(delay_);
        (void)(*c)->Write(reply_);
        (*c)->CloseWrite();
        while (true) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
        }
      }
    });
  }
  // stop_ is set before the listener closes so the loop returns instead of answering.
  ~CannedServer() {
    stop_ = true;
    listener_->Close();
  }
  std::string Url(std::string_view path) const { return fmt::format("http://{}{}", listener_->Addr(), path); }
  // Written before the reply is sent, so it holds the full head once the client's request has
  // returned.
  std::string last_request_;

 private:
  std::unique_ptr<Listener> listener_;
  std::string reply_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  Task task_;
};

TEST(HttpClientTest, GetReadsStatusHeadersAndBody) {
  CannedServer s("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nX-Thing: a\r\n\r\ndown");
  HttpClient client;
  auto r = client.Get(Context::Background(), s.Url("/_platform"), {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "down");
  // Asked in lower case to show Header ignores case.
  EXPECT_EQ(r->Header("x-thing"), "a");
  EXPECT_NE(s.last_request_.find("GET /_platform HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(s.last_request_.find("Authorization: Bearer t\r\n"), std::string::npos);
}

TEST(HttpClientTest, CancelAndDeadlineEndASlowRequest) {
  // The 3 s delay outlasts every limit below, so each request can end only by cancellation,
  // deadline or timeout.
  CannedServer s("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 3s);
  HttpClient client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Task canceller = Task::Start([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.Get(ctx, s.Url("/slow"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  EXPECT_EQ(r.error().Message(), fmt::format("Get \"{}\": context canceled", s.Url("/slow")));
  // Well under the 3 s delay, so the cancel was noticed while waiting, not after the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  canceller.Join();

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 100ms);
  auto d = client.Get(dctx, s.Url("/slow"));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded())) << d.error().Message();

  HttpClient limited(HttpClientOptions{.timeout = 100ms});
  auto l = limited.Get(Context::Background(), s.Url("/slow"));
  ASSERT_FALSE(l.has_value());
  // The client's own timeout is not the context's deadline and must not be reported as one.
  EXPECT_FALSE(Is(l.error(), ErrDeadlineExceeded()));
}

TEST(HttpClientTest, TransportFailureAndBodyLimit) {
  // Binding and then dropping a listener leaves a loopback port with nothing behind it, so
  // connecting is refused.
  auto l = ListenTcp("127.0.0.1:0").value();
  std::string url = fmt::format("http://{}/x", l->Addr());
  l.reset();
  HttpClient client;
  auto r = client.Get(Context::Background(), url);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(fmt::format("Get \"{}\": ", url))) << r.error().Message();

  CannedServer big("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'));
  HttpClient small(HttpClientOptions{.max_body = 10});
  auto b = small.Get(Context::Background(), big.Url("/"));
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().Message().find("body larger than 10 bytes"), std::string::npos);
}

// The environment's proxy, as Go's default client takes it: read when the client is made,
// skipped for NO_PROXY hosts and when the caller says so.
TEST(HttpClientTest, TakesTheProxyFromTheEnvironment) {
  CannedServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  // Going direct, the gateway's name leads to a closed loopback port: refused at once.
  auto closed = ListenTcp("127.0.0.1:0").value();
  std::string port = std::to_string(closed->Port());
  closed.reset();
  std::string url = "http://gateway.invalid:" + port + "/_platform";
  // The pinned name leads to the closed port, so only a request sent through the proxy can
  // succeed.
  HttpClientOptions pinned{.resolve = {"gateway.invalid:" + port + ":127.0.0.1"}};

  ::setenv("HTTP_PROXY", proxy.Url("").c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // Each client reads the environment when built, so changing the variables between constructions
  // gives three clients with different proxy choices.
  HttpClient via_env(pinned);
  ::setenv("NO_PROXY", "gateway.invalid", 1);
  HttpClient exempt(pinned);
  ::unsetenv("NO_PROXY");
  HttpClientOptions no_env = pinned;
  no_env.proxy_from_environment = false;
  HttpClient direct(no_env);
  ::unsetenv("HTTP_PROXY");

  auto r = via_env.Get(Context::Background(), url);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "proxied");
  // A proxied request carries the full URL in its request line.
  EXPECT_NE(proxy.last_request_.find("GET " + url + " HTTP/1.1\r\n"), std::string::npos) << proxy.last_request_;
  EXPECT_FALSE(exempt.Get(Context::Background(), url).has_value());
  EXPECT_FALSE(direct.Get(Context::Background(), url).has_value());
}

// openssl s_server speaking TLS 1.2 only: a client that insists on 1.3 is refused until its
// owner lowers the shared minimum, which the same client then uses for its next request.
TEST(HttpClientTest, SharedMinimumTlsVersionAppliesToLaterRequests) {
  auto ca = testing::MakeTestCa();
  auto leaf = testing::IssueCert(ca, {"127.0.0.1"}, testing::CertUse::kServer);
  const std::string dir = ::testing::TempDir() + "httpclient-tls-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/crt.pem") << leaf.cert_pem; }
  { std::ofstream(dir + "/key.pem") << leaf.key_pem; }
  auto server = testing::ChildProcess::Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", dir + "/crt.pem",
                                              "-key", dir + "/key.pem", "-tls1_2", "-www"});
  std::string line = server->WaitForLine("ACCEPT");
  ASSERT_FALSE(line.empty()) << server->Output();
  const std::string url = "https://" + line.substr(line.find(' ') + 1) + "/";

  // The shared floor starts at TLS 1.3, above the server's TLS 1.2, so the first request fails;
  // storing 0x0303 later lowers it for the same client.
  auto min = std::make_shared<std::atomic<uint16_t>>(uint16_t{0x0304});
  HttpClientOptions opts;
  opts.ca_pem = ca.cert_pem;
  opts.system_roots = false;
  opts.shared_min_tls_version = min;
  HttpClient client(opts);
  EXPECT_FALSE(client.Get(Context::Background(), url).has_value()) << "TLS 1.2 is below the minimum";
  min->store(0x0303);
  auto r = client.Get(Context::Background(), url);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  std::filesystem::remove_all(dir);
}

TEST(HttpClientTest, QuoteBodyCapsAndCleans) {
  EXPECT_EQ(QuoteBody("down"), "down");
  // CR, LF and ESC each become '?'; the tab and printable bytes stay.
  EXPECT_EQ(QuoteBody("a\r\nb\x1b[31m\tc"), "a??b?[31m\tc");
  EXPECT_EQ(QuoteBody(std::string(10, 'x'), 4), "xxxx...");
}

}  // namespace
}  // namespace corvane::base
