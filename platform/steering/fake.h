// A steering layer without the kernel, for tests of the provider: a tunnel that records the
// settings it is given (and can fail or hold back its completions), and flows injected by
// hand whose application end the test holds.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/steering/steering.h"

namespace corvane::steering {

class FakeTunnel final : public Tunnel {
 public:
  void SetTunnelNetworkSettings(NetworkSettings settings, Completion done) override;

  // Every call's settings, in order (failed ones included).
  std::vector<NetworkSettings> Calls();
  // The settings of the last call that succeeded.
  std::optional<NetworkSettings> Installed();
  // Later calls fail with this error (none: they succeed).
  void FailWith(std::optional<base::Error> err);
  // Holds completions back until released, as a system that answers later does.
  void HoldCompletions(bool hold);
  std::size_t HeldCompletions();
  // Runs the oldest held completion (outside the fake's lock).
  void ReleaseOne();

 private:
  struct Held {
    NetworkSettings settings;
    Completion done;
    std::optional<base::Error> err;
  };
  void Finish(Held h);

  std::mutex mu_;
  std::vector<NetworkSettings> calls_;
  std::optional<NetworkSettings> installed_;
  std::optional<base::Error> fail_;
  bool hold_ = false;
  std::deque<Held> held_;
};

class FakeFlow final : public Flow {
 public:
  struct Spec {
    FlowKind kind = FlowKind::kTcp;
    std::string signing_id;
    std::optional<SourceApp> source;
    std::string hostname;
    std::string address;
    uint16_t port = 0;
    std::optional<base::Error> open_error;  // the open fails with it
  };
  explicit FakeFlow(Spec spec);

  FlowKind Kind() const override { return spec_.kind; }
  std::string SourceSigningIdentifier() const override { return spec_.signing_id; }
  std::optional<SourceApp> Source() const override { return spec_.source; }
  std::string RemoteHostname() const override { return spec_.hostname; }
  std::pair<std::string, uint16_t> RemoteEndpoint() const override { return {spec_.address, spec_.port}; }
  void Open(Completion done) override;
  std::shared_ptr<base::Conn> Stream() override;
  void CloseRead(const std::optional<base::Error>& err) override;
  void CloseWrite(const std::optional<base::Error>& err) override;

  // The application's end of a TCP flow's stream (once).
  std::unique_ptr<base::Conn> TakeApp();
  bool Opened();
  // The closes so far, "read" or "write" followed by ": " and the error text when there was one.
  std::vector<std::string> Closes();

 private:
  Spec spec_;
  std::mutex mu_;
  bool opened_ = false;
  std::shared_ptr<base::Conn> stream_;
  std::unique_ptr<base::Conn> app_;
  std::vector<std::string> closes_;
};

// Hands flows to the provider's handler the way the system would.
class FlowInjector {
 public:
  explicit FlowInjector(FlowHandler handler) : handler_(std::move(handler)) {}
  struct Injected {
    bool taken;
    std::shared_ptr<FakeFlow> flow;
  };
  Injected Inject(FakeFlow::Spec spec);

 private:
  FlowHandler handler_;
};

}  // namespace corvane::steering
