/*
 * Tests the DNS decoder and, through capture files, the offline capture path. Hand-built messages
 * from the testing helpers check queries, responses, compression, the name-length limit and a
 * table of malformed inputs with their exact error texts. DecodePacket is run under each
 * link-layer framing and against packets it must refuse. Recorded captures from the testdata
 * directory are opened with OpenOffline and decoded frame by frame, then compared with a fixed
 * list of expected results. When tshark is installed, they are also compared with its field
 * output.
 */
#include "daemon/internal/dnsmonitor/dns.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/internal/dnsmonitor/capture.h"
#include "daemon/internal/dnsmonitor/testing.h"

namespace corvane::dnsmonitor {
namespace {

using testing::Bytes;
using testing::Put16;
using testing::Put32;
using testing::PutName;
using testing::Span;

// A header with the given counts; the test appends the body.
Bytes Header(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
  Bytes b;
  Put16(b, 0x1234);
  // 0x8180 sets QR, RD and RA with rcode 0. The counts follow, so the test only appends the body.
  Put16(b, 0x8180);
  Put16(b, qd);
  Put16(b, an);
  Put16(b, ns);
  Put16(b, ar);
  return b;
}

TEST(ParseMessage, QueriesAndResponses) {
  auto q = ParseMessage(Span(testing::Message(7, false, 0, "chat.openai.com", kTypeAAAA)));
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->id, 7);
  EXPECT_FALSE(q->response);
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].name, "chat.openai.com");
  EXPECT_EQ(TypeName(q->questions[0].type), "AAAA");

  auto r = ParseMessage(Span(testing::Message(
      7, true, 0, "chat.openai.com", kTypeA,
      {{kTypeCNAME, std::string("\x03" "cdn\xc0\x0c", 6)}, {kTypeA, "10.1.2.3"}, {kTypeAAAA, "2001:db8::1"}})));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->response);
  EXPECT_EQ(r->rcode, 0);
  ASSERT_EQ(r->answers.size(), 3u);
  EXPECT_EQ(r->answers[0].name, "chat.openai.com");  // through the compression pointer
  // The CNAME is not an address record, so its ip stays empty. Its data keeps the raw label and
  // pointer bytes.
  EXPECT_EQ(r->answers[0].ip, "");
  EXPECT_EQ(r->answers[1].ip, "10.1.2.3");
  EXPECT_EQ(r->answers[2].ip, "2001:db8::1");
  EXPECT_EQ(r->answers[1].ttl, 60u);
  // Checks the fallback name for a type the table does not list.
  EXPECT_EQ(TypeName(65280), "TYPE65280");
}

TEST(ParseMessage, NamesAtTheLimits) {
  // 255 octets in all: three labels of 63, one of 61, with their length octets and the root.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd');
  // One question holding the 255-octet name, with type 1 and class 1 after it.
  Bytes ok = Header(1);
  PutName(ok, longest);
  Put16(ok, 1);
  Put16(ok, 1);
  auto m = ParseMessage(Span(ok));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->questions[0].name, longest);

  Bytes too_long = Header(1);
  // One more byte in the last label makes 256 octets, one over the limit.
  PutName(too_long, longest + "e");
  Put16(too_long, 1);
  Put16(too_long, 1);
  EXPECT_EQ(ParseMessage(Span(too_long)).error().Message(), "name too long");

  // The root name alone.
  Bytes root = Header(1);
  // A lone zero octet is the root name. Type 2 and class 1 follow.
  root.push_back(0);
  Put16(root, 2);
  Put16(root, 1);
  ASSERT_TRUE(ParseMessage(Span(root)).has_value());
  EXPECT_EQ(ParseMessage(Span(root))->questions[0].name, "");
}

// Hostile and broken messages: each fails with its reason and never loops or reads past the
// end (the sanitizers watch the reads).
TEST(ParseMessage, RejectsMalformedMessages) {
  // Builds a one-question message whose name is the given raw bytes, followed by type 1 and class
  // 1.
  auto question = [](Bytes name_bytes) {
    Bytes b = Header(1);
    b.insert(b.end(), name_bytes.begin(), name_bytes.end());
    Put16(b, 1);
    Put16(b, 1);
    return b;
  };
  Bytes two_names_looping = Header(2);
  // Name 1 at 12: "a" then a pointer to name 2 (forward); name 2: "b" then a pointer to 12.
  two_names_looping.insert(two_names_looping.end(), {1, 'a', 0xC0, 22, 0, 1, 0, 1});
  // Name 1 fills offsets 12 to 19 with its type and class, and name 2 starts at 20. Decoding fails
  // on name 1 already, because its pointer to 22 is not below its start at 12.
  two_names_looping.insert(two_names_looping.end(), {1, 'b', 0xC0, 12, 0, 1, 0, 1});
  Bytes a_wrong_length = Header(0, 1);
  // A root owner, type A, class 1, TTL 60 and rdlength 3 with three data bytes. There is room for
  // the record, so only the length rule can reject it.
  a_wrong_length.insert(a_wrong_length.end(), {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 3, 10, 0, 0});
  Bytes rdata_past_end = Header(0, 1);
  // Type 16 with rdlength 0xFFFF but only one data byte after it.
  rdata_past_end.insert(rdata_past_end.end(), {0, 0, 16, 0, 1, 0, 0, 0, 60, 0xFF, 0xFF, 'x'});
  Bytes pointer_in_rdata_loop = Header(0, 1);  // owner name is a pointer to itself
  // The owner name at offset 12 is C0 0C, which points to itself. The record path fails for the
  // same reason as the question path.
  pointer_in_rdata_loop.insert(pointer_in_rdata_loop.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});

  struct Case {
    const char* what;
    Bytes msg;
    std::string want;
  } cases[] = {
      {"short header", Bytes(11, 0), "message shorter than its header"},
      {"pointer to itself", question({0xC0, 12}), "compression pointer does not point backwards"},
      {"pointer forward", question({1, 'a', 0xC0, 30, 0}), "compression pointer does not point backwards"},
      {"pointer into header", question({0xC0, 2}), "compression pointer does not point backwards"},
      {"names pointing at each other", two_names_looping, "compression pointer does not point backwards"},
      {"label of 64", question(Bytes{64}), "unsupported label type"},
      {"extended label", question({0x41, 'a', 0}), "unsupported label type"},
      {"label past end", question({10, 'a', 'b', 0, 0, 0}), "label runs past the end of the message"},
      {"missing root", question({1, 'a', 1, 'b'}), "question runs past the end of the message"},
      {"question count 65535", Header(0xFFFF), "question count exceeds the message"},
      {"answer count 65535", Header(0, 0xFFFF), "record count exceeds the message"},
      {"additional count 65535", Header(0, 0, 0, 0xFFFF), "record count exceeds the message"},
      {"A of 3 bytes", a_wrong_length, "address record of the wrong length"},
      {"data past end", rdata_past_end, "record data runs past the end of the message"},
      {"owner pointing at itself", pointer_in_rdata_loop, "compression pointer does not point backwards"},
  };
  // Each case must fail, and with exactly its listed reason, so a different earlier check cannot
  // pass the test by accident.
  for (const auto& c : cases) {
    auto m = ParseMessage(Span(c.msg));
    ASSERT_FALSE(m.has_value()) << c.what;
    EXPECT_EQ(m.error().Message(), c.want) << c.what;
  }
}

TEST(DecodePacket, LinkAndTransportLayers) {
  const Bytes dns = testing::Message(9, true, 0, "claude.ai", kTypeA, {{kTypeA, "1.2.3.4"}});
  const Bytes eth = testing::Ethernet4(dns);
  ASSERT_TRUE(DecodePacket(kLinkEthernet, Span(eth)).has_value());
  EXPECT_EQ(DecodePacket(kLinkEthernet, Span(eth))->questions[0].name, "claude.ai");

  // The same IP packet under every other link-layer header.
  const Bytes ip(eth.begin() + 14, eth.end());
  Bytes vlan(eth.begin(), eth.begin() + 12);
  // TPID 0x8100, tag control 0x0005, then EtherType 0x0800.
  vlan.insert(vlan.end(), {0x81, 0x00, 0x00, 0x05, 0x08, 0x00});
  vlan.insert(vlan.end(), ip.begin(), ip.end());
  // 14 zero octets, so the protocol lands at offset 14 of the 16-octet cooked header.
  Bytes sll(14, 0);
  Put16(sll, 0x0800);
  sll.insert(sll.end(), ip.begin(), ip.end());
  Bytes sll2;
  // SLL2 carries the protocol first, then is zero-filled to 20 octets.
  Put16(sll2, 0x0800);
  sll2.resize(20, 0);
  sll2.insert(sll2.end(), ip.begin(), ip.end());
  for (auto [link, bytes] : std::vector<std::pair<int, Bytes>>{
           {kLinkEthernet, vlan}, {kLinkLinuxSLL, sll}, {kLinkLinuxSLL2, sll2}, {kLinkRaw, ip}, {kLinkRawFile, ip},
           {kLinkIPv4, ip}}) {
    auto m = DecodePacket(link, Span(bytes));
    ASSERT_TRUE(m.has_value()) << link << ": " << m.error().Message();
    EXPECT_EQ(m->answers.at(0).ip, "1.2.3.4") << link;
  }

  // IPv6 with a hop-by-hop header before UDP.
  Bytes v6;
  // Version 6, then three zero octets of traffic class and flow label, before the payload length.
  v6.push_back(0x60);
  v6.insert(v6.end(), {0, 0, 0});
  Put16(v6, static_cast<uint16_t>(8 + 8 + dns.size()));
  v6.push_back(0);  // hop-by-hop
  // Hop limit 64, then 32 octets standing for source and destination addresses.
  v6.push_back(64);
  v6.insert(v6.end(), 32, 0x11);
  // A hop-by-hop header: next header 17 (UDP), length 0 (8 octets), and a PadN option filling the
  // other 6.
  v6.insert(v6.end(), {17, 0, 1, 4, 0, 0, 0, 0});
  Put16(v6, 53);
  Put16(v6, 40000);
  // UDP from port 53 to 40000, with the length covering header and message and a zero checksum.
  Put16(v6, static_cast<uint16_t>(8 + dns.size()));
  Put16(v6, 0);
  v6.insert(v6.end(), dns.begin(), dns.end());
  auto m6 = DecodePacket(kLinkIPv6, Span(v6));
  ASSERT_TRUE(m6.has_value()) << m6.error().Message();
  EXPECT_EQ(m6->id, 9);

  // Packets that carry no DNS message for us.
  auto with = [&](std::size_t at, uint8_t v) {
    Bytes b = eth;
    b[at] = v;
    return b;
  };
  Bytes cut = eth;
  // One byte short, the IPv4 total length now exceeds the captured bytes.
  cut.resize(cut.size() - 1);
  Bytes padded = eth;  // Ethernet padding after the IP packet is ignored
  padded.insert(padded.end(), 10, 0);
  // Padding passes because the IPv4 total length, not the frame size, bounds the packet.
  ASSERT_TRUE(DecodePacket(kLinkEthernet, Span(padded)).has_value());
  struct Case {
    const char* what;
    int link;
    Bytes bytes;
  } cases[] = {
      {"cut short by the snap length", kLinkEthernet, cut},
      {"more fragments", kLinkEthernet, with(14 + 6, 0x20)},
      {"later fragment", kLinkEthernet, with(14 + 7, 0x10)},
      {"TCP", kLinkEthernet, with(14 + 9, 6)},
      {"other ports", kLinkEthernet, with(14 + 20 + 1, 54)},
      {"ARP", kLinkEthernet, with(13, 0x06)},
      {"UDP length beyond the packet", kLinkEthernet, with(14 + 20 + 4, 0xFF)},
      {"UDP length below its header", kLinkEthernet, with(14 + 20 + 5, 4)},
      {"IHL below 5", kLinkEthernet, with(14, 0x44)},
      {"unknown link type", 147, eth},
      {"IPv6 fragment", kLinkIPv6, [&] { Bytes b = v6; b[6] = 44; return b; }()},
      {"empty", kLinkRaw, Bytes{}},
      {"IPv6 extension past end", kLinkIPv6, [&] { Bytes b = v6; b[41] = 200; return b; }()},
  };
  // Only refusal is checked here, not the reason.
  for (const auto& c : cases) {
    auto m = DecodePacket(c.link, Span(c.bytes));
    EXPECT_FALSE(m.has_value()) << c.what;
  }
}

// Real traffic: dig asking dnsmasq, captured by tcpdump (testdata/make-captures.sh).
std::filesystem::path TestData(const std::string& name) {
  // Test data is found under CORVANE_SOURCE_DIR, or under the current directory when that variable
  // is unset.
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "daemon/internal/dnsmonitor/testdata" / name;
}

struct Decoded {
  bool ok = false;
  uint16_t id = 0;
  bool response = false;
  int rcode = 0;
  std::string qname;
  std::set<std::string> ips;
};

// Reads the file until Next returns nullopt. It records one entry per frame, with ok false for
// frames that do not decode, so entry i is always frame i+1. Addresses from all three sections are
// gathered into one set.
std::vector<Decoded> DecodeFile(const std::string& name, int* link_type = nullptr) {
  auto cap = OpenOffline(TestData(name).string());
  EXPECT_TRUE(cap.has_value()) << name << ": " << (cap ? "" : cap.error().Message());
  if (!cap) return {};
  if (link_type) *link_type = (*cap)->LinkType();
  std::vector<Decoded> out;
  auto ctx = base::Context::Background();
  for (;;) {
    auto p = (*cap)->Next(ctx);
    // Every read must succeed. An error also ends the loop, after the failed expectation.
    EXPECT_TRUE(p.has_value());
    if (!p || !*p) break;
    auto m = DecodePacket((*cap)->LinkType(), std::span(reinterpret_cast<const uint8_t*>((*p)->data()), (*p)->size()));
    Decoded d;
    if (m) {
      d.ok = true;
      d.id = m->id;
      d.response = m->response;
      d.rcode = m->rcode;
      if (!m->questions.empty()) d.qname = m->questions[0].name;
      for (const auto* sec : {&m->answers, &m->authorities, &m->additionals}) {
        for (const auto& rr : *sec) {
          if (!rr.ip.empty()) d.ips.insert(rr.ip);
        }
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

TEST(Captures, DigAnsweredByDnsmasq) {
  struct Want {
    bool ok;
    bool response;
    int rcode;
    std::string qname;
    std::set<std::string> ips;
  };
  const std::vector<Want> want = {
      {true, false, 0, "chat.example.test", {}},
      {true, true, 0, "chat.example.test", {"10.9.9.9"}},
      {true, false, 0, "v6.example.test", {}},
      {true, true, 0, "v6.example.test", {"fd00::99"}},
      {true, false, 0, "both.example.test", {}},  // over IPv6
      {true, true, 0, "both.example.test", {"fd00::10"}},
      {true, false, 0, "www.chain.example.test", {}},
      {true, true, 0, "www.chain.example.test", {"10.9.9.9"}},  // two CNAMEs, then the address
      {true, false, 0, "www.chain.example.test", {}},
      {true, true, 0, "www.chain.example.test", {}},  // CNAME only
      {true, false, 0, "missing.example.test", {}},
      {true, true, 3, "missing.example.test", {}},  // NXDOMAIN
      {true, false, 0, "big.example.test", {}},
      {false, false, 0, "", {}},  // the large answer arrives in IP fragments
  };
  struct File {
    const char* name;
    int link;
  } files[] = {{"ethernet.pcap", kLinkEthernet}, {"sll.pcap", kLinkLinuxSLL}, {"sll2.pcap", kLinkLinuxSLL2}};
  for (const auto& f : files) {
    int link = 0;
    auto got = DecodeFile(f.name, &link);
    EXPECT_EQ(link, f.link) << f.name;
    ASSERT_EQ(got.size(), want.size()) << f.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].ok, want[i].ok) << f.name << " frame " << i + 1;
      if (!want[i].ok) continue;
      EXPECT_EQ(got[i].response, want[i].response) << f.name << " frame " << i + 1;
      EXPECT_EQ(got[i].rcode, want[i].rcode) << f.name << " frame " << i + 1;
      EXPECT_EQ(got[i].qname, want[i].qname) << f.name << " frame " << i + 1;
      EXPECT_EQ(got[i].ips, want[i].ips) << f.name << " frame " << i + 1;
      // Frames come in query-response pairs: an odd index is a response and must share the id of
      // the query before it. An even index compares with itself.
      EXPECT_EQ(got[i].id, got[i % 2 == 0 ? i : i - 1].id) << "a response carries its query's id";
    }
  }
  // With a snap length of 150 bytes, the two answers longer than that do not decode.
  auto cut = DecodeFile("snaplen.pcap");
  ASSERT_EQ(cut.size(), want.size());
  EXPECT_FALSE(cut[7].ok);
  EXPECT_FALSE(cut[13].ok);
  EXPECT_TRUE(cut[5].ok);

  // The raw-IP decoding of the same packets, with the Ethernet headers taken off.
  auto cap = OpenOffline(TestData("ethernet.pcap").string());
  ASSERT_TRUE(cap.has_value());
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto p = (*cap)->Next(base::Context::Background());
    ASSERT_TRUE(p.has_value() && p->has_value());
    // Drops the 14-octet Ethernet header so the same bytes decode as raw IP.
    std::string raw = (*p)->substr(14);
    auto m = DecodePacket(kLinkRaw, std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    EXPECT_EQ(m.has_value(), want[i].ok) << "raw frame " << i + 1;
  }
}

// tshark's decoding of the same files is the reference: every frame it decodes whole must
// decode here with the same fields, and every frame cut short must not.
TEST(Captures, AgreeWithTshark) {
  // The test is skipped when tshark is not at that path.
  if (!std::filesystem::exists("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
  for (const char* name : {"ethernet.pcap", "sll.pcap", "sll2.pcap", "snaplen.pcap"}) {
    auto got = DecodeFile(name);
    // Nine fields per frame, separated by '|', with repeated values joined by commas: frame and
    // captured lengths, DNS id, QR flag, rcode, query name, A and AAAA values, and the IP
    // more-fragments flag.
    std::string cmd = "/usr/bin/tshark -n -r '" + TestData(name).string() +
                      "' -T fields -E separator='|' -E occurrence=a -E aggregator=, -e frame.len -e frame.cap_len "
                      "-e dns.id -e dns.flags.response -e dns.flags.rcode -e dns.qry.name -e dns.a -e dns.aaaa "
                      "-e ip.flags.mf 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    // A non-zero exit status from tshark fails the test for that file.
    ASSERT_EQ(::pclose(f), 0) << name;
    std::istringstream lines(out);
    std::string line;
    std::size_t i = 0;
    for (; std::getline(lines, line); ++i) {
      ASSERT_LT(i, got.size()) << name;
      std::vector<std::string> fields;
      std::size_t start = 0;
      // Splits the line on '|'. The last substr, with npos as its end, takes the rest of the line,
      // so an empty trailing field still counts.
      for (;;) {
        auto bar = line.find('|', start);
        fields.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      ASSERT_EQ(fields.size(), 9u) << line;
      // A frame is whole when nothing was cut by the snap length (length equals captured length),
      // tshark found a DNS id, and it is not a fragment with more to follow.
      const bool whole = fields[0] == fields[1] && !fields[2].empty() && fields[8] != "1";
      EXPECT_EQ(got[i].ok, whole) << name << " frame " << i + 1 << ": " << line;
      if (!whole || !got[i].ok) continue;
      // tshark prints the id in hex with a 0x prefix, which base-16 stoul accepts.
      EXPECT_EQ(got[i].id, std::stoul(fields[2], nullptr, 16)) << line;
      EXPECT_EQ(got[i].response, fields[3] == "1") << line;
      // An empty rcode field counts as 0.
      EXPECT_EQ(got[i].rcode, fields[4].empty() ? 0 : std::stoi(fields[4])) << line;
      EXPECT_EQ(got[i].qname, fields[5]) << line;
      std::set<std::string> ips;
      // Splits each comma-joined address list into the set. An empty list adds nothing because the
      // loop does not run.
      for (const auto& list : {fields[6], fields[7]}) {
        std::size_t s = 0;
        while (s < list.size()) {
          auto comma = list.find(',', s);
          ips.insert(list.substr(s, comma - s));
          if (comma == std::string::npos) break;
          s = comma + 1;
        }
      }
      EXPECT_EQ(got[i].ips, ips) << line;
    }
    // tshark and the decoder must also see the same number of frames.
    EXPECT_EQ(i, got.size()) << name;
  }
}

}  // namespace
}  // namespace corvane::dnsmonitor
