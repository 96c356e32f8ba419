#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/e2e/extension/testbed.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

class ExtensionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bed_ = Testbed::Make("e2", why);
    if (!bed_) GTEST_SKIP() << "the end-to-end extension test " << why;
    ASSERT_TRUE(bed_->StartWebServer()) << bed_->WebServerOutput();
    ASSERT_TRUE(bed_->StartShim());
    ASSERT_TRUE(bed_->Client().Enter([&] {
      auto ln = base::ListenTcp("127.0.0.1:0");
      ASSERT_TRUE(ln.has_value());
      raw_ = std::move(*ln);
    }));
    ASSERT_TRUE(bed_->StartExtension()) << bed_->ExtensionOutput();
  }

  void TearDown() override { bed_.reset(); }

  // curl in the client namespace: the body, or "failed".
  std::string Curl(const std::string& url) {
    return steering::testing::Run(bed_->Client().Exec({"curl", "-sS", "--max-time", "20", url})).value_or("failed");
  }
  // The extension re-arms its rules on its own clock; this waits (bounded) for the change.
  bool AwaitSteered(bool want) {
    return bed_->AwaitRules([want](const std::string& r) { return (r.find("table inet corvane") != std::string::npos) == want; });
  }
  std::optional<FlowMetadata> ShimSaw() { return bed_->ShimSaw(); }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<base::Listener> raw_;
};

TEST_F(ExtensionEndToEnd, CurlThroughTheExtensionAndTheShim) {
  EXPECT_FALSE(bed_->Steered());
  // Before the agent's first configuration no tunnel runs to take a message.
  EXPECT_FALSE(bed_->Send(R"({"op":"status"})").steering.value_or(false));

  // First to a plain listener: the preamble as it is on the wire, with curl's real pid and
  // path, every "/" escaped.
  auto r = bed_->Configure(raw_->Port(), {8080});
  ASSERT_TRUE(r.ok) << r.detail.value_or("");
  EXPECT_TRUE(bed_->Steered());
  auto curl = base::testing::ChildProcess::Start(
      bed_->Client().Exec({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "\nstatus=%{http_code}\n",
                           "http://192.0.2.2:8080/page.html"}));
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    auto conn = raw_->Accept(ctx);
    ASSERT_TRUE(conn.has_value());
    (*conn)->SetReadDeadline(std::chrono::system_clock::now() + 20s);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      auto n = (*conn)->Read(std::span<char>(&c, 1));
      if (!n || *n == 0) break;
      line += c;
    }
    // Last comes the extension's descriptor of this connection, for the shim's peer check.
    std::smatch fd;
    ASSERT_TRUE(std::regex_search(line, fd, std::regex(",\"fd\":[0-9]+\\}\n$"))) << line;
    line.replace(static_cast<std::size_t>(fd.position(0)), static_cast<std::size_t>(fd.length(0)), "}\n");
    EXPECT_EQ(line, "CORVANE/1 {\"dstIP\":\"192.0.2.2\",\"dstPort\":8080,\"proto\":\"tcp\",\"pid\":" +
                        std::to_string(curl->Pid()) + ",\"path\":\"\\/usr\\/bin\\/curl\"}\n");
  }
  EXPECT_NE(curl->WaitForLine("status="), "");

  // Then to the daemon's shim, which admits only corvane.proxy and splices to the server.
  ASSERT_TRUE(bed_->Configure(bed_->ShimPort(), {8080}).ok);
  for (const char* url : {"http://192.0.2.2:8080/page.html", "http://[2001:db8::2]:8080/page.html"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Curl(url), "hello through the extension");
    auto saw = ShimSaw();
    ASSERT_TRUE(saw.has_value());
    EXPECT_EQ(saw->Path, "/usr/bin/curl");
    EXPECT_GT(saw->PID, 0);
    EXPECT_EQ(saw->DstPort, 8080);
  }

  // The shim goes away: the flow in hand fails, the rules drop so traffic goes direct, and
  // 5 s later they are armed again; with the shim back, flows reach it again.
  const uint16_t shim_port = bed_->ShimPort();
  bed_->StopShim();
  EXPECT_EQ(Curl("http://192.0.2.2:8080/page.html"), "failed");
  ASSERT_TRUE(AwaitSteered(false));
  EXPECT_EQ(Curl("http://192.0.2.2:8080/page.html"), "hello through the extension");
  ASSERT_TRUE(bed_->StartShim(shim_port));
  ASSERT_TRUE(AwaitSteered(true));
  EXPECT_EQ(Curl("http://192.0.2.2:8080/page.html"), "hello through the extension");
  auto again = ShimSaw();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Path, "/usr/bin/curl");
  EXPECT_EQ(bed_->Send(R"({"op":"status"})").steering, true);

  // Stopping the extension leaves no table of ours, and curl still works.
  bed_->StopExtension();
  EXPECT_FALSE(bed_->Steered());
  EXPECT_EQ(Curl("http://192.0.2.2:8080/page.html"), "hello through the extension");
  EXPECT_FALSE(bed_->Redirector().seen->TryRecv().has_value());
}

}  // namespace
}  // namespace corvane::e2e
