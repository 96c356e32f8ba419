#include "extension/dns/message.h"

#include <gtest/gtest.h>

#include "extension/dns/testutil.h"

#include <string>
#include <vector>

namespace corvane::extension::dns {
namespace {

using testing::U16;
using testing::U32;

std::string Header(uint16_t id, uint8_t b2, uint8_t b3, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return U16(id) + std::string{static_cast<char>(b2), static_cast<char>(b3)} + U16(qd) + U16(an) + U16(ns) + U16(ar);
}

std::string Name(std::string_view dotted) { return testing::EncodeName(dotted); }

std::string Question(std::string_view name, uint16_t type) { return Name(name) + U16(type) + U16(1); }

// A record whose owner is a pointer to the first question's name (offset 12).
std::string Record(uint16_t type, uint32_t ttl, std::string_view rdata) {
  return std::string{'\xC0', '\x0C'} + U16(type) + U16(1) + U32(ttl) + U16(static_cast<uint16_t>(rdata.size())) +
         std::string(rdata);
}

const std::string kV4a = std::string("\x0A\x00\x00\x01", 4);
const std::string kV4b = std::string("\x0A\x00\x00\x02", 4);
const std::string kV6 = std::string("\xFD\x00", 2) + std::string(13, '\0') + "\x01";

TEST(DNSMessage, RejectsWhatHasNoUsableQuestion) {
  const std::string q = Header(7, 0x01, 0, 1, 0) + Question("a.example", kTypeA);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"11 bytes", q.substr(0, 11)},
      {"no question", Header(7, 0x01, 0, 0, 0)},
      {"question cut in its type", q.substr(0, q.size() - 3)},
      {"name without its zero byte", Header(7, 0, 0, 1, 0) + "\x01" "a"},
      {"reserved label type", Header(7, 0, 0, 1, 0) + "\x41" "a" + std::string(70, 'a') + U16(1) + U16(1)},
      {"pointer past the end", Header(7, 0, 0, 1, 0) + "\xC0\xFF" + U16(1) + U16(1)},
      {"pointer cut in half", Header(7, 0, 0, 1, 0) + "\xC0"},
      {"pointer to itself", Header(7, 0, 0, 1, 0) + "\xC0\x0C" + U16(1) + U16(1)},
      {"second question cut short", Header(7, 0, 0, 2, 0) + Question("a", 1) + Name("b") + "\x00"},
  };
  for (const auto& c : cases) EXPECT_FALSE(DNSMessage::Parse(c.bytes).has_value()) << c.what;
}

TEST(DNSMessage, ReadsAQuery) {
  const std::string q = Header(0xBEEF, 0x01, 0, 1, 0) + Question("Chat.Example.COM.", kTypeHTTPS);
  auto m = DNSMessage::Parse(q);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, 0xBEEF);
  EXPECT_FALSE(m->is_response);
  EXPECT_EQ(m->name, "chat.example.com");
  EXPECT_EQ(m->type, kTypeHTTPS);
  EXPECT_TRUE(m->addresses.empty());
  EXPECT_EQ(m->min_ttl, 0u);
  EXPECT_EQ(m->header_and_question, q);

  auto root = DNSMessage::Parse(Header(1, 0, 0, 1, 0) + std::string(1, '\0') + U16(2) + U16(1));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->type, 2);
}

TEST(DNSMessage, CollectsAddressesOfGoodAnswersOnly) {
  const std::string question = Question("www.example", kTypeA);
  // CNAME (TTL 30) then A records with TTLs 300 and 120 and an AAAA with 4000.
  const std::string answer = Header(9, 0x81, 0x80, 1, 4) + question + Record(5, 30, Name("x.example")) +
                             Record(kTypeA, 300, kV4a) + Record(kTypeA, 120, kV4b) + Record(kTypeAAAA, 4000, kV6);
  auto m = DNSMessage::Parse(answer);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->is_response);
  EXPECT_EQ(m->addresses, (std::vector<std::string>{kV4a, kV4b, kV6}));
  EXPECT_EQ(m->min_ttl, 120u);
  EXPECT_EQ(m->header_and_question, Header(9, 0x81, 0x80, 1, 4) + question);

  // SERVFAIL with two A records: nothing collected, the message still parses.
  auto failed = DNSMessage::Parse(Header(9, 0x81, 0x82, 1, 2) + question + Record(kTypeA, 5, kV4a) + Record(kTypeA, 5, kV4b));
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->addresses.empty());

  // Lengths that do not fit the type are skipped, and their TTLs do not count.
  auto odd = DNSMessage::Parse(Header(9, 0x81, 0x80, 1, 3) + question + Record(kTypeA, 1, kV6) +
                               Record(kTypeAAAA, 2, kV4a) + Record(kTypeA, 60, kV4a));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->addresses, std::vector<std::string>{kV4a});
  EXPECT_EQ(odd->min_ttl, 60u);

  // A query (QR clear) carrying records collects nothing.
  auto query = DNSMessage::Parse(Header(9, 0x01, 0, 1, 1) + question + Record(kTypeA, 9, kV4a));
  ASSERT_TRUE(query.has_value());
  EXPECT_TRUE(query->addresses.empty());

  // TTLs compare as unsigned numbers.
  auto big = DNSMessage::Parse(Header(9, 0x81, 0x80, 1, 2) + question + Record(kTypeA, 0xFFFFFFFF, kV4a) +
                               Record(kTypeA, 0x80000000, kV4b));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->min_ttl, 0x80000000u);
}

TEST(DNSMessage, KeepsWhatCameBeforeDamageInTheAnswers) {
  const std::string head = Header(3, 0x81, 0x80, 1, 3) + Question("cut.example", kTypeA) + Record(kTypeA, 50, kV4a);
  const std::string second = Record(kTypeA, 40, kV4b);
  for (std::size_t cut = 0; cut < second.size(); ++cut) {
    auto m = DNSMessage::Parse(head + second.substr(0, cut));
    ASSERT_TRUE(m.has_value()) << cut;
    EXPECT_EQ(m->addresses, std::vector<std::string>{kV4a}) << cut;
    EXPECT_EQ(m->min_ttl, 50u) << cut;
  }
  // ANCOUNT larger than the records present: reading stops at the end.
  auto m = DNSMessage::Parse(head + second);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->addresses, (std::vector<std::string>{kV4a, kV4b}));
  // An owner name that loops stops the reading without losing earlier records.
  const std::string looping = std::string{'\xC0', '\x00'};  // offset 0 is the ID, not a name
  auto l = DNSMessage::Parse(Header(0xC000, 0x81, 0x80, 1, 2) + Question("loop.example", kTypeA) +
                             Record(kTypeA, 7, kV4a) + looping + U16(kTypeA) + U16(1) + U32(1) + U16(4) + kV4b);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->addresses, std::vector<std::string>{kV4a});
}

TEST(DNSMessage, LimitsNamesAndPointers) {
  // Labels whose lengths plus one sum to 255: four labels of 62 (4 * 63 = 252) and one of 2.
  std::string name255, name256;
  for (int i = 0; i < 4; ++i) name255 += std::string(1, 62) + std::string(62, 'a');
  name256 = name255 + std::string(1, 3) + "bcd" + std::string(1, '\0');
  name255 += std::string(1, 2) + "bc" + std::string(1, '\0');
  auto ok = DNSMessage::Parse(Header(1, 0, 0, 1, 0) + name255 + U16(1) + U16(1));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name.size(), 4 * 63 + 2u);
  EXPECT_FALSE(DNSMessage::Parse(Header(1, 0, 0, 1, 0) + name256 + U16(1) + U16(1)).has_value());

  // A chain of k pointers ending in a real name: 16 are followed, the 17th is refused.
  auto chain = [](int k) {
    // Name "a" at offset 12; then pointers, each to the one before it.
    std::string msg = Header(1, 0, 0, 1, 0) + Name("a") + U16(1) + U16(1);
    std::size_t prev = 12;
    std::size_t start = 0;
    for (int i = 0; i < k; ++i) {
      start = msg.size();
      msg += std::string{static_cast<char>(0xC0 | (prev >> 8)), static_cast<char>(prev & 0xFF)};
      prev = start;
    }
    return std::make_pair(msg, start);
  };
  auto [m16, s16] = chain(16);
  auto r16 = ReadName(m16, s16);
  ASSERT_TRUE(r16.has_value());
  EXPECT_EQ(r16->first, "a");
  EXPECT_EQ(r16->second, s16 + 2);
  auto [m17, s17] = chain(17);
  EXPECT_FALSE(ReadName(m17, s17).has_value());

  // A forward pointer and a pointer into the middle of a name both work.
  const std::string fwd = Header(1, 0, 0, 1, 0) + "\x03" "www" "\xC0\x16" + U16(1) + U16(1) + Name("example");
  auto f = DNSMessage::Parse(fwd);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->name, "www.example");
  EXPECT_EQ(f->header_and_question.size(), 12 + 6 + 4u);

  EXPECT_FALSE(ReadName("abc", 3).has_value());
}

TEST(DNSMessage, ReplacesIllFormedLabelBytes) {
  // "\xC3\xA9" is é; a lone continuation byte and a truncated lead become U+FFFD each.
  const std::string label = std::string("\xC3\xA9") + "\x80" + "x" + "\xE2\x82";
  std::string msg = Header(1, 0, 0, 1, 0) + std::string(1, static_cast<char>(label.size())) + label +
                    std::string(1, '\0') + U16(1) + U16(1);
  auto m = DNSMessage::Parse(msg);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "\xC3\xA9\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(DNSMessage, NegativeAnswerKeepsHeaderAndFirstQuestionOnly) {
  const std::string q1 = Question("Use-Application-DNS.net", kTypeA);
  // Two questions and an EDNS OPT record in the additional section.
  const std::string opt = std::string(1, '\0') + U16(41) + U16(1232) + U32(0) + U16(0);
  const std::string query = Header(0x1234, 0x01, 0x20, 2, 0, 0, 1) + q1 + Question("b.example", 1) + opt;
  auto m = DNSMessage::Parse(query);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->NegativeAnswer(kRcodeNXDomain), Header(0x1234, 0x81, 0x83, 1, 0) + q1);
  EXPECT_EQ(m->NegativeAnswer(kRcodeNoError), Header(0x1234, 0x81, 0x80, 1, 0) + q1);

  struct Case {
    uint8_t in, out;
  };
  for (const auto& c : std::vector<Case>{{0x01, 0x81}, {0x07, 0x81}, {0x00, 0x80}, {0x79, 0xF9}, {0xFF, 0xF9}}) {
    std::string q = Header(1, c.in, 0xFF, 1, 0) + Question("x", 1);
    auto p = DNSMessage::Parse(q);
    ASSERT_TRUE(p.has_value());
    auto a = p->NegativeAnswer(0x13);  // only the low four bits count
    EXPECT_EQ(static_cast<uint8_t>(a[2]), c.out) << int(c.in);
    EXPECT_EQ(static_cast<uint8_t>(a[3]), 0x83) << int(c.in);
  }
}

}  // namespace
}  // namespace corvane::extension::dns
