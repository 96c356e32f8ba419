/*
 * Checks each sniffer against hand-built inputs and against bytes captured from real openssl and
 * curl clients. Hello, Ext and SniExt build a ClientHello record byte by byte, so any length field
 * can be set or broken on purpose. Capture runs a client against a loopback listener and returns
 * its first bytes. The SniffComplete test also checks that a buffer called complete gives the same
 * SniffHost outcome once more bytes are appended. The real-peer tests skip when the program is not
 * installed.
 */
#include "daemon/internal/policy/sniff.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "base/net.h"
#include "daemon/internal/policy/testing_process.h"

namespace corvane::daemon::policy {
namespace {

using namespace std::chrono_literals;

TEST(SniffTest, LooksLikeHttp) {
  for (const char* yes : {"GET / HTTP/1.1\r\n", "POST ", "PUT /", "DELETE /x", "HEAD /", "OPTIONS *", "PATCH /a"}) {
    EXPECT_TRUE(LooksLikeHttp(yes)) << yes;
  }
  // The rejects cover lower case, CONNECT, a method without its blank, a longer word, empty input
  // and the start of a TLS record.
  for (const char* no : {"get / HTTP/1.1", "CONNECT a:443 HTTP/1.1", "GET", "GETX /", "", "\x16\x03\x01"}) {
    EXPECT_FALSE(LooksLikeHttp(no)) << no;
  }
}

// The cases show that the first Host line wins even when empty, that a blank before the colon is
// not a Host line, and that the request line itself is searched too.
TEST(SniffTest, TryHttpHost) {
  struct Case {
    std::string in;
    std::string host;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com"},
      {"GET / HTTP/1.1\r\nhost:   example.com : 8080  \r\nAccept: */*\r\n\r\nbody", "example.com : 8080"},
      {"GET / HTTP/1.1\r\nHOST:a.io\r\n\r\n", "a.io"},
      {"GET / HTTP/1.1\r\nHost: example.com\r\n", ""},  // blank line not there yet
      {"GET / HTTP/1.1\r\nHost:\r\nHost: later.io\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost : a.io\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nAccept: x\r\n\r\n", ""},
      {"Host: first-line.io\r\n\r\n", "first-line.io"},
  };
  for (const auto& c : cases) EXPECT_EQ(TryHttpHost(c.in), c.host) << c.in;
}

// With a non-numeric port after brackets, the closing bracket stays in the host. One colon with a
// bracket anywhere keeps the whole text as the host.
TEST(SniffTest, SplitHostAndDefaultPort) {
  struct Case {
    const char* in;
    const char* host;
    int64_t port;
  } cases[] = {
      {"example.com", "example.com", 80},
      {"example.com:8080", "example.com", 8080},
      {" example.com:8080 ", "example.com", 8080},
      {"example.com:http", "example.com", 80},
      {"example.com:", "example.com", 80},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"[2001:db8::1]", "2001:db8::1", 80},
      {"[2001:db8::1]:x", "2001:db8::1]:x", 80},
      {"2001:db8::1", "2001:db8::1", 80},
      {"a]:80", "a]:80", 80},
      {"a:99999", "a", 99999},  // no range check
  };
  for (const auto& c : cases) {
    auto [h, p] = SplitHostAndDefaultPort(c.in, 80);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
}

// A ClientHello record with the given extensions block content.
std::string Be16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// The high byte comes first, matching the big-endian lengths that TryTlsSni reads.
std::string Ext(uint16_t type, const std::string& data) { return Be16(type) + Be16(data.size()) + data; }

// Each entry is a name type, a two-byte length and the name. The list gets its own two-byte length
// and goes into extension type 0.
std::string SniExt(const std::vector<std::pair<uint8_t, std::string>>& names) {
  std::string list;
  for (auto& [t, n] : names) list += std::string(1, static_cast<char>(t)) + Be16(n.size()) + n;
  return Ext(0, Be16(list.size()) + list);
}

// A msg_type of 1 marks a ClientHello. len_delta changes only the three-byte handshake length, so
// 1 claims one byte more than the record holds. The record header is type 22 and version bytes
// 3,1, followed by the record length.
std::string Hello(const std::string& extensions, uint8_t msg_type = 1, int len_delta = 0) {
  // Two version bytes and 32 random bytes put the session id length at offset 34.
  std::string body = "\x03\x03" + std::string(32, 'r');
  body += std::string(1, 4) + "sess";              // session id
  body += Be16(4) + std::string("\x13\x01\x13\x02", 4);  // cipher suites
  body += std::string("\x01\x00", 2);              // compression
  body += Be16(extensions.size()) + extensions;
  std::size_t n = body.size() + len_delta;
  std::string hs = std::string(1, static_cast<char>(msg_type)) + std::string(1, static_cast<char>(n >> 16)) +
                   Be16(n & 0xffff) + body;
  return std::string("\x16\x03\x01", 3) + Be16(hs.size()) + hs;
}

std::string SniffExtFor(const std::string& name) { return SniExt({{0, name}}); }

TEST(SniffTest, TryTlsSniHandMade) {
  // The walk must step over extension 23 before server_name and leave extension 16 after it alone.
  const std::string good = Hello(Ext(23, "") + SniExt({{0, "Chat.Example.com"}}) + Ext(16, "\x00\x03\x02h2"));
  EXPECT_EQ(TryTlsSni(good), "Chat.Example.com");
  // Cuts at 0 and 3 leave no full record header. A cut at 5 leaves the header with no body, and
  // size-1 leaves the record one byte short.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{5}, good.size() - 1}) {
    EXPECT_EQ(TryTlsSni(good.substr(0, cut)), "") << "cut at " << cut;
  }
  EXPECT_EQ(TryTlsSni(good + "trailing bytes of a later record"), "Chat.Example.com");

  EXPECT_EQ(TryTlsSni(Hello(SniExt({{0, "a.io"}}), 2)), "") << "ServerHello";
  // The handshake length becomes body+1, so adding its 4 header bytes exceeds the record length by
  // one.
  EXPECT_EQ(TryTlsSni(Hello(SniExt({{0, "a.io"}}), 1, 1)), "") << "hello longer than its record";
  EXPECT_EQ(TryTlsSni(Hello(Ext(23, "") + Ext(16, "xx"))), "") << "no server_name";
  // Entries of other name types are passed over, and a later server_name is examined.
  EXPECT_EQ(TryTlsSni(Hello(SniExt({{7, "odd"}, {0, "b.io"}}))), "b.io");
  EXPECT_EQ(TryTlsSni(Hello(SniExt({{7, "odd"}}) + SniExt({{0, "c.io"}}))), "c.io");
  // A stated length past its container ends the search.
  std::string overrun = Be16(0) + Be16(60) + "xx";
  // Extension 0 claims 60 bytes, but the block holds 19: 6 for this extension and 13 for the
  // "d.io" one. The search therefore stops before the good name.
  EXPECT_EQ(TryTlsSni(Hello(overrun + SniExt({{0, "d.io"}}))), "");
  // The entry claims a 50-byte name inside 9 bytes of extension data, so the search stops there.
  std::string bad_entry = Ext(0, Be16(5) + std::string(1, 0) + Be16(50) + "e.io");
  EXPECT_EQ(TryTlsSni(Hello(bad_entry + SniExt({{0, "f.io"}}))), "");
  EXPECT_EQ(TryTlsSni(Hello(Ext(0, "x") + SniExt({{0, "g.io"}}))), "") << "server_name shorter than 2";
}

TEST(SniffTest, SniffHostAsThePeekLoopSeesIt) {
  const std::string hello = Hello(SniffExtFor("Chat.Example.com"));
  auto got = SniffHost(hello, "signing-check.invalid");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host, "Chat.Example.com");
  EXPECT_EQ(got->port, 443);
  EXPECT_FALSE(SniffHost(hello.substr(0, 5), "x")) << "record header only: read more";
  EXPECT_FALSE(SniffHost(Hello(SniffExtFor("Signing-Check.INVALID")), "signing-check.invalid"));

  // raw is trimmed but keeps the port; host and port are split from it.
  got = SniffHost("GET / HTTP/1.1\r\nhost:  a.example.com:8080  \r\n\r\n", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->raw, "a.example.com:8080");
  EXPECT_EQ(got->host, "a.example.com");
  EXPECT_EQ(got->port, 8080);
  EXPECT_EQ(SniffHost("GET / HTTP/1.1\r\nHost: a.io\r\n\r\n", "")->port, 80);
  // CONNECT is not taken as HTTP and is no TLS either: nothing, and the flow goes direct.
  EXPECT_FALSE(SniffHost("CONNECT a.io:443 HTTP/1.1\r\nHost: a.io:443\r\n\r\n", ""));
  // A buffer that starts with a method is never read as TLS.
  EXPECT_FALSE(SniffHost("GET " + hello, ""));
}

TEST(SniffTest, SniffCompleteSaysWhenMoreBytesCannotNameAHost) {
  const std::string no_name = Hello(Ext(23, "") + Ext(16, "\x00\x03\x02h2"));
  const std::string named = Hello(SniffExtFor("a.io"));
  const struct {
    std::string bytes;
    bool complete;
  } cases[] = {
      {"", false},
      {"GE", false},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", false},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", true},
      {"POST /x HTTP/1.0\r\n\r\nbody", true},
      {no_name.substr(0, 5), false},
      {no_name.substr(0, no_name.size() - 1), false},
      {no_name, true},
      {named, true},
      {Hello(SniExt({{0, "a.io"}}), 1, 1), true},  // the hello goes on in a later record
      {std::string("\x17\x03\x03\x00\x01x", 6), false},  // not a handshake record: no say
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffComplete(c.bytes), c.complete) << ::testing::PrintToString(c.bytes);
    // Whatever SniffComplete calls final, SniffHost reads the same from more bytes.
    if (c.complete) {
      // Appending bytes must not change whether a host is found.
      EXPECT_EQ(SniffHost(c.bytes, "").has_value(), SniffHost(c.bytes + "more", "").has_value());
    }
  }
}

// Captures what a real client sends first to a loopback listener, until `done` says enough
// arrived or the client stops, bounded in time.
template <class Done>
std::string Capture(const std::vector<std::string>& argv_with_port_placeholder, Done done) {
  // Port 0 lets the system pick a free port, which then replaces the PORT placeholder.
  auto ln = base::ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(ln);
  if (!ln) return {};
  std::vector<std::string> argv;
  for (auto a : argv_with_port_placeholder) {
    auto at = a.find("PORT");
    // Only the first PORT in each argument is replaced.
    if (at != std::string::npos) a.replace(at, 4, std::to_string((*ln)->Port()));
    argv.push_back(a);
  }
  testing::Process peer(argv);
  EXPECT_TRUE(peer.Started()) << argv[0];
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::CancelOnExit guard(cancel);
  auto conn = (*ln)->Accept(ctx);
  EXPECT_TRUE(conn);
  if (!conn) return {};
  std::string got;
  (*conn)->SetReadDeadline(std::chrono::system_clock::now() + 10s);
  char buf[4096];
  // Reading stops when done accepts the bytes so far, or on a failed or empty read.
  while (!done(got)) {
    auto n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(SniffRealPeerTest, OpensslClientHello) {
  if (!testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  auto hello = Capture({"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-servername", "Chat.Example.COM"},
                       [](const std::string& b) { return !TryTlsSni(b).empty(); });
  ASSERT_FALSE(LooksLikeHttp(hello));
  EXPECT_EQ(TryTlsSni(hello), "Chat.Example.COM");

  // The same ClientHello spread over two records: the first record does not hold the whole
  // message, so no name is read and the flow goes direct.
  ASSERT_GT(hello.size(), 5u);
  // The record length from bytes 3 and 4, read high byte first as TryTlsSni reads it.
  std::size_t rec = (static_cast<unsigned char>(hello[3]) << 8) | static_cast<unsigned char>(hello[4]);
  ASSERT_GE(hello.size(), 5 + rec);
  std::string msg = hello.substr(5, rec);
  std::size_t half = msg.size() / 2;
  // Both records reuse the first three header bytes with their own lengths. The handshake length
  // inside still counts the whole message, so it overruns the first record.
  std::string split = hello.substr(0, 3) + Be16(half) + msg.substr(0, half) + hello.substr(0, 3) +
                      Be16(msg.size() - half) + msg.substr(half);
  EXPECT_EQ(TryTlsSni(split), "");

  // Arriving in two reads, the record header first: nothing, then the name.
  EXPECT_EQ(TryTlsSni(hello.substr(0, 5)), "");
  // Once the whole record is there, the name appears with its letter case as sent.
  EXPECT_EQ(TryTlsSni(hello), "Chat.Example.COM");

  // The signing-check test host, in another letter case, names nothing.
  auto probe = Capture({"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-servername", "Signing-Check.Example"},
                       [](const std::string& b) { return !TryTlsSni(b).empty(); });
  EXPECT_EQ(TryTlsSni(probe), "Signing-Check.Example");
  EXPECT_FALSE(SniffHost(probe, "signing-check.example"));
  // The ignored name applies only to a matching server name, so the first hello still names its
  // host.
  EXPECT_TRUE(SniffHost(hello, "signing-check.example"));
}

TEST(SniffRealPeerTest, CurlTls) {
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  auto hello = Capture({"curl", "-sk", "--max-time", "5", "--resolve", "api.example.org:PORT:127.0.0.1",
                        "https://api.example.org:PORT/"},
                       [](const std::string& b) { return !TryTlsSni(b).empty(); });
  EXPECT_EQ(TryTlsSni(hello), "api.example.org");
}

TEST(SniffRealPeerTest, CurlHttpHostHeader) {
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  // Capture stops once the request head has ended; a body may or may not have arrived by then.
  auto complete = [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; };

  // curl's own Host header carries the port.
  auto req = Capture({"curl", "-s", "--max-time", "5", "http://127.0.0.1:PORT/x"}, complete);
  ASSERT_TRUE(LooksLikeHttp(req)) << req;
  auto host = TryHttpHost(req);
  auto [h, p] = SplitHostAndDefaultPort(host, 80);
  EXPECT_EQ(h, "127.0.0.1");
  EXPECT_GT(p, 0);
  // The port comes from curl's Host header, which carries the listener's port, not the default.
  EXPECT_NE(p, 80);

  req = Capture({"curl", "-s", "--max-time", "5", "-H", "Host: Site.Example.net", "http://127.0.0.1:PORT/"},
                complete);
  // An explicit Host without a port falls back to 80 and keeps its letter case.
  std::tie(h, p) = SplitHostAndDefaultPort(TryHttpHost(req), 80);
  EXPECT_EQ(h, "Site.Example.net");
  EXPECT_EQ(p, 80);

  req = Capture({"curl", "-s", "--max-time", "5", "-X", "POST", "-d", "a=b", "-H", "Host: site.example.net:8080",
                 "http://127.0.0.1:PORT/"},
                complete);
  ASSERT_TRUE(LooksLikeHttp(req));
  std::tie(h, p) = SplitHostAndDefaultPort(TryHttpHost(req), 80);
  EXPECT_EQ(h, "site.example.net");
  // The port in the given Host header is used, not the port curl connected to.
  EXPECT_EQ(p, 8080);
}

}  // namespace
}  // namespace corvane::daemon::policy
