/*
 * Tests run Get and GetRaw against OneAnswerServer, a loopback server that gives every connection
 * the same canned HTTP reply and keeps each request line. They cover decoding and trailing-slash
 * handling, and the error text for a non-200 status, an oversized hostile body, a non-object JSON
 * answer, a URL without a scheme and a refused connection.
 */
#include "pellib/platform/platform.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/task.h"

namespace corvane::platform {
namespace {

// Serves one fixed answer per connection and records request lines.
class OneAnswerServer {
 public:
  // Listening on port 0 lets the system pick a free port; Base reads it back through Addr to build
  // the URL.
  explicit OneAnswerServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = std::move(base::ListenTcp("127.0.0.1:0").value());
    task_ = base::Task::Start([this] {
      for (;;) {
        // Accept fails once the destructor closes the listener, and that ends the serving task.
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        std::string req;
        char buf[2048];
        // Only the request head is read, up to the blank line, or until a read fails or hits end
        // of stream; a request body would stay unread.
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          req.append(buf, *n);
        }
        // The line is recorded before the reply is written, so once a Get has returned, its
        // request line is already in request_lines_.
        request_lines_.push_back(req.substr(0, req.find("\r\n")));
        (void)(*c)->Write(reply_);
        (*c)->Close();
      }
    });
  }
  ~OneAnswerServer() { listener_->Close(); }
  std::string Base() const { return "http://" + listener_->Addr(); }
  std::vector<std::string> request_lines_;

 private:
  std::string reply_;
  std::unique_ptr<base::Listener> listener_;
  base::Task task_;
};

std::string Reply(int status, std::string_view body) {
  // The reason phrase "X" is arbitrary. Content-Length and "Connection: close" let the client know
  // where the body ends.
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(), body);
}

TEST(PlatformTest, GetDecodesInfoAndTrimsOneSlash) {
  OneAnswerServer s(Reply(200, R"({"UI":"x","API":"https://api","other":1})"));
  base::HttpClient client;
  auto info = Get(base::Context::Background(), s.Base() + "/", client);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->UI, "x");
  EXPECT_EQ(info->API, "https://api");
  EXPECT_EQ(info->Discover, "");
  // With a base ending in "//" only one slash is trimmed, so the path sent is "//_platform".
  ASSERT_TRUE(Get(base::Context::Background(), s.Base() + "//", client).has_value());
  ASSERT_EQ(s.request_lines_.size(), 2u);
  EXPECT_EQ(s.request_lines_[0], "GET /_platform HTTP/1.1");
  EXPECT_EQ(s.request_lines_[1], "GET //_platform HTTP/1.1");
}

TEST(PlatformTest, ErrorTexts) {
  base::HttpClient client;
  {
    OneAnswerServer s(Reply(503, "down"));
    auto r = Get(base::Context::Background(), s.Base(), client);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid status code. must be 200, got 503: down");
  }
  {
    // A long, hostile body is capped and its control characters replaced.
    OneAnswerServer s(Reply(500, "\x1b[2J" + std::string(10000, 'a')));
    auto r = GetRaw(base::Context::Background(), s.Base(), client);
    ASSERT_FALSE(r.has_value());
    // The ESC byte of "\x1b[2J" shows up as '?', and the 10000-byte body is cut so the whole
    // message stays below 4200 bytes.
    EXPECT_TRUE(r.error().Message().starts_with("invalid status code. must be 200, got 500: ?[2J"));
    EXPECT_LT(r.error().Message().size(), 4200u);
  }
  {
    // "[1]" is valid JSON but not an object, so decoding fails after a successful fetch.
    OneAnswerServer s(Reply(200, "[1]"));
    auto r = Get(base::Context::Background(), s.Base(), client);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("unable to decode info: ")) << r.error().Message();
  }
  // Lacking "://", this text fails before any request is sent.
  auto bad = Get(base::Context::Background(), "not a url", client);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("unable to build request: ")) << bad.error().Message();
  // Port 1 on loopback is expected to have no listener, so the dial itself fails.
  auto refused = Get(base::Context::Background(), "http://127.0.0.1:1", client);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("unable to send request: ")) << refused.error().Message();
}

}  // namespace
}  // namespace corvane::platform
