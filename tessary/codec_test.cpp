/*
 * Checks the record codec end to end through a hand-written Sample record that encodes and decodes
 * its fields with the codec_support helpers, the way generated records do. The tests pin the exact
 * JSON text, MessagePack headers and timestamp forms, times across years 1 to 9999 and the zero
 * time, sorted maps, replacement of invalid UTF-8, decode error messages, and null and
 * case-insensitive key handling. A last test has an outside MessagePack decoder read what is
 * written. Several tests decode into a record that already holds values, to show which fields the
 * input leaves as they were.
 */
#include "tessary/codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessary/codec_support.h"
#include "tessary/python_msgpack.h"

namespace corvane::tessary {
namespace {

using namespace std::chrono;

// Builds a UTC time point from a civil date plus seconds into that day and extra nanoseconds, e.g.
// At(2025, 5, 1, 12 * 3600, 500000000) is half a second past noon on that day.
base::TimePoint At(int y, unsigned m, unsigned d, int64_t sec_of_day, int64_t ns = 0) {
  return base::TimePoint{duration_cast<base::TimePoint::duration>(sys_days{year{y} / m / d}.time_since_epoch() +
                                                                   seconds{sec_of_day} + nanoseconds{ns})};
}

// A small record written the way generated records are.
struct Sample : Encodable {
  std::string Name;
  int64_t Count = 0;
  base::Time When;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::map<std::string, std::string>> Env;

  // Writes the five fields under fixed keys, and unset optionals come out as null; the expected
  // texts in these tests list keys in the order written here.
  void EncodeValue(codec::Value& out, Format f) const override {
    out = codec::Value::object();
    codec::Put(out["name"], Name, f);
    codec::Put(out["count"], Count, f);
    codec::Put(out["when"], When, f);
    codec::Put(out["tags"], Tags, f);
    codec::Put(out["env"], Env, f);
  }
  // Hands each known member to its field's reader; MatchKey gives -1 for an unknown key, which
  // falls to default and leaves s as success, so extra keys are ignored. The first failing field
  // stops the decode, and fields read before it stay changed.
  base::Status DecodeValue(const codec::Value& in, Format f) override {
    if (!in.is_object()) return base::Fail(codec::NotAnObject(in, "Sample"));
    static constexpr std::string_view kKeys[] = {"name", "count", "when", "tags", "env"};
    for (const auto& [key, v] : in.items()) {
      base::Status s;
      switch (codec::MatchKey(key, kKeys, std::size(kKeys))) {
        case 0: s = codec::Get(v, Name, "Sample.name", f); break;
        case 1: s = codec::Get(v, Count, "Sample.count", f); break;
        case 2: s = codec::Get(v, When, "Sample.when", f); break;
        case 3: s = codec::Get(v, Tags, "Sample.tags", f); break;
        case 4: s = codec::Get(v, Env, "Sample.env", f); break;
        default: break;
      }
      if (!s) return s;
    }
    return {};
  }
};

TEST(CodecTest, MessagePackOnlyForTheExactType) {
  Sample s;
  s.Name = "a";
  // Only the exact lowercase "application/msgpack" selects MessagePack; an empty type, other
  // letter case, added parameters and unrelated types all give JSON.
  for (const char* json_type : {"", "application/json", "APPLICATION/MSGPACK", "application/msgpack; x=1",
                                "application/json; charset=utf-8", "text/plain"}) {
    auto out = Encode(json_type, s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(ToString(*out), R"({"name":"a","count":0,"when":null,"tags":null,"env":null})") << json_type;
  }
  auto packed = Encode("application/msgpack", s);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ((*packed)[0], 0x85);  // a map of five

  // A null record is refused with an error instead of being written.
  EXPECT_EQ(Encode("application/json", nullptr).error().Message(), "encode received a nil object");
}

TEST(CodecTest, TimesInBothForms) {
  Sample s;
  s.When = At(2025, 5, 1, 12 * 3600, 500000000);
  // JSON trims the fraction to its significant digits, so 500000000 ns prints as .5.
  EXPECT_EQ(ToString(*Encode(kEncodingJSON, s)),
            R"({"name":"","count":0,"when":"2025-05-01T12:00:00.5Z","tags":null,"env":null})");

  // MessagePack timestamps take the shortest of the 4-, 8- and 12-byte forms.
  struct Case {
    base::Time t;
    std::vector<uint8_t> prefix;
  } cases[] = {
      {At(2025, 5, 1, 0), {0xD6, 0xFF}},
      {At(2025, 5, 1, 0, 1), {0xD7, 0xFF}},
      {At(1960, 1, 1, 0, 5), {0xC7, 12, 0xFF}},
  };
  // The first case has whole seconds after 1970 and fits the shortest form; one extra nanosecond
  // needs the 8-byte form; a time before 1970 has negative seconds and needs the 12-byte form.
  // Each time also goes through a full record round trip in MessagePack.
  for (const auto& c : cases) {
    s.When = c.t;
    codec::Value v;
    codec::PutTime(v, c.t, Format::kMsgpack);
    // Serialises the single value, so its first bytes are the extension header and type.
    auto bytes = codec::Value::to_msgpack(v);
    ASSERT_GE(bytes.size(), c.prefix.size());
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), bytes.begin())) << base::FormatRFC3339(c.t);
    Sample back;
    ASSERT_TRUE(Decode(kEncodingMsgpack, *Encode(kEncodingMsgpack, s), back).has_value());
    EXPECT_EQ(back.When, c.t);
  }
}

// Peers write times from year 1 to 9999, and Go's zero time instead of null.
TEST(CodecTest, TimesOverTheWholeRangeAndTheZeroTime) {
  // Covers the first nanosecond of year 1, a leap day, a far-future year and the last nanosecond
  // of 9999; each text must format back unchanged and survive both encodings.
  for (const char* text : {"0001-01-01T00:00:00.000000001Z", "1600-02-29T12:00:00Z", "2300-01-01T00:00:00Z",
                           "9999-12-31T23:59:59.999999999Z"}) {
    Sample s;
    std::string doc = std::string(R"({"when":")") + text + R"("})";
    ASSERT_TRUE(Decode(kEncodingJSON, Bytes(doc.begin(), doc.end()), s).has_value()) << text;
    EXPECT_EQ(base::FormatRFC3339(s.When), text);
    for (const char* mime : {kEncodingJSON, kEncodingMsgpack}) {
      Sample back;
      ASSERT_TRUE(Decode(mime, *Encode(mime, s), back).has_value()) << text << " " << mime;
      EXPECT_EQ(back.When, s.When) << text << " " << mime;
    }
  }
  // Starts from a non-zero time, so the year-1 text must overwrite it with the zero time; a null
  // would have kept it.
  Sample zero;
  zero.When = base::Time::FromUnix(5);
  std::string doc = R"({"when":"0001-01-01T00:00:00Z"})";
  ASSERT_TRUE(Decode(kEncodingJSON, Bytes(doc.begin(), doc.end()), zero).has_value());
  EXPECT_TRUE(zero.When.IsZero());
  // The zero time is written as null, so a peer sending the year-1 text gets null back.
  EXPECT_EQ(ToString(*Encode(kEncodingJSON, zero)), R"({"name":"","count":0,"when":null,"tags":null,"env":null})");
  // The epoch is a time like any other, not "unset".
  zero.When = base::Time::FromUnix(0);
  EXPECT_EQ(ToString(*Encode(kEncodingJSON, zero)),
            R"({"name":"","count":0,"when":"1970-01-01T00:00:00Z","tags":null,"env":null})");
}

TEST(CodecTest, SortedMapsAndAnyValues) {
  nlohmann::json any = nlohmann::json::parse(R"({"b": 1, "a": 2})");
  // EncodeAny writes object keys in sorted order, and a record's map field comes out sorted
  // whatever order it was filled in.
  EXPECT_EQ(ToString(*EncodeAny(kEncodingJSON, any)), R"({"a":2,"b":1})");
  Sample s;
  s.Env = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  EXPECT_NE(ToString(*Encode(kEncodingJSON, s)).find(R"("env":{"a":"2","z":"1"})"), std::string::npos);

  nlohmann::json back;
  // A MessagePack round trip of an arbitrary value gives back an equal value.
  ASSERT_TRUE(DecodeAny(kEncodingMsgpack, *EncodeAny(kEncodingMsgpack, any), back).has_value());
  EXPECT_EQ(back, any);
}

TEST(CodecTest, InvalidUtf8IsReplacedNotFatal) {
  Sample s;
  s.Name = "proc\xFF\xFEname";
  s.Tags = std::vector<std::string>{"ok", "bad\xC3"};
  s.Env = std::map<std::string, std::string>{{"k\x80", "v"}};
  // Encoding replaces invalid bytes in texts, list items and map keys with U+FFFD instead of
  // failing: "\xFF\xFE" becomes two replacement characters and the trailing "\xC3" one.
  auto json = Encode(kEncodingJSON, s);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(ToString(*json),
            "{\"name\":\"proc\xEF\xBF\xBD\xEF\xBF\xBDname\",\"count\":0,\"when\":null,"
            "\"tags\":[\"ok\",\"bad\xEF\xBF\xBD\"],\"env\":{\"k\xEF\xBF\xBD\":\"v\"}}");
  auto packed = Encode(kEncodingMsgpack, s);
  ASSERT_TRUE(packed.has_value());
  Sample back;
  // The MessagePack form carries the same replaced text, as the decoded name shows.
  ASSERT_TRUE(Decode(kEncodingMsgpack, *packed, back).has_value());
  EXPECT_EQ(back.Name, "proc\xEF\xBF\xBD\xEF\xBF\xBDname");
  // Valid multi-byte text is kept as it is.
  EXPECT_EQ(codec::SanitizeUtf8("\xC2\xB5s \xF0\x9F\x98\x80"), "\xC2\xB5s \xF0\x9F\x98\x80");
  // An encoded surrogate is rejected byte by byte, giving one U+FFFD for each of its three bytes.
  EXPECT_EQ(codec::SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(CodecTest, DecodeFailures) {
  Sample s;
  s.Name = "kept";
  // Integer input that is a string, has a fraction, is 2^63 (one past the int64 maximum) or is the
  // uint64 maximum must fail on Sample.count, and an object must fail on the list field.
  struct Case {
    const char* doc;
    const char* message_start;
  } cases[] = {
      {"null", "unable to decode application/json: cannot decode null into document"},
      {"42", "unable to decode application/json: cannot decode number into document"},
      {"{\"count\":\"1\"}", "unable to decode application/json: cannot decode string into field Sample.count"},
      {"{\"count\":1.5}", "unable to decode application/json: cannot decode number into field Sample.count"},
      {"{\"count\":9223372036854775808}", "unable to decode application/json: cannot decode number into field Sample.count"},
      {"{\"count\":18446744073709551615}", "unable to decode application/json: cannot decode number into field Sample.count"},
      {"{\"tags\":{}}", "unable to decode application/json: cannot decode object into field Sample.tags"},
      {"{\"when\":\"yesterday\"}", "unable to decode application/json: field Sample.when"},
      {"{", "unable to decode application/json: parse error"},
  };
  for (const auto& c : cases) {
    // A type other than MessagePack, here text/plain, is read as JSON, so every message names
    // application/json.
    auto r = Decode("text/plain", std::string_view(c.doc), s);
    ASSERT_FALSE(r.has_value()) << c.doc;
    // rfind from position 0 returns 0 only when the message begins with the prefix.
    EXPECT_EQ(r.error().Message().rfind(c.message_start, 0), 0u) << r.error().Message();
  }
  // A single byte the MessagePack reader rejects must fail with the msgpack prefix.
  auto bad = Decode(kEncodingMsgpack, Bytes{0xC1}, s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("unable to decode application/msgpack: ", 0), 0u);
}

TEST(CodecTest, DecodeKeepsAbsentFieldsAndMatchesKeysWithoutCase) {
  Sample s;
  s.Name = "kept";
  s.Count = 3;
  s.Tags = std::vector<std::string>{"x"};
  // COUNT matches count without regard to case, "other" is skipped, null on the text keeps "kept",
  // and null on the optional list resets it.
  ASSERT_TRUE(Decode(kEncodingJSON, std::string_view(R"({"COUNT":7,"tags":null,"other":1,"name":null})"), s));
  EXPECT_EQ(s.Name, "kept");  // null on a text keeps it
  EXPECT_EQ(s.Count, 7);
  EXPECT_FALSE(s.Tags.has_value());
  // A null inside a text list becomes an empty string instead of being dropped.
  ASSERT_TRUE(Decode(kEncodingJSON, std::string_view(R"({"tags":["a",null]})"), s));
  EXPECT_EQ(*s.Tags, (std::vector<std::string>{"a", ""}));
}

// An independent decoder reads what we write: Debian's python3-msgpack.
TEST(CodecTest, MessagePackReadsInPython) {
  Sample s;
  s.Name = std::string(40, 'n');  // str8
  s.Count = -5;
  s.When = At(2025, 5, 1, 12 * 3600, 123456789);
  // An empty but present list is written as an empty array, not null, and the map keys come out in
  // sorted order.
  s.Tags = std::vector<std::string>{};
  s.Env = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  auto packed = Encode(kEncodingMsgpack, s);
  ASSERT_TRUE(packed.has_value());
  std::string out = testing::DecodeWithPythonMsgpack(*packed);
  // The expected text shows the time as whole seconds since the epoch plus the nanoseconds, so the
  // seconds are computed from the same instant without its fraction.
  int64_t secs = duration_cast<seconds>(At(2025, 5, 1, 12 * 3600).time_since_epoch()).count();
  EXPECT_EQ(out, "{\"name\":\"" + std::string(40, 'n') + "\",\"count\":-5,\"when\":[" + std::to_string(secs) +
                     ",123456789],\"tags\":[],\"env\":{\"a\":\"1\",\"b\":\"2\"}}");
}

}  // namespace
}  // namespace corvane::tessary
