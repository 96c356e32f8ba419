/*
 * Lets the broker drive the transparent proxy provider and the DNS proxy. TunnelProviderAdapter
 * turns the options text into JSON and passes start and app messages straight through; once the
 * provider has stopped, it installs settings without rules. DNSProviderAdapter keeps at most one
 * running proxy in proxy_ under mu_: a start opens sockets, builds the proxy on the shared
 * steering state, starts it and then redirects DNS to it, and a stop undoes these steps in
 * reverse. Port() reads the port under the same lock.
 */
#include "extension/brokeradapters.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace corvane::extension {

TunnelProviderAdapter::TunnelProviderAdapter(std::shared_ptr<TransparentProxyProvider> provider,
                                             steering::Tunnel* tunnel, log::Log log)
    : provider_(std::move(provider)), tunnel_(tunnel), log_(std::move(log)) {}

void TunnelProviderAdapter::StartProxy(std::optional<std::string> options_json,
                                       std::function<void(std::optional<base::Error>)> done) {
  std::optional<nlohmann::json> options;
  if (options_json) {
    // Parsing without exceptions gives a discarded value for bad text, so "{\"version\":2," starts
    // the provider with no options instead of failing the start.
    auto j = nlohmann::json::parse(*options_json, nullptr, /*allow_exceptions=*/false);
    if (!j.is_discarded()) options = std::move(j);
  }
  provider_->StartProxy(options, std::move(done));
}

void TunnelProviderAdapter::StopProxy(int reason, std::function<void()> done) {
  // `this` is captured, so the adapter must still exist when the provider calls back.
  provider_->StopProxy(reason, [this, done = std::move(done)] {
    // Settings that carry only the remote address and no included routes replace the provider's
    // rules, so flows no longer reach the extension.
    steering::NetworkSettings none{.tunnel_remote_address = kTunnelRemoteAddress};
    // A failure is only logged; `done` does not wait for this callback and gets no error.
    tunnel_->SetTunnelNetworkSettings(std::move(none), [log = log_](std::optional<base::Error> err) {
      if (err) log.Error(fmt::format("unable to remove the network rules of the stopped tunnel: {}", *err));
    });
    if (done) done();
  });
}

void TunnelProviderAdapter::HandleAppMessage(std::string data, std::function<void(std::optional<std::string>)> reply) {
  provider_->HandleAppMessage(data, std::move(reply));
}

// Each of the three levels goes to the log method of the same name.
dnsproxy::LogFunc DNSLog(log::Log log) {
  return [log = std::move(log)](dnsproxy::LogLevel level, std::string_view message) {
    switch (level) {
      case dnsproxy::LogLevel::kDebug:
        return log.Debug(message);
      case dnsproxy::LogLevel::kNotice:
        return log.Notice(message);
      case dnsproxy::LogLevel::kError:
        return log.Error(message);
    }
  };
}

// steering_ is built from opts_.state, which works because opts_ is declared before steering_ and
// so is initialised first.
DNSProviderAdapter::DNSProviderAdapter(DNSProviderOptions opts) : opts_(std::move(opts)), steering_(opts_.state) {}

// Resetting under mu_ keeps the proxy's destruction from overlapping a start or stop that is still
// running.
DNSProviderAdapter::~DNSProviderAdapter() {
  std::lock_guard lock(mu_);
  proxy_.reset();
}

void DNSProviderAdapter::StartProxy(std::function<void(std::optional<base::Error>)> done) {
  std::optional<base::Error> failure;
  {
    std::lock_guard lock(mu_);
    // A start while a proxy runs changes nothing and reports success.
    if (!proxy_) {
      // Each failure returns early from the lambda; proxy_ and port_ are set only once every step
      // has succeeded.
      auto started = [&]() -> base::Status {
        auto sockets = dnsproxy::OpenSockets(opts_.addresses, opts_.port);
        if (!sockets) return base::Fail(base::Wrap(sockets.error(), "unable to open the dns proxy's sockets"));
        // The bound port is read back from the sockets because opts_.port 0 lets the system choose
        // one.
        const uint16_t port = sockets->port;
        dnsproxy::DNSProxyProvider::Options o;
        o.sockets = *sockets;
        o.managed_hosts = &steering_;
        o.direct_addresses = &steering_;
        o.lookup = opts_.lookup;
        o.log = opts_.log;
        auto proxy = dnsproxy::DNSProxyProvider::New(std::move(o));
        if (!proxy) return base::Fail(proxy.error());
        (*proxy)->StartProxy(nullptr);
        // The redirect comes after the start, so no query is sent to a proxy that is not running
        // yet. On failure the proxy is stopped, which releases its port for a later start.
        if (auto st = opts_.redirect(port); !st) {
          (*proxy)->StopProxy(netext::kStopReasonUserInitiated, nullptr);
          return base::Fail(base::Wrap(st.error(), "unable to redirect dns to the dns proxy"));
        }
        proxy_ = std::move(*proxy);
        port_ = port;
        return base::Ok();
      }();
      if (!started) failure = started.error();
    }
  }
  // `done` runs after mu_ is released, so the callback can call Port() without blocking on the
  // lock it would otherwise still hold.
  if (done) done(std::move(failure));
}

void DNSProviderAdapter::StopProxy(int reason, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    if (proxy_) {
      // The redirect ends before the proxy stops. A failure is logged when a log is set, and the
      // stop goes ahead anyway.
      if (auto st = opts_.redirect(0); !st && opts_.log) {
        opts_.log(dnsproxy::LogLevel::kError, fmt::format("unable to end the dns redirect: {}", st.error()));
      }
      proxy_->StopProxy(reason, nullptr);
      proxy_.reset();
      port_ = 0;
    }
  }
  if (done) done();
}

uint16_t DNSProviderAdapter::Port() {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace corvane::extension
