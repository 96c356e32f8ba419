// Providers for tests of the broker and of its clients: they record what they are asked and
// answer as the test sets them to.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "platform/netext/broker.h"

namespace corvane::netext {

class FakeTunnelProvider : public TunnelProvider {
 public:
  enum class Start { kSucceed, kFail, kNever };

  void StartProxy(std::optional<std::string> options, std::function<void(std::optional<base::Error>)> done) override {
    Start mode;
    {
      std::lock_guard lock(mu_);
      starts_.push_back(options);
      mode = start_;
      if (mode == Start::kNever) held_start_ = done;
    }
    started.TrySend(options.value_or(""));
    if (mode == Start::kSucceed) done(std::nullopt);
    if (mode == Start::kFail) done(base::MakeError("the provider refused to start"));
  }
  void StopProxy(int reason, std::function<void()> done) override {
    {
      std::lock_guard lock(mu_);
      stops_.push_back(reason);
    }
    stopped.TrySend(reason);
    done();
  }
  void HandleAppMessage(std::string data, std::function<void(std::optional<std::string>)> reply) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(data);
      answer = reply_;
    }
    messages.TrySend(data);
    if (!answer) {
      // Answers as the transparent proxy does: steering after configure, none after stop.
      auto j = nlohmann::json::parse(data, nullptr, false);
      const std::string op = j.is_object() ? j.value("op", "") : "";
      answer = op == "stop" ? R"({"ok":true,"steering":false})" : R"({"ok":true,"steering":true})";
    }
    reply(answer == "<none>" ? std::nullopt : answer);
  }

  void SetStart(Start s) {
    std::lock_guard lock(mu_);
    start_ = s;
  }
  // Every later message gets this reply ("<none>" for no reply); nullopt answers as above.
  void SetReply(std::optional<std::string> r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  // Completes a start held by Start::kNever.
  void ReleaseStart(std::optional<base::Error> err = std::nullopt) {
    std::function<void(std::optional<base::Error>)> done;
    {
      std::lock_guard lock(mu_);
      done = std::move(held_start_);
    }
    if (done) done(std::move(err));
  }

  base::Chan<std::string> started{64};
  base::Chan<int> stopped{64};
  base::Chan<std::string> messages{64};

 private:
  std::mutex mu_;
  Start start_ = Start::kSucceed;
  std::optional<std::string> reply_;
  std::function<void(std::optional<base::Error>)> held_start_;
  std::vector<std::optional<std::string>> starts_;
  std::vector<int> stops_;
  std::vector<std::string> messages_;
};

class FakeDNSProvider : public DNSProvider {
 public:
  void StartProxy(std::function<void(std::optional<base::Error>)> done) override {
    events.TrySend("start");
    if (failing_starts.load() > 0) {
      failing_starts.fetch_sub(1);
      return done(base::MakeError("address already in use"));
    }
    done(std::nullopt);
  }
  void StopProxy(int, std::function<void()> done) override {
    events.TrySend("stop");
    done();
  }
  base::Chan<std::string> events{64};
  // The next this many starts fail.
  std::atomic<int> failing_starts{0};
};

}  // namespace corvane::netext
