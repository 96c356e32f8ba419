/*
 * Test doubles for the steering layer. FakeTunnel records every settings call, takes the failure
 * that is set at the moment of the call, and either completes at once or keeps completions in a
 * queue that ReleaseOne empties oldest first. FakeFlow gives a TCP flow a socket pair: the
 * provider uses one end as the stream and the test takes the other through TakeApp. FlowInjector
 * passes each new flow to the handler.
 */
#include "platform/steering/fake.h"

#include <sys/socket.h>

#include <cstdlib>

namespace corvane::steering {

void FakeTunnel::SetTunnelNetworkSettings(NetworkSettings settings, Completion done) {
  Held h;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(settings);
    // fail_ is read at call time, so a later FailWith does not change how a held completion ends.
    h = Held{std::move(settings), std::move(done), fail_};
    if (hold_) {
      held_.push_back(std::move(h));
      return;
    }
  }
  // Finish runs after the lock is released, so a completion can call back into the fake without
  // deadlock.
  Finish(std::move(h));
}

void FakeTunnel::Finish(Held h) {
  {
    std::lock_guard lock(mu_);
    // Failed calls leave the previously installed settings as they were.
    if (!h.err) installed_ = h.settings;
  }
  if (h.done) h.done(h.err);
}

std::vector<NetworkSettings> FakeTunnel::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<NetworkSettings> FakeTunnel::Installed() {
  std::lock_guard lock(mu_);
  return installed_;
}

void FakeTunnel::FailWith(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

void FakeTunnel::HoldCompletions(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

std::size_t FakeTunnel::HeldCompletions() {
  std::lock_guard lock(mu_);
  return held_.size();
}

void FakeTunnel::ReleaseOne() {
  Held h;
  {
    std::lock_guard lock(mu_);
    // With nothing held, this does nothing.
    if (held_.empty()) return;
    h = std::move(held_.front());
    held_.pop_front();
  }
  Finish(std::move(h));
}

FakeFlow::FakeFlow(Spec spec) : spec_(std::move(spec)) {
  // Only TCP flows get a socket pair; other kinds keep null stream_ and app_.
  if (spec_.kind != FlowKind::kTcp) return;
  auto pair = base::SocketPair();
  if (!pair) std::abort();  // out of descriptors: the test cannot go on
  stream_ = std::move(pair->first);
  app_ = std::move(pair->second);
}

void FakeFlow::Open(Completion done) {
  {
    std::lock_guard lock(mu_);
    // Open fails exactly when the spec carries open_error, and that error is passed to the
    // completion.
    opened_ = !spec_.open_error.has_value();
  }
  done(spec_.open_error);
}

std::shared_ptr<base::Conn> FakeFlow::Stream() {
  std::lock_guard lock(mu_);
  // Until a successful Open, the provider sees no stream.
  return opened_ ? stream_ : nullptr;
}

void FakeFlow::CloseRead(const std::optional<base::Error>& err) {
  std::lock_guard lock(mu_);
  // Every close is recorded, even on flows that have no stream.
  closes_.push_back(err ? "read: " + err->Message() : "read");
  if (!stream_) return;
  if (err) {
    // A close with an error shuts the whole stream, while a clean one shuts only the read half.
    stream_->Close();
  } else {
    ::shutdown(stream_->Fd(), SHUT_RD);
  }
}

void FakeFlow::CloseWrite(const std::optional<base::Error>& err) {
  std::lock_guard lock(mu_);
  closes_.push_back(err ? "write: " + err->Message() : "write");
  if (!stream_) return;
  if (err) {
    stream_->Close();
  } else {
    (void)stream_->CloseWrite();
  }
}

std::unique_ptr<base::Conn> FakeFlow::TakeApp() {
  std::lock_guard lock(mu_);
  // The first call moves the end out, so every later call returns null.
  return std::move(app_);
}

bool FakeFlow::Opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::string> FakeFlow::Closes() {
  std::lock_guard lock(mu_);
  return closes_;
}

FlowInjector::Injected FlowInjector::Inject(FakeFlow::Spec spec) {
  auto flow = std::make_shared<FakeFlow>(std::move(spec));
  // The flow is returned whether or not the handler took it, so the test can look at it either
  // way.
  bool taken = handler_(flow);
  return {taken, flow};
}

}  // namespace corvane::steering
