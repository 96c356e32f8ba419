/*
 * Checks the head parser, formatter and body reader against concrete wire text. The tests check
 * that field order and case survive parsing, that malformed or oversized heads fail with the right
 * sentinel error, and that formatting round-trips and refuses injected line ends. They also check
 * that reads from a connection consume exactly the head or body and leave what follows in
 * `buffered`. Connection tests use a socket pair with a writer task, or an in-memory connection
 * fed a byte at a time, to exercise the resumed end search and the read limits.
 */
#include "base/httphead.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/task.h"
#include "base/testing/memconn.h"

namespace corvane::base {
namespace {

// Values are trimmed of outer spaces and tabs ("   padded value \t" gives "padded value"), an
// empty value is kept as "", and the two Set-Thing fields stay separate, giving six fields.
TEST(HttpHeadTest, ParsesRequestKeepingOrderAndCase) {
  std::string data =
      "POST /v1/chat?x=1 HTTP/1.1\r\n"
      "Host: api.example.test\r\n"
      "X-Custom:   padded value \t\r\n"
      "content-length: 5\r\n"
      "Set-Thing: a\r\n"
      "SET-THING: b\r\n"
      "Empty:\r\n"
      "\r\n"
      "hello";
  std::size_t used = 0;
  auto h = ParseRequestHead(data, used);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // used stops right after the empty line, so the body bytes are left untouched.
  EXPECT_EQ(data.substr(used), "hello");
  EXPECT_EQ(h->method, "POST");
  EXPECT_EQ(h->target, "/v1/chat?x=1");
  EXPECT_EQ(h->major, 1);
  EXPECT_EQ(h->minor, 1);
  EXPECT_EQ(h->headers.Get("HOST"), "api.example.test");
  EXPECT_EQ(h->headers.Get("x-custom"), "padded value");
  EXPECT_EQ(h->headers.Get("Content-Length"), "5");
  EXPECT_EQ(h->headers.Get("empty"), "");
  EXPECT_FALSE(h->headers.Get("missing").has_value());
  EXPECT_EQ(h->headers.Values("set-thing"), (std::vector<std::string_view>{"a", "b"}));
  ASSERT_EQ(h->headers.Size(), 6u);
  EXPECT_EQ(h->headers.Fields()[2].name, "content-length") << "original case kept";

  // Bare LF line ends, leading empty lines, CONNECT authority form, HTTP/1.0.
  std::string connect = "\r\nCONNECT host.test:443 HTTP/1.0\nHost: host.test:443\n\n";
  auto c = ParseRequestHead(connect + "rest", used);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->method, "CONNECT");
  EXPECT_EQ(c->target, "host.test:443");
  EXPECT_EQ(c->minor, 0);
  // used counts the leading "\r\n" as well as the head, so the caller resumes at "rest".
  EXPECT_EQ(used, connect.size());
}

TEST(HttpHeadTest, ParsesResponses) {
  struct Case {
    std::string text;
    int status;
    std::string reason;
  };
  // "HTTP/1.0 204" has no space after the code and "500 " has only a trailing one; both give an
  // empty reason.
  for (const auto& tc : std::vector<Case>{{"HTTP/1.1 200 OK\r\n\r\n", 200, "OK"},
                                          {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407,
                                           "Proxy Authentication Required"},
                                          {"HTTP/1.0 204\r\n\r\n", 204, ""},
                                          {"HTTP/1.1 500 \r\n\r\n", 500, ""}}) {
    std::size_t used = 0;
    auto h = ParseResponseHead(tc.text, used);
    ASSERT_TRUE(h.has_value()) << tc.text << ": " << h.error().Message();
    EXPECT_EQ(h->status, tc.status);
    EXPECT_EQ(h->reason, tc.reason);
    EXPECT_EQ(used, tc.text.size());
  }
}

TEST(HttpHeadTest, RefusesMalformedHeads) {
  struct Case {
    std::string text;
    bool request;
    const Error* sentinel;
  };
  const Error* bad = &ErrMalformedHead();
  const Error* big = &ErrHeadTooLarge();
  const Error* more = &ErrIncompleteHead();
  // Each case names the sentinel its error must match. "20 OK" fails because the third code byte
  // is a space, and "2000" because the byte after three digits is not a space. "\r\n\r\n" is an
  // empty response head. A 9000-byte start line with no LF is refused early as too large, and
  // 70000 bytes with no end exceed max_head.
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", true, bad},         // space before the colon
      {"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", true, bad},  // obsolete folding
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", true, bad},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), true, bad},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", true, bad},
      {"GET / HTTP/1.1\r\nBad[Name]: x\r\n\r\n", true, bad},
      {"GET  / HTTP/1.1\r\n\r\n", true, bad},
      {"GET / HTTP/1.1 extra\r\n\r\n", true, bad},
      {"GET / HTTP/11\r\n\r\n", true, bad},
      {"GET / FTP/1.1\r\n\r\n", true, bad},
      {"G(T / HTTP/1.1\r\n\r\n", true, bad},
      {"GET /\x7f HTTP/1.1\r\n\r\n", true, bad},
      {"GET / HTTP/1.1\r\nHost: x\r\n", true, more},
      {"GET / HTTP/1.1", true, more},
      {"", true, more},
      {"HTTP/1.1 20 OK\r\n\r\n", false, bad},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, bad},
      {"HTTP/1.1 099 x\r\n\r\n", false, bad},
      {"HTTP/1.1  200 OK\r\n\r\n", false, bad},
      {"HTTP/1.1 200 OK\x01\r\n\r\n", false, bad},
      {"HTTPS/1.1 200 OK\r\n\r\n", false, bad},
      {"\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\nA: " + std::string(9000, 'a') + "\r\n\r\n", true, big},
      {"GET /" + std::string(9000, 'a'), true, big},  // too long before it even ends
      {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'x'), false, big},
  };
  // 101 fields is one more than the default max_fields of 100.
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  cases.push_back({many + "\r\n", true, big});
  // 90 lines of about 808 bytes put the end near 72700 bytes, past the default 64 KiB max_head,
  // although each line is under max_line.
  std::string huge = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 90; ++i) huge += "X-" + std::to_string(i) + ": " + std::string(800, 'v') + "\r\n";
  cases.push_back({huge + "\r\n", true, big});

  for (const auto& tc : cases) {
    std::size_t used = 0;
    std::optional<Error> err;
    if (tc.request) {
      if (auto r = ParseRequestHead(tc.text, used); !r) err = r.error();
    } else {
      if (auto r = ParseResponseHead(tc.text, used); !r) err = r.error();
    }
    ASSERT_TRUE(err.has_value()) << tc.text.substr(0, 60);
    EXPECT_TRUE(Is(*err, *tc.sentinel)) << tc.text.substr(0, 60) << " -> " << err->Message();
  }
  // Within custom limits the same head passes.
  std::size_t used = 0;
  // The same 101 fields pass once max_fields is 200.
  EXPECT_TRUE(ParseRequestHead(many + "\r\n", used, {.max_line = 8192, .max_head = 65536, .max_fields = 200}));
}

TEST(HttpHeadTest, HeadersEditing) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("X-Two", "1");
  h.Add("accept", "b");
  // Both accept fields collapse into the first, which keeps its "Accept" spelling, leaving two
  // fields.
  h.Set("ACCEPT", "c");
  ASSERT_EQ(h.Size(), 2u);
  EXPECT_EQ(h.Fields()[0], (HeaderField{"Accept", "c"})) << "replaces where the first stood";
  // A name that is not present is appended, making three fields; Del below brings the count back
  // to two.
  h.Set("New", "n");
  EXPECT_EQ(h.Fields().back().name, "New");
  h.Del("x-two");
  EXPECT_FALSE(h.Has("X-Two"));
  EXPECT_EQ(h.Size(), 2u);
}

TEST(HttpHeadTest, FormatRoundTripsAndRefusesInjection) {
  RequestHead req{.method = "GET", .target = "/a?b", .major = 1, .minor = 1, .headers = {}};
  req.headers.Add("Host", "h.test");
  req.headers.Add("x-lower", "v  w");
  auto text = FormatRequestHead(req);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "GET /a?b HTTP/1.1\r\nHost: h.test\r\nx-lower: v  w\r\n\r\n");
  std::size_t used = 0;
  // The parsed head equals the original, including the interior double space and the lower-case
  // name.
  EXPECT_EQ(ParseRequestHead(*text, used).value(), req);

  ResponseHead resp{.major = 1, .minor = 1, .status = 404, .reason = std::string(StatusText(404)), .headers = {}};
  resp.headers.Add("Content-Length", "0");
  auto rt = FormatResponseHead(resp);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(*rt, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(ParseResponseHead(*rt, used).value(), resp);

  RequestHead evil = req;
  // A CR or LF in a value fails the value check, so no second field line can be written.
  evil.headers.Add("X", "a\r\nInjected: yes");
  EXPECT_FALSE(FormatRequestHead(evil).has_value());
  evil = req;
  evil.headers.Add("Bad Name", "x");
  EXPECT_FALSE(FormatRequestHead(evil).has_value());
  evil = req;
  // A space in the target, or a whole request line passed as the method, would split the start
  // line differently, so both are refused.
  evil.target = "/a b";
  EXPECT_FALSE(FormatRequestHead(evil).has_value());
  evil = req;
  evil.method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(FormatRequestHead(evil).has_value());
  ResponseHead evil_resp = resp;
  evil_resp.reason = "OK\r\nX: y";
  EXPECT_FALSE(FormatResponseHead(evil_resp).has_value());
}

TEST(HttpHeadTest, ReadsFromConnWithoutLosingBytes) {
  // The writer sends 7-byte pieces, so the heads, the body and the second message fall across
  // reads.
  auto [a, b] = SocketPair().value();
  // Written in small pieces, with the body and a second message right behind the head.
  std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
      "HTTP/1.1 204 No Content\r\n\r\ntail";
  Task writer = Task::Start([&, a = a.get()] {
    for (std::size_t i = 0; i < wire.size(); i += 7) {
      ASSERT_TRUE(a->Write(std::string_view(wire).substr(i, 7)).has_value());
    }
    a->CloseWrite().value();
  });
  std::string buffered;
  auto first = ReadResponseHead(*b, buffered);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->status, 200);
  // ReadResponseHead may already have taken some body bytes, so the test reads on until all three
  // are buffered.
  while (buffered.size() < 3) {
    char c[64];
    auto n = b->Read(c);
    ASSERT_TRUE(n.has_value() && *n > 0);
    buffered.append(c, *n);
  }
  ASSERT_EQ(buffered.substr(0, 3), "abc");
  buffered.erase(0, 3);
  // The second head is parsed from what is left in buffered plus any further reads.
  auto second = ReadResponseHead(*b, buffered);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->status, 204);
  writer.Join();
  std::string rest = buffered;
  char c[64];
  for (;;) {
    auto n = b->Read(c);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    rest.append(c, *n);
  }
  // Everything past the second head, whether already buffered or still on the socket, adds up to
  // exactly "tail".
  EXPECT_EQ(rest, "tail");
  // The stream has ended: a clean EOF, not a malformed head.
  buffered.clear();
  // With the writer closed and nothing buffered, the read reports a clean ErrEof instead of an
  // incomplete head.
  auto eof = ReadResponseHead(*b, buffered);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(Is(eof.error(), ErrEof()));
}

// A head read a byte at a time is found where it ends, whatever the line ends and however
// they fall across reads, and reads stop right there: the search resumes where the last one
// stopped instead of starting over for every byte.
TEST(HttpHeadTest, HeadReadAByteAtATime) {
  struct Case {
    std::string input;
    std::string host;  // empty: refused
    std::string rest;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", "a", ""},
      {"GET / HTTP/1.1\nHost: b\n\nbody", "b", ""},
      {"GET / HTTP/1.1\nHost: c\n\r\nbody", "c", ""},
      {"\r\n\nGET / HTTP/1.1\r\nHost: d\r\nX: \r\n\r\nbody", "d", ""},
      {"GET / HTTP/1.1\r\nHost: e\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n", "e", ""},
      {"GET / HTTP/1.1\r\nHost: f\r\n\rX: y\r\n\r\n", "", ""},  // a bare CR is no line end
  };
  // The cases cover CRLF, bare LF, a LF followed by "\r\n" as the end, leading empty lines, a
  // 20000-byte line allowed by max_line of 32 KiB, and a bare CR that makes the head malformed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    testing::MemConn conn(c.input, 1);
    std::string buffered;
    auto h = ReadRequestHead(conn, buffered, {.max_line = 32 * 1024, .max_head = 64 * 1024});
    if (c.host.empty()) {
      EXPECT_FALSE(h.has_value());
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_EQ(h->headers.Get("Host"), c.host);
    // Reading a byte at a time, ReadHead stops at the head's last byte, so "body" is never read
    // and buffered ends up empty.
    EXPECT_EQ(buffered, c.rest) << "read past the end of the head";
  }
  // A long head takes a single search per byte, not one over everything before it.
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() < 60000) many += "a:\n";
  many += "\r\n";
  testing::MemConn conn(many, 1);
  std::string buffered;
  auto h = ReadRequestHead(conn, buffered, {.max_line = 8192, .max_head = 64 * 1024, .max_fields = 30000});
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // Each "a:\n" adds 3 bytes: 16 + 3 × 19995 = 60001 is the first size not below 60000, hence
  // 19995 fields, and the final "\r\n" makes "\n\r\n" the end.
  EXPECT_EQ(h->headers.Size(), 19995u);
}

TEST(HttpHeadTest, ReadErrors) {
  {
    auto [a, b] = SocketPair().value();
    // The head stops before its empty line and the peer closes, so the error covers both the
    // incomplete head and the unexpected EOF, and Is matches the latter.
    ASSERT_TRUE(a->Write("GET / HTTP/1.1\r\nHost: x\r\n").has_value());
    a->Close();
    std::string buffered;
    auto r = ReadRequestHead(*b, buffered);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrUnexpectedEof())) << r.error().Message();
  }
  {
    // A peer that sends an endless head is cut off at the limit, not read forever.
    auto [a, b] = SocketPair().value();
    Task writer = Task::Start([a = a.get()] {
      std::string chunk = "X-Fill: " + std::string(1000, 'f') + "\r\n";
      (void)a->Write("GET / HTTP/1.1\r\n");
      for (int i = 0; i < 200; ++i) {
        if (!a->Write(chunk)) break;
      }
    });
    std::string buffered;
    // With max_head 16384, the parse fails once 16385 bytes are buffered without an end; the bound
    // checked below allows for one more 4096-byte read.
    auto r = ReadRequestHead(*b, buffered, {.max_line = 8192, .max_head = 16384, .max_fields = 1000});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrHeadTooLarge())) << r.error().Message();
    EXPECT_LE(buffered.size(), 16385u + 4096u);
    b->Close();
    a->Close();
  }
  {
    // Bytes the caller already took (for example while sniffing) are used first.
    auto [a, b] = SocketPair().value();
    ASSERT_TRUE(a->Write("t: x\r\n\r\nbody").has_value());
    // Half a header name is already buffered; the read completes it from the socket and leaves
    // "body" behind.
    std::string buffered = "GET / HTTP/1.1\r\nHos";
    auto r = ReadRequestHead(*b, buffered);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->headers.Get("host"), "x");
    EXPECT_EQ(buffered, "body");
  }
}

}  // namespace
}  // namespace corvane::base

namespace corvane::base {
namespace {

// Response bodies framed as RFC 9112 says, read from a connection that stays open after a
// framed body (so reading on until the close would stall) and carries the next message.
TEST(HttpBodyTest, FramingOfResponses) {
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    std::string wire;  // head and body; "NEXT" follows
    std::string method;
    std::optional<std::string> body;  // nullopt: an error
    bool until_close = false;         // the body ends with the connection
    std::size_t limit = kLimit;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Auth\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "CONNECT", "hello"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, CHUNKED\r\n\r\n3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "GET", "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n2\r\nab\r\n0\r\n\r\n", "GET", "ab"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nraw", "GET", "rawNEXT", true},
      {"HTTP/1.1 200 OK\r\n\r\nraw", "GET", "rawNEXT", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", "GET", "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "GET", "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", "GET", "0123", false, 4},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", "GET", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", "GET", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", "GET", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "GET", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", "GET", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", "GET", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nhello", "GET", std::nullopt},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "GET", ""},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", ""},
      {"HTTP/1.1 100 Continue\r\n\r\n", "POST", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HEAD", ""},
      {"HTTP/1.1 200 Connection established\r\n\r\n", "CONNECT", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "GET", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff0\r\n", "GET", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX0\r\n\r\n", "GET", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", "GET", std::nullopt},
  };
  // A 407 answer to CONNECT still has a body, since only 2xx answers are exempt. Content-Length 99
  // is ignored next to chunked. "chunked, gzip" and a head with no length run until the close and
  // so take "NEXT" too. Limit 4 keeps "0123" of ten bytes. 204, 304, 100, HEAD and a 2xx answer to
  // CONNECT read nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto [a, b] = SocketPair().value();
    // "NEXT" follows each case's wire text; only until-close cases close the writer, so that their
    // read can end.
    ASSERT_TRUE(a->Write(c.wire + "NEXT").has_value());
    if (c.until_close) a->Close();
    // A deadline bounds how long any read on b may block.
    b->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    std::string buffered;
    auto head = ReadResponseHead(*b, buffered);
    ASSERT_TRUE(head.has_value()) << head.error().Message();
    auto body = ReadResponseBody(*b, buffered, *head, c.limit, c.method);
    if (!c.body) {
      ASSERT_FALSE(body.has_value());
      // Every refused case must fail as bad framing, not with a read or EOF error.
      EXPECT_TRUE(Is(body.error(), ErrBadFraming())) << body.error().Message();
      continue;
    }
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(*body, *c.body);
    if (c.until_close) continue;
    // The next message is left for the caller, whole.
    while (buffered.size() < 4) {
      // ReadResponseBody may leave only part of "NEXT" buffered, so the test reads on until all
      // four bytes are there.
      char more[16];
      auto n = b->Read(more);
      ASSERT_TRUE(n.has_value() && *n > 0);
      buffered.append(more, *n);
    }
    // Exactly "NEXT" shows that the body reader consumed the whole body and nothing beyond it.
    EXPECT_EQ(buffered, "NEXT");
  }
}

}  // namespace
}  // namespace corvane::base
