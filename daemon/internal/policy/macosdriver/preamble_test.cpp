/*
 * Checks ParsePreamble on lines it accepts and lines it refuses, then ReadPreamble over a real
 * socket pair. The socket tests cover the size limit counted with the newline, a stream cut before
 * any newline, and the bytes after the line staying in the reader for the flow.
 */
#include "daemon/internal/policy/macosdriver/preamble.h"

#include <gtest/gtest.h>

#include "base/net.h"

namespace corvane::daemon::policy::macosdriver {
namespace {

// One line exercises several rules: an unknown key holding an array is skipped, the escaped
// slashes in the path decode to plain ones, and a dotted-quad destination parses as IPv4.
TEST(Preamble, Parse) {
  auto m = ParsePreamble(
      R"(CORVANE/1 {"dstIP":"93.184.216.34","dstPort":443,"proto":"tcp","hostname":"example.com","pid":812,)"
      R"("path":"\/usr\/bin\/curl","signingID":"curl","unknown":[1,2]})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->DstIP, "93.184.216.34");
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->Path, "/usr/bin/curl");
  EXPECT_EQ(m->PID, 812);
  EXPECT_EQ(m->Hostname, "example.com");
  EXPECT_EQ(m->SigningID, "curl");
  EXPECT_TRUE(m->Destination().first.v4);
  EXPECT_EQ(m->Destination().second, 443);

  // Keys are matched without regard to case; the protocol too.
  auto folded = ParsePreamble(R"(CORVANE/1 {"DSTIP":"::1","DstPort":80,"PROTO":"Tcp"})");
  ASSERT_TRUE(folded.has_value()) << folded.error().Message();
  // "::1" is an IPv6 address, so the parsed destination is not marked v4.
  EXPECT_FALSE(folded->dst.v4);
}

// Each case is matched by message prefix, because JSON decode errors carry the decoder's own
// detail after the colon.
TEST(Preamble, Refused) {
  // `want` is the expected start of the error message.
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"(corvane/1 {"dstIP":"1.2.3.4","dstPort":1,"proto":"tcp"})", "preamble does not start with 'CORVANE/1'"},
      {"CORVANE/1", "preamble does not start with 'CORVANE/1'"},
      {"CORVANE/1 ", "unable to decode preamble json: "},
      {"CORVANE/1 [1]", "unable to decode preamble json: "},
      {R"(CORVANE/1 {"dstIP":"1.2.3.4","dstPort":70000,"proto":"tcp"})", "unable to decode preamble json: "},
      {R"(CORVANE/1 {"dstIP":"1.2.3.4","dstPort":-1,"proto":"tcp"})", "unable to decode preamble json: "},
      {R"(CORVANE/1 {"dstIP":"1.2.3.4","dstPort":80.5,"proto":"tcp"})", "unable to decode preamble json: "},
      {R"(CORVANE/1 {"dstIP":"1.2.3.4","dstPort":80,"proto":"tcp","pid":2147483648})", "unable to decode preamble json: "},
      {R"(CORVANE/1 {"dstIP":7,"dstPort":80,"proto":"tcp"})", "unable to decode preamble json: "},
      {R"(CORVANE/1 {"dstIP":"1.2.3.4","dstPort":0,"proto":"tcp"})", "preamble is missing dstPort"},
      {R"(CORVANE/1 {"dstIP":"fe80::1%en0","dstPort":80,"proto":"tcp"})", "preamble has unparseable dstIP 'fe80::1%en0'"},
      {R"(CORVANE/1 {"dstIP":"example.com","dstPort":80,"proto":"tcp"})", "preamble has unparseable dstIP 'example.com'"},
      {R"(CORVANE/1 {"dstIP":"1.2.3.4","dstPort":53,"proto":"udp"})", "preamble has unsupported proto 'udp'"},
  };
  // Cases cover the tag (lowercase, or missing its trailing space), JSON shape and range (70000 is
  // above uint16, -1, 80.5, and a pid one past the int32 maximum), and validation (a zero port, a
  // zoned or non-numeric address, a protocol other than tcp).
  for (const auto& c : cases) {
    auto m = ParsePreamble(c.line);
    ASSERT_FALSE(m.has_value()) << c.line;
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << c.line << " -> " << m.error().Message();
  }
}

// Writes `data` on one end of a socket pair and reads a preamble from the other.
base::Result<FlowMetadata> ReadFrom(const std::string& data, std::string* rest = nullptr) {
  // A connected pair, so the reader sees real socket reads, possibly split.
  auto pair = base::SocketPair();
  if (!pair) return base::Fail(pair.error());
  auto& [a, b] = *pair;
  if (auto w = a->Write(data); !w) return base::Fail(w.error());
  // Closing the writer gives the reader an end of stream after the data, so the cut case below
  // fails with a read error instead of blocking.
  a->Close();
  BufferedReader r(*b);
  auto m = ReadPreamble(r);
  // The rest is drained only after a successful preamble, and the loop stops at a zero-byte read
  // (end of stream) or an error.
  if (m && rest) {
    char buf[8192];
    for (;;) {
      auto n = r.Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      rest->append(buf, *n);
    }
  }
  return m;
}

TEST(Preamble, SizeLimitAndFollowingBytes) {
  std::string head = R"(CORVANE/1 {"dstIP":"1.2.3.4","dstPort":80,"proto":"tcp","hostname":")";
  std::string tail = "\"}";
  // Exactly 4096 bytes with the newline: accepted, and the bytes after it stay for the flow.
  std::string line = head + std::string(kMaxPreambleSize - 1 - head.size() - tail.size(), 'a') + tail;
  // Guards the filler arithmetic: the line plus its newline must be exactly the limit.
  ASSERT_EQ(line.size() + 1, kMaxPreambleSize);
  std::string rest;
  auto ok = ReadFrom(line + "\nGET / HTTP/1.1\r\n", &rest);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(rest, "GET / HTTP/1.1\r\n");

  // The filler alone is already 4096 bytes, so no newline appears within the limit.
  auto too_long = ReadFrom(head + std::string(kMaxPreambleSize, 'a') + tail + "\n");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(), "preamble exceeds maximum size");

  // The stream ends before any newline, so reading fails rather than parsing.
  auto cut = ReadFrom(R"(CORVANE/1 {"dstIP")");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Message().starts_with("unable to read preamble: ")) << cut.error().Message();
}

}  // namespace
}  // namespace corvane::daemon::policy::macosdriver
