/*
 * Tests excluded-address parsing, the mapping of setup errors, and the Redirector's run loop
 * against in-process fakes. FakeExtension records every document it is sent and fails sends on
 * request. Switch flips DNS-proxy availability, and Hosts supplies host lists and fires their
 * change signal. The fixture wires these together with a FakeClock, so the 30 s retry fires only
 * when a test advances the clock.
 */
#include "daemon/internal/policy/redirector.h"

#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/internal/policy/macosdriver/controller.h"

namespace corvane::daemon::policy {
namespace {

using base::Context;
using macosdriver::Config;

TEST(Redirector, ExcludedAddresses) {
  auto cidrs = ExcludedCIDRs({"10.0.0.0/8", " 192.168.1.7 ", "fe80::1%eth0", "0.0.0.0/0", "10.1.2.3/8",
                              "::ffff:10.0.0.0/104", "2001:db8::1", "nonsense", "::/0"});
  EXPECT_EQ(cidrs, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.7/32", "10.0.0.0/8", "10.0.0.0/8",
                                             "2001:db8::1/128"}));
  EXPECT_EQ(ParseExcludedAddress("0.0.0.0/0").error().Message(), "'0.0.0.0/0' would exclude all addresses");
  EXPECT_EQ(ParseExcludedAddress("x").error().Message(), "'x' is not an IP address or CIDR range");
}

// Besides the sentinel, each wrapped error still exposes its original: AsSetupError finds it and
// ErrCanceled still matches.
TEST(Redirector, DriverErrors) {
  auto pending = DriverError(macosdriver::MakeSetupError(std::string(macosdriver::kSetupPendingApproval)));
  EXPECT_TRUE(base::Is(pending, ErrDriverWaitingForApproval()));
  EXPECT_NE(macosdriver::AsSetupError(pending), nullptr);
  // The sentinel's text, a colon, then the original message.
  EXPECT_EQ(pending.Message(), "driver is waiting for user approval: network extension setup answered ExtensionSetupPendingApproval");
  auto failed = DriverError(macosdriver::MakeSetupError(std::string(macosdriver::kSetupFailure)));
  EXPECT_TRUE(base::Is(failed, ErrDriverNotInstalled()));
  auto silent = DriverError(base::Errorf("{}: timed out", macosdriver::ErrNoAnswer()));
  EXPECT_TRUE(base::Is(silent, ErrDriverNotInstalled()));
  auto other = DriverError(base::ErrCanceled());
  EXPECT_FALSE(base::Is(other, ErrDriverNotInstalled()));
  EXPECT_TRUE(base::Is(other, base::ErrCanceled()));
}

// The extension side: records every document and answers with the next scripted result.
class FakeExtension final : public ExtensionController {
 public:
  // The document is recorded before the scripted result is chosen, so failed sends count too.
  base::Status Configure(const Context&, Config cfg) override {
    std::lock_guard lock(mu_);
    configured_.push_back(cfg);
    cv_.notify_all();
    if (!failures_.empty()) {
      auto e = failures_.front();
      failures_.pop_front();
      return base::Fail(e);
    }
    return base::Ok();
  }
  base::Status Stop(const Context&) override {
    std::lock_guard lock(mu_);
    ++stops_;
    cv_.notify_all();
    return base::Ok();
  }
  // Waits (bounded) until n documents were sent.
  std::vector<Config> AwaitConfigured(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return configured_.size() >= n; });
    return configured_;
  }
  int Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  void FailNext(base::Error e) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(e));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Config> configured_;
  std::deque<base::Error> failures_;
  int stops_ = 0;
};

// Atomic because the redirector task reads it on its own thread.
class Switch final : public DNSProxyAvailability {
 public:
  bool Available() override { return on.load(); }
  std::atomic<bool> on{true};
};

// Every subscriber gets the same signal, and Set notifies only after releasing the lock.
class Hosts final : public HostSource {
 public:
  std::optional<vantry::Info> Info() const override {
    std::lock_guard lock(mu_);
    return info_;
  }
  std::shared_ptr<base::Signal> Subscribe() override { return signal_; }
  void Set(vantry::Info info) {
    {
      std::lock_guard lock(mu_);
      info_ = std::move(info);
    }
    signal_->Notify();
  }

 private:
  mutable std::mutex mu_;
  std::optional<vantry::Info> info_;
  std::shared_ptr<base::Signal> signal_ = std::make_shared<base::Signal>();
};

class RedirectorRun : public ::testing::Test {
 protected:
  // The configured processes hold a backslash path and a name already in the built-in list, to
  // test normalising and merging.
  void SetUp() override {
    hosts_->Set(vantry::Info{.excluded_hosts = {"direct.test"}, .hosts = {"*.managed.test"}});
    redirector_ = std::make_unique<Redirector>(
        ExtensionRedirectorConfig{.DNSProxy = dns_, .Extension = ext_, .Ports = {80, 443}}, nullptr,
        RedirectorConfig{.BlockQUIC = true,
                         .ExcludedAddresses = {"10.0.0.0/8"},
                         .ExcludedProcesses = {"C:\\Tools\\ssh.exe", "ZscalerTunnel"},
                         .ShimPort = 8082,
                         .IManager = hosts_,
                         .Pauser = pauser_},
        &clock_);
  }

  // Drives the retry timer; tests advance it by hand.
  base::FakeClock clock_;
  std::shared_ptr<FakeExtension> ext_ = std::make_shared<FakeExtension>();
  std::shared_ptr<Switch> dns_ = std::make_shared<Switch>();
  std::shared_ptr<Hosts> hosts_ = std::make_shared<Hosts>();
  std::shared_ptr<modes::Pauser> pauser_ = modes::NewPauser();
  std::unique_ptr<Redirector> redirector_;
};

// Walks one session through each reason to send, in order, counting documents as it goes.
TEST_F(RedirectorRun, SendsUpdatesAndTearsDown) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  base::CancelOnExit guard(cancel);  // a failed check must not leave the task running
  auto done = redirector_->Run(ctx);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  auto sent = ext_->AwaitConfigured(1);
  ASSERT_EQ(sent.size(), 1u);
  const Config& first = sent[0];
  EXPECT_TRUE(first.BlockQUIC);
  EXPECT_TRUE(first.DNSProxy);
  EXPECT_EQ(first.ShimPort, 8082);
  EXPECT_EQ(*first.Ports, (std::vector<uint16_t>{80, 443}));
  EXPECT_EQ(first.ExcludedCIDRs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(first.ManagedHosts, std::vector<std::string>{"*.managed.test"});
  // Sorted, with the duplicate built-in name present only once.
  EXPECT_EQ(first.ExcludedProcessNames,
            (std::vector<std::string>{"/Applications/Netskope Client.app/*", "/Applications/Zscaler/*", "C:/Tools/ssh.exe",
                                      "ZscalerTunnel", "com.netskope.client.Netskope-Client.NetskopeClientMacAppProxy"}));

  // Pausing sends an empty port list without QUIC blocking; resuming sends the full one.
  pauser_->Set(true, false);
  // The pause signal alone wakes the loop, and the port change triggers the send.
  sent = ext_->AwaitConfigured(2);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[1].Ports.has_value());
  EXPECT_TRUE(sent[1].Ports->empty());
  EXPECT_FALSE(sent[1].BlockQUIC);
  EXPECT_NE(sent[1].ToJSON().find(R"("ports":[])"), std::string::npos);
  pauser_->Set(false, false);
  sent = ext_->AwaitConfigured(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(*sent[2].Ports, (std::vector<uint16_t>{80, 443}));

  // A host signal that changes nothing compared sends nothing; new managed hosts are sent.
  hosts_->Set(vantry::Info{.excluded_hosts = {"direct.test"}, .hosts = {"*.managed.test"}});
  hosts_->Set(vantry::Info{.excluded_hosts = {"direct.test"}, .hosts = {"*.managed.test", "new.test"}});
  // Exactly four documents: the first Set matched the last document sent, so only the second
  // produced one.
  sent = ext_->AwaitConfigured(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].ManagedHosts, (std::vector<std::string>{"*.managed.test", "new.test"}));

  // Without the DNS proxy the document carries no host lists.
  dns_->on = false;
  // Flipping the switch wakes nothing; this host signal makes the loop rebuild the document, which
  // now lacks the proxy and its host lists.
  hosts_->Set(vantry::Info{.excluded_hosts = {"direct.test"}, .hosts = {"*.managed.test", "new.test"}});
  sent = ext_->AwaitConfigured(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_FALSE(sent[4].DNSProxy);
  EXPECT_TRUE(sent[4].ManagedHosts.empty());

  // A failed update is retried after 30 s.
  dns_->on = true;
  // The failed send is still recorded, as the sixth document.
  ext_->FailNext(base::MakeError("client went away"));
  hosts_->Set(vantry::Info{.excluded_hosts = {}, .hosts = {"*.managed.test"}});
  sent = ext_->AwaitConfigured(6);
  ASSERT_EQ(sent.size(), 6u);
  // Waits until the retry timer exists, so the advance cannot happen before it is armed.
  ASSERT_TRUE(clock_.AwaitPending(1));
  // Firing the timer resends: the failed document was never stored as prior, so it still differs.
  clock_.Advance(std::chrono::seconds(30));
  sent = ext_->AwaitConfigured(7);
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[6].ManagedHosts, std::vector<std::string>{"*.managed.test"});

  // The end of the session tears the extension down, then the done channel closes.
  cancel();
  // The channel closes only after teardown, so exactly one stop is recorded by now.
  EXPECT_FALSE((*done)->Recv(Context::Background()).has_value());
  EXPECT_EQ(ext_->Stops(), 1);
}

// A session that starts paused steers nothing from its first document on, and the resume that
// follows is sent: the pause switch is watched from before the first document went out.
TEST_F(RedirectorRun, StartsPausedAndResumes) {
  // Paused before Run, so the first document already steers no ports.
  pauser_->Set(true, false);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  base::CancelOnExit guard(cancel);
  auto done = redirector_->Run(ctx);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  // The resume comes right after Run. It is not lost because the pause signal was subscribed
  // before the first document went out.
  pauser_->Set(false, false);
  auto sent = ext_->AwaitConfigured(2);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[0].Ports.has_value());
  EXPECT_TRUE(sent[0].Ports->empty());
  EXPECT_FALSE(sent[0].BlockQUIC);
  EXPECT_EQ(*sent[1].Ports, (std::vector<uint16_t>{80, 443}));
  EXPECT_TRUE(sent[1].BlockQUIC);
  cancel();
  EXPECT_FALSE((*done)->Recv(Context::Background()).has_value());
}

// The background context is never done, so the failed first send is followed by a teardown.
TEST_F(RedirectorRun, FailedFirstSetup) {
  ext_->FailNext(macosdriver::MakeSetupError(std::string(macosdriver::kSetupPendingApproval)));
  auto r = redirector_->Run(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDriverWaitingForApproval()));
  EXPECT_TRUE(r.error().Message().starts_with("unable to configure the network extension: "));
  EXPECT_EQ(ext_->Stops(), 1);

  // These redirectors fail in Run before any task starts, so their destructors have nothing to
  // join.
  Redirector no_shim(ExtensionRedirectorConfig{.Extension = ext_}, nullptr, RedirectorConfig{});
  EXPECT_EQ(no_shim.Run(Context::Background()).error().Message(), "refusing to configure the extension with no shim port");
  Redirector no_ext(ExtensionRedirectorConfig{}, nullptr, RedirectorConfig{.ShimPort = 1});
  EXPECT_TRUE(base::Is(no_ext.Run(Context::Background()).error(), ErrDriverNotInstalled()));
}

}  // namespace
}  // namespace corvane::daemon::policy
