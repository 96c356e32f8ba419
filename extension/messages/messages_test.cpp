/*
 * Tests the message codec. It decodes every member and checks the fixed encoded order with escaped
 * slashes, and that absent and empty members stay apart. It checks rejection of ill-typed or
 * out-of-range input, asserting exact texts where the extension writes them. It covers request and
 * response round trips and the error texts. It also checks agreement with Python's JSON reader,
 * run as a child process with a timeout.
 */
#include "extension/messages/messages.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace corvane::extension::messages {
namespace {

TEST(ExtensionConfig, DecodesEveryMemberAndEncodesWithEscapedSlashes) {
  // Members are out of order and "bootSession" is unknown; decoding must accept both.
  auto c = ExtensionConfig::Decode(R"({"blockQUIC":true,"dnsProxy":false,"excludedCIDRs":["10.0.0.0/8"],
      "excludedHosts":["*.corp.example"],"excludedProcessNames":["/usr/bin/ssh","Zoom*"],"managedHosts":["*.ai.example"],
      "ports":[443,80],"selfExecutablePaths":["/opt/corvane/bin/corvaned"],"selfSigningIDs":["corvane.daemon"],
      "shimPort":9443,"version":2,"bootSession":"ignored"})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->version, 2);
  EXPECT_EQ(c->shimPort, 9443);
  EXPECT_EQ(c->ports, (std::vector<uint16_t>{443, 80}));
  EXPECT_EQ(c->blockQUIC, true);
  EXPECT_EQ(c->dnsProxy, false);
  EXPECT_EQ(c->excludedCIDRs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(c->excludedHosts, std::vector<std::string>{"*.corp.example"});
  EXPECT_EQ(c->excludedProcessNames, (std::vector<std::string>{"/usr/bin/ssh", "Zoom*"}));
  EXPECT_EQ(c->managedHosts, std::vector<std::string>{"*.ai.example"});
  EXPECT_EQ(c->selfExecutablePaths, std::vector<std::string>{"/opt/corvane/bin/corvaned"});
  EXPECT_EQ(c->selfSigningIDs, std::vector<std::string>{"corvane.daemon"});
  EXPECT_FALSE(c->IsTeardown());

  // The expected text follows ToJSON's insertion order rather than the input's, with every "/"
  // written as "\/".
  EXPECT_EQ(c->Encode(),
            R"({"version":2,"shimPort":9443,"ports":[443,80],"blockQUIC":true,"dnsProxy":false,)"
            R"("selfSigningIDs":["corvane.daemon"],"selfExecutablePaths":["\/opt\/corvane\/bin\/corvaned"],)"
            R"("excludedCIDRs":["10.0.0.0\/8"],"excludedProcessNames":["\/usr\/bin\/ssh","Zoom*"],)"
            R"("excludedHosts":["*.corp.example"],"managedHosts":["*.ai.example"]})");
  // Re-decoding the escaped output must give an equal value, which shows that "\/" reads back as
  // "/".
  auto back = ExtensionConfig::Decode(c->Encode());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *c);
}

// Each case gives the teardown verdict and the exact re-encoding. A null list vanishes while []
// survives, and a version of 2.0 is written back as 2.
TEST(ExtensionConfig, AbsentAndEmptyStayApart) {
  struct Case {
    const char* doc;
    bool teardown;
    const char* encoded;
  } cases[] = {
      {R"({"version":2,"shimPort":0})", true, R"({"version":2,"shimPort":0})"},
      {R"({"version":2,"shimPort":5000,"ports":null})", true, R"({"version":2,"shimPort":5000})"},
      {R"({"version":2,"shimPort":5000,"ports":[]})", true, R"({"version":2,"shimPort":5000,"ports":[]})"},
      {R"({"version":2,"shimPort":5000,"ports":[443]})", false, R"({"version":2,"shimPort":5000,"ports":[443]})"},
      {R"({"version":1,"shimPort":5000,"ports":[443],"excludedHosts":[],"blockQUIC":false})", false,
       R"({"version":1,"shimPort":5000,"ports":[443],"blockQUIC":false,"excludedHosts":[]})"},
      {R"({"version":2.0,"shimPort":1,"dnsProxy":null,"managedHosts":null})", true, R"({"version":2,"shimPort":1})"},
  };
  // ASSERT stops the whole test at the first document that fails to decode.
  for (const auto& c : cases) {
    auto d = ExtensionConfig::Decode(c.doc);
    ASSERT_TRUE(d.has_value()) << c.doc << ": " << d.error().Message();
    EXPECT_EQ(d->IsTeardown(), c.teardown) << c.doc;
    EXPECT_EQ(d->Encode(), c.encoded) << c.doc;
  }
}

// A null error means only the failure is checked, because the text comes from generic readers
// whose wording is not pinned here.
TEST(ExtensionConfig, RejectsWhatDoesNotFit) {
  struct Case {
    const char* doc;
    const char* error;  // the exact text where the extension itself names the error
  } cases[] = {
      {R"({"shimPort":1,"ports":[443]})", "missing member \"version\""},
      {R"({"version":3})", "unsupported extension config version 3, expected 2"},
      {R"({"version":0,"shimPort":1})", "unsupported extension config version 0, expected 2"},
      {R"({"version":-1,"shimPort":1})", "unsupported extension config version -1, expected 2"},
      {R"({"version":9223372036854775807,"shimPort":1})",
       "unsupported extension config version 9223372036854775807, expected 2"},
      {R"({"version":18446744073709551615,"shimPort":1})", nullptr},
      {R"({"version":1e300,"shimPort":1})", nullptr},
      {R"({"version":2.5,"shimPort":1})", nullptr},
      {R"({"version":"2","shimPort":1})", nullptr},
      {R"({"version":null,"shimPort":1})", "member \"version\" is null"},
      {R"({"version":2})", "missing member \"shimPort\""},
      {R"({"version":2,"shimPort":70000})", nullptr},
      {R"({"version":2,"shimPort":-1})", nullptr},
      {R"({"version":2,"shimPort":1,"ports":[80,70000]})", nullptr},
      {R"({"version":2,"shimPort":1,"ports":["80"]})", nullptr},
      {R"({"version":2,"shimPort":1,"ports":80})", nullptr},
      {R"({"version":2,"shimPort":1,"blockQUIC":1})", "member \"blockQUIC\" is a number, not a Boolean"},
      {R"({"version":2,"shimPort":1,"managedHosts":"x"})", nullptr},
      {R"({"version":2,"shimPort":1,"excludedCIDRs":[1]})", nullptr},
      {"[]", nullptr},
      {"nope", nullptr},
      {"", nullptr},
  };
  // Every document must fail; the message is compared only where the case gives one.
  for (const auto& c : cases) {
    auto d = ExtensionConfig::Decode(c.doc);
    ASSERT_FALSE(d.has_value()) << c.doc;
    if (c.error) {
      EXPECT_EQ(d.error().Message(), c.error) << c.doc;
    }
  }
  // {"version":5} lacks "shimPort", yet the version check comes first, so the payload is the
  // version case holding 5.
  auto v = ExtensionConfig::Decode(R"({"version":5})");
  const auto* e = base::As<ExtensionError>(v.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->which, ExtensionError::Case::kUnsupportedConfigVersion);
  EXPECT_EQ(e->value, 5);
}

TEST(ProviderMessages, RequestsAndResponses) {
  auto status = ProviderRequest::Decode(R"({"op":"status"})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->op, Operation::kStatus);
  EXPECT_FALSE(status->config.has_value());
  EXPECT_EQ(status->Encode(), R"({"op":"status"})");

  // The re-encoding must equal the input exactly, because the input already uses the canonical
  // member order.
  auto configure = ProviderRequest::Decode(R"({"op":"configure","config":{"version":2,"shimPort":7,"ports":[443]}})");
  ASSERT_TRUE(configure.has_value());
  EXPECT_EQ(configure->op, Operation::kConfigure);
  ASSERT_TRUE(configure->config.has_value());
  EXPECT_EQ(configure->config->shimPort, 7);
  EXPECT_EQ(configure->Encode(), R"({"op":"configure","config":{"version":2,"shimPort":7,"ports":[443]}})");
  // A null config counts as absent instead of failing.
  EXPECT_FALSE(ProviderRequest::Decode(R"({"op":"stop","config":null})")->config.has_value());

  // These cover a case-mismatched name, an unknown name, a null or numeric op, a missing op, a
  // nested bad version and a non-object config.
  for (const char* bad : {R"({"op":"Stop"})", R"({"op":"restart"})", R"({"op":null})", R"({"op":1})", R"({})",
                          R"({"op":"configure","config":{"version":3,"shimPort":1}})", R"({"op":"stop","config":7})"}) {
    EXPECT_FALSE(ProviderRequest::Decode(bad).has_value()) << bad;
  }
  // The nested version error passes through the request decoder with its text unchanged.
  EXPECT_EQ(ProviderRequest::Decode(R"({"op":"configure","config":{"version":3}})").error().Message(),
            "unsupported extension config version 3, expected 2");

  // Success writes steering and no detail, even when steering is false.
  EXPECT_EQ(ProviderResponse::Success(false).Encode(), R"({"ok":true,"steering":false})");
  // Failure writes no steering, and the slash in the detail is escaped.
  EXPECT_EQ(ProviderResponse::Failure("a/b").Encode(), R"({"ok":false,"detail":"a\/b"})");
  auto ok = ProviderResponse::Decode(R"({"ok":true})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->ok);
  EXPECT_FALSE(ok->detail.has_value());
  EXPECT_FALSE(ok->steering.has_value());
  // "no\/way" decodes to "no/way", and the null steering decodes to absent.
  auto failed = ProviderResponse::Decode(R"({"ok":false,"detail":"no\/way","steering":null})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->detail, "no/way");
  EXPECT_FALSE(ProviderResponse::Decode(R"({"detail":"x"})").has_value());
  EXPECT_FALSE(ProviderResponse::Decode(R"({"ok":"yes"})").has_value());
}

// Pins each description, including the version error naming 2 as expected even for -1.
TEST(ExtensionError, Texts) {
  EXPECT_EQ(ExtensionError::UnsupportedConfigVersion(-1).Message(), "unsupported extension config version -1, expected 2");
  EXPECT_EQ(ExtensionError::PreambleTooLarge(4097, 4096).Message(), "preamble of 4097 bytes exceeds the 4096 byte cap");
  EXPECT_EQ(ExtensionError::TooManyPorts(65).Message(), "65 ports exceeds the network rule budget");
  EXPECT_EQ(ExtensionError::NoConfiguration().Message(), "no configuration has been supplied by the agent");
}

// Python's JSON reader, an independent peer, reads what we write back to the same document:
// escaped slashes, control characters and non-ASCII text included; invalid UTF-8 arrives as
// U+FFFD rather than breaking the document.
TEST(ExtensionConfig, AnIndependentReaderAgrees) {
  // The config keeps the default version of 2 and the minimum fields that make it non-teardown.
  ExtensionConfig c;
  c.shimPort = 1;
  c.ports = std::vector<uint16_t>{443};
  // The names contain slashes, a space, quotes, a backslash, a tab, control byte 0x01, a valid
  // two-byte UTF-8 letter and the invalid byte 0xff.
  c.excludedProcessNames = std::vector<std::string>{"/opt/a b/\"q\"\\x\t\x01", "Zoom\xc3\xa9", "bad\xff"};
  // A 30-second deadline bounds the child process, and the guard cancels the context however the
  // test exits.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::CancelOnExit guard(cancel);
  // The encoded document goes in as one argument. Python decodes it and re-dumps the list with
  // ensure_ascii, so its output is plain ASCII.
  auto r = base::RunProcess(
      ctx, {{"/usr/bin/python3", "-c",
             "import json,sys; d=json.loads(sys.argv[1]); print(json.dumps(d['excludedProcessNames'], ensure_ascii=True))",
             c.Encode()}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "[\"/opt/a b/\\\"q\\\"\\\\x\\t\\u0001\", \"Zoom\\u00e9\", \"bad\\ufffd\"]\n") << r->err;
}

}  // namespace
}  // namespace corvane::extension::messages
