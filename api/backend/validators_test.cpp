/*
 * Table-driven checks of the backend validators. Each case runs a value through a validator and
 * compares the exact message, or only its fixed start where a parser's reason follows. Check also
 * asserts the shared error shape (code 422, subject "api", title "Validation Error", the attribute
 * in Data), so a change to MakeErr shows up in every validator test.
 */
#include "api/backend/validators.h"

#include <gtest/gtest.h>

namespace corvane::backend {
namespace {

using Validator = MaybeError (*)(const std::string&, const std::string&);

struct Case {
  std::string value;
  std::string error;  // empty: passes
};

// Runs each case with the same attribute and puts name and value in each failure. The ASSERT
// returns from this helper on the first case that wrongly passes, skipping later rows, because the
// lines below would otherwise read an empty optional.
void Check(const char* name, Validator v, const std::string& attribute, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    MaybeError e = v(attribute, c.value);
    if (c.error.empty()) {
      EXPECT_FALSE(e.has_value()) << name << "(" << c.value << "): " << (e ? e->Description : "");
      continue;
    }
    ASSERT_TRUE(e.has_value()) << name << "(" << c.value << ") passed";
    EXPECT_EQ(e->Description, c.error) << name << "(" << c.value << ")";
    // A starting prefix is enough where the rest is the parser's own reason.
    EXPECT_EQ(e->Code, 422);
    EXPECT_EQ(e->Subject, "api");
    EXPECT_EQ(e->Title, "Validation Error");
    EXPECT_EQ(e->Data->at("attribute"), attribute);
  }
}

// For messages that end in a library's reason: compare the fixed start only.
void CheckPrefix(Validator v, const std::string& value, const std::string& prefix) {
  MaybeError e = v("a", value);
  ASSERT_TRUE(e.has_value()) << value;
  // rfind starting at position 0 can only match at the start, so this is a starts-with test.
  EXPECT_EQ(e->Description.rfind(prefix, 0), 0u) << e->Description;
}

TEST(BackendValidatorsTest, URL) {
  // An empty value passes, and the scheme may be in any case. A scheme with no host, as in
  // "mailto:someone", fails on the hostname.
  Check("ValidateURL", ValidateURL, "tunnelProxyURL",
        {{"", ""},
         {"https://h", ""},
         {"http://[::1]:80", ""},
         {"HTTP://proxy.corp:3128/x?y#z", ""},
         {"h/x", "invalid url: missing scheme"},
         {"http://:80", "invalid url: missing hostname"},
         {"mailto:someone", "invalid url: missing hostname"},
         {"ftp:", "invalid url: missing hostname"}});
  // These fail earlier, while parsing: the message keeps the "invalid url: " start but is neither
  // missing-scheme nor missing-hostname.
  for (const char* bad : {"10.0.0.1:443", ":x", "http://h/%zz", "http://h\x01", "http://[::1"}) {
    CheckPrefix(ValidateURL, bad, "invalid url: ");
    EXPECT_EQ(ValidateURL("a", bad)->Description.find("missing"), std::string::npos) << bad;
  }
}

TEST(BackendValidatorsTest, WebSchemeURL) {
  // The scheme is checked case-insensitively and before the host, so "ftp:" is a bad scheme here
  // while ValidateURL calls it a missing hostname; a bare "h" reports the empty scheme ''.
  Check("ValidateWebSchemeURL", ValidateWebSchemeURL, "tunnelProxyURL",
        {{"", ""},
         {"WSS://h", ""},
         {"http://h", ""},
         {"ws://h:1", ""},
         {"ftp://h", "invalid url: invalid scheme 'ftp'. Must be 'http', 'https', 'ws' or 'wss'"},
         {"h", "invalid url: invalid scheme ''. Must be 'http', 'https', 'ws' or 'wss'"},
         {"ftp:", "invalid url: invalid scheme 'ftp'. Must be 'http', 'https', 'ws' or 'wss'"}});
  CheckPrefix(ValidateWebSchemeURL, "10.0.0.1:443", "invalid url: ");
}

TEST(BackendValidatorsTest, Durations) {
  const std::string bad = "Attribute 'pingInterval' must be valid duration (example: 1h or 30s)";
  // Every number needs a unit ("10" and "1d" fail), a sign is allowed, and an empty value passes.
  Check("ValidateDuration", ValidateDuration, "pingInterval",
        {{"", ""}, {"1h30m", ""}, {"-5m", ""}, {"10", bad}, {"1 h", bad}, {"1d", bad}, {".", bad}});
  const std::string year = "Attribute 'validity' must be not exceed 1y (8760h)";
  const std::string invalid = "Attribute 'validity' must be valid duration (example: 1h or 30s)";
  // Here an empty value fails. The limit is inclusive: 525600m is exactly 8760h and passes, while
  // 8760h0m1s is one second over and fails. Zero and negative values pass.
  Check("ValidateClientTokenValidity", ValidateClientTokenValidity, "validity",
        {{"", invalid},
         {"x", invalid},
         {"8760h", ""},
         {"525600m", ""},
         {"0", ""},
         {"-1h", ""},
         {"8761h", year},
         {"8760h0m1s", year}});
}

TEST(BackendValidatorsTest, Tags) {
  // "k=" plus 1021 bytes is 1023 bytes and passes; one more byte reaches 1024 and fails.
  std::string long_ok = "k=" + std::string(1021, 'v');
  std::string too_long = long_ok + "v";
  // The key may not hold a space but the value may, and extra '=' is fine. Trimming is not limited
  // to ASCII, so a trailing multi-byte white-space character fails.
  Check("ValidateTag", ValidateTag, "subject",
        {{"a=b", ""},
         {"a==b", ""},
         {"a=b c", ""},
         {long_ok, ""},
         {" a=b", "' a=b' must not contain any leading or trailing spaces"},
         {"a=b\xC2\xA0", "'a=b\xC2\xA0' must not contain any leading or trailing spaces"},
         {too_long, "'" + too_long + "' must be less than 1024 bytes"},
         {"", "'' must contain at least one '=' symbol separating two valid words"},
         {"=b", "'=b' must contain at least one '=' symbol separating two valid words"},
         {"a=", "'a=' must contain at least one '=' symbol separating two valid words"},
         {"a b=c", "'a b=c' must contain at least one '=' symbol separating two valid words"}});

  // No conditions passes, but an empty condition is rejected.
  EXPECT_FALSE(ValidateTagsExpression("subject", std::vector<std::vector<std::string>>{}));
  auto empty = ValidateTagsExpression("subject", std::vector<std::vector<std::string>>{{}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Description, "Empty tag expression condition not allowed");
  EXPECT_EQ(empty->Data->at("attribute"), "subject");
  // Conditions are scanned in order, and the first bad tag's own message is returned unchanged.
  auto second = ValidateTagsExpression("subject", std::vector<std::vector<std::string>>{{"a=1"}, {"b=2", "bad"}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Description, "'bad' must contain at least one '=' symbol separating two valid words");
}

TEST(BackendValidatorsTest, Trimmed) {
  // Empty and all-white-space values get the "just white space" message; leading or trailing white
  // space around other text gets the second message.
  Check("ValidateTrimmed", ValidateTrimmed, "name",
        {{"a b", ""},
         {"", "name must not contain just white space."},
         {"   ", "name must not contain just white space."},
         {"\xE3\x80\x80", "name must not contain just white space."},
         {" a", "name must not contain any leading or trailing spaces."},
         {"a\t", "name must not contain any leading or trailing spaces."},
         {"\xE2\x80\x83" "a", "name must not contain any leading or trailing spaces."}});
  EXPECT_EQ(TrimWhiteSpace("\xC2\x85x y\xE2\x80\xA8"), "x y");
  // Bytes that are not valid UTF-8 are not white space and stay.
  EXPECT_EQ(TrimWhiteSpace("\xFFx\xFF"), "\xFFx\xFF");
}

TEST(BackendValidatorsTest, Regexp) {
  // Inline flags and Unicode classes are accepted; an unclosed group and a backreference fail with
  // the engine's reason.
  Check("ValidateRegexp", ValidateRegexp, "fileContentMatch", {{"", ""}, {"(?i)abc", ""}, {"\\d+\\pL", ""}});
  CheckPrefix(ValidateRegexp, "(a", "Invalid regexp: ");
  CheckPrefix(ValidateRegexp, "(a)\\1", "Invalid regexp: ");
}

TEST(BackendValidatorsTest, IPsAndRanges) {
  auto bad = [](const std::string& v) { return "Invalid IP address or range '" + v + "'"; };
  Check("ValidateIPOrRange", ValidateIPOrRange, "driverExcludedAddresses",
        {{"", ""},
         {"1.2.3.4", ""},
         {"fe80::1%en0", ""},
         {"::ffff:1.2.3.4", ""},
         {"2001:DB8::1", ""},
         {"10.1.2.3/8", ""},
         {"::/0", ""},
         {"2001:db8::/128", ""},
         {"01.2.3.4", bad("01.2.3.4")},
         {"1.2.3", bad("1.2.3")},
         {"256.0.0.1", bad("256.0.0.1")},
         {"10.0.0.0/33", bad("10.0.0.0/33")},
         {"10.0.0.0/08", bad("10.0.0.0/08")},
         {"10.0.0.0/+8", bad("10.0.0.0/+8")},
         {"2001:db8::/129", bad("2001:db8::/129")},
         {"fe80::1%", bad("fe80::1%")},
         {"1.2.3.4%eth0", bad("1.2.3.4%eth0")},
         {"1.2.3.4-1.2.3.9", bad("1.2.3.4-1.2.3.9")}});
  // An empty item gets its own message with a zero-based index; a bad item gets the single-value
  // message; an empty list passes.
  auto e = ValidateIPsOrRanges("driverExcludedAddresses", std::vector<std::string>{"1.2.3.4", ""});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Description, "IP at index 1 is empty");
  e = ValidateIPsOrRanges("driverExcludedAddresses", std::vector<std::string>{"1.2.3.4", "x"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Description, bad("x"));
  EXPECT_FALSE(ValidateIPsOrRanges("d", std::vector<std::string>{}));
}

TEST(BackendValidatorsTest, Domain) {
  auto msg = [](const std::string& v, const std::string& why) { return "Invalid domain '" + v + "': " + why; };
  Check("ValidateDomain", ValidateDomain, "domain",
        {{"", ""},
         {"a.b", ""},
         {"a.b.", ""},
         {"localhost", ""},
         {"WWW.a.b", ""},
         {"10.0.0.1:443", ""},
         {"LOCALHOST", msg("LOCALHOST", "must contain at least one dot")},
         {"intranet", msg("intranet", "must contain at least one dot")},
         {"www.a.b", msg("www.a.b", "must not have 'www.' prefix")},
         {"https://a.b", msg("https://a.b", "must not be a full URL")},
         {"a.b:443", msg("a.b:443", "must not be a full URL")},
         {"localhost:8080", msg("localhost:8080", "must not be a full URL")},
         {"a.b/x", msg("a.b/x", "must not contain slashes, query, or fragment")},
         {"a.b#c", msg("a.b#c", "must not contain slashes, query, or fragment")},
         {"a.b?q", msg("a.b?q", "must not contain slashes, query, or fragment")}});
}

TEST(BackendValidatorsTest, WorkloadHashes) {
  // An empty label gives 32 zero digits; group and set hashes share one digest and differ only in
  // the prefix.
  EXPECT_EQ(WorkloadLabelStringToHash(""), std::string(32, '0'));
  EXPECT_EQ(WorkloadGroupHashFromLabel("abc"), "wg-b4963f3f3fad78673ba2744126ca2d52");
  EXPECT_EQ(WorkloadGroupSetHashFromLabel("abc"), "wgs-b4963f3f3fad78673ba2744126ca2d52");

  struct HashCase {
    std::string label, hash;
    bool set;
    std::string error;
  } cases[] = {
      {"", "", false, ""},
      {"abc", "wg-b4963f3f3fad78673ba2744126ca2d52", false, ""},
      {"abc", "wgs-b4963f3f3fad78673ba2744126ca2d52", true, ""},
      {"abc", "wg-B4963F3F3FAD78673BA2744126CA2D52", false, "workload group hash does not match the provided label"},
      {"abc", "wg-b4963f3f3fad78673ba2744126ca2d52", true, "workload group set hash does not match the provided label"},
      {"abc", "", false, "workload group label and hash must both be set or both be empty"},
      {"", "wg-x", true, "workload group label and hash must both be set or both be empty"},
  };
  // Comparison is case-sensitive, so upper-case hex fails, and set picks both the prefix and the
  // message. One side empty fails the pairing rule before any digest is compared.
  for (const auto& c : cases) {
    MaybeError e = ValidateWorkloadHash(c.label, c.hash, "attr", c.set);
    EXPECT_EQ(e ? e->Description : "", c.error) << c.label << " " << c.hash;
    if (e) {
      EXPECT_EQ(e->Data->at("attribute"), "attr");
    }
  }
}

TEST(BackendValidatorsTest, PrincipalShape) {
  // Fields fill in order: Type, the three Has flags, then group label, group hash, set label, set
  // hash.
  struct ShapeCase {
    PrincipalShape p;
    std::string error, attribute;
  } cases[] = {
      {{"App", true, true, false}, "'App' must not have 'User' or 'External' defined.", "app"},
      {{"App", false, false, false}, "'App' must have its information defined.", "app"},
      {{"User", false, false, false}, "'User' must have its information defined.", "user"},
      {{"User", true, true, false}, "'User' must not have 'App' or 'External' defined.", "user"},
      {{"External", false, false, false}, "'External' must have its information defined.", "external"},
      {{"External", false, true, true}, "'External' must not have 'User' or 'App' defined.", "external"},
      {{"app", true, true, false}, "", ""},
      {{"App", true, false, false, "abc", "wg-b4963f3f3fad78673ba2744126ca2d52"}, "", ""},
      {{"App", true, false, false, "abc", "", "", ""},
       "workload group label and hash must both be set or both be empty",
       "principal.app.workloadGroupHash"},
      {{"App", true, false, false, "", "", "abc", "wg-b4963f3f3fad78673ba2744126ca2d52"},
       "workload group set hash does not match the provided label",
       "principal.app.workloadGroupSetHash"},
  };
  // Type matches exactly, so "app" meets no rule and passes with App and User both set. Workload
  // errors name principal.app.* attributes instead of the type.
  for (const auto& c : cases) {
    MaybeError e = ValidatePrincipalShape(c.p);
    EXPECT_EQ(e ? e->Description : "", c.error) << c.p.Type;
    if (e) {
      EXPECT_EQ(e->Data->at("attribute"), c.attribute);
    }
  }
}

TEST(BackendValidatorsTest, NoAttributeMeansNoData) {
  EXPECT_FALSE(MakeErr("", "m").Data.has_value());
  EXPECT_EQ(MakeErr("x", "m").Data->at("attribute"), "x");
}

}  // namespace
}  // namespace corvane::backend
