// corvane.proxy: the network extension, a root service. It steers the machine's TCP flows to
// the steered ports into the daemon's loopback shim, behind a flow preamble, as the agent's
// configuration says, and while DNS steering is on it runs the DNS proxy with the machine's
// DNS redirected to it. The control library reaches it through the broker's socket, which
// starts and stops the transparent proxy's tunnel (with the configuration as start options),
// carries provider messages and switches the DNS proxy; the saved configurations bring both
// back when the service starts again.
//
//   corvane.proxy [--listen-port N] [--dns-port N] [--mark M] [--support-dir DIR]
//                 [--control-socket PATH] [--client-group NAME] [--debug]
//   corvane.proxy --cleanup      removes the steering rules (after a crash, at uninstall)
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/limits.h"
#include "base/process.h"
#include "extension/brokeradapters.h"
#include "extension/extensionlog.h"
#include "extension/log/supportfolder.h"
#include "extension/savedconfig.h"
#include "extension/transparentproxyprovider.h"
#include "platform/consoleuser/consoleuser.h"
#include "platform/netext/broker.h"
#include "platform/peercred/peercred.h"
#include "platform/steering/linux.h"
#include "platform/unifiedlog/unifiedlog.h"
#include "quorix/signal.h"

using namespace corvane;

namespace {

// The broker's saved tunnel and DNS proxy configurations, in the support folder.
constexpr const char* kPreferencesName = "corvane.extension.preferences.json";

struct Flags {
  uint16_t listen_port = 15001;
  uint16_t dns_port = 15053;
  uint32_t mark = steering::kAgentMark;
  std::string support_dir = extension::log::SupportFolder::System();
  std::string control_socket = netext::BrokerSocketPath();
  std::string client_group;
  bool debug = false;
  bool cleanup = false;
};

// The kernel's copy of the direct addresses: connections to them are not redirected at all.
class KernelDirectAddresses final : public extension::DirectMirror {
 public:
  explicit KernelDirectAddresses(steering::LinuxSteering* kernel) : kernel_(kernel) {}
  void Direct(const base::IpAddr& ip, std::chrono::seconds lifetime) override { kernel_->AddDirect(ip, lifetime); }
  void NotDirect(const base::IpAddr& ip) override { kernel_->RemoveDirect(ip); }
  void Forget() override { kernel_->FlushDirect(); }

 private:
  steering::LinuxSteering* kernel_;
};

int Run(const Flags& flags) {
  // Every flow holds descriptors; the 1024 of a default soft limit run out after about a
  // hundred.
  base::RaiseDescriptorLimit();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Before any thread starts, so that every thread inherits the blocked signals.
  quorix::InstallSIGINTHandler(cancel);
  extension::log::SupportFolder::SetSystem(flags.support_dir);
  unifiedlog::SetDebugEnabled(flags.debug);
  auto log = extension::ExtensionLog::For("flow");

  // The provider is made after the layer it steers through; flows arriving in between are
  // left to the system.
  auto slot = std::make_shared<std::weak_ptr<extension::TransparentProxyProvider>>();
  auto layer = steering::LinuxSteering::New(
      steering::LinuxOptions{
          .listen_port = flags.listen_port,
          .mark = flags.mark,
          .on_error = [log](std::string_view e) { log.Error(std::string(e)); },
      },
      [slot](const std::shared_ptr<steering::Flow>& flow) {
        auto provider = slot->lock();
        return provider && provider->HandleNewFlow(flow);
      });
  if (!layer) {
    std::cerr << "corvane.proxy: " << layer.error().Message() << "\n";
    return 1;
  }
  auto saved = std::make_shared<extension::SavedConfig>(
      flags.support_dir + "/" + extension::kSavedConfigName, extension::ExtensionLog::For("config"));
  auto provider = extension::TransparentProxyProvider::New(extension::ProviderOptions{
      .tunnel = layer->get(),
      .saved = saved,
      .log = log,
  });
  *slot = provider;

  std::optional<gid_t> client_group;
  if (!flags.client_group.empty()) {
    client_group = peercred::GroupID(flags.client_group);
    if (!client_group) {
      std::cerr << "corvane.proxy: no group named " << flags.client_group << "\n";
      (*layer)->Stop();
      return 1;
    }
  }

  steering::LinuxSteering* kernel = layer->get();
  const auto& direct = extension::DNSSteering::Shared().directAddresses;
  direct->SetMirror(std::make_shared<KernelDirectAddresses>(kernel));
  extension::TunnelProviderAdapter tunnel(provider, kernel, log);
  std::vector<std::string> dns_addresses = {"127.0.0.1"};
  if (kernel->IPv6()) dns_addresses.emplace_back("::1");
  extension::DNSProviderAdapter dns(extension::DNSProviderOptions{
      .addresses = dns_addresses,
      .port = flags.dns_port,
      .redirect = [kernel](uint16_t port) { return kernel->RedirectDNS(port); },
      .log = extension::DNSLog(extension::ExtensionLog::For("dns")),
  });
  // Starts what the saved configurations enable: the tunnel by its on-demand rule (the
  // provider then takes the configuration saved in this boot) and the DNS proxy.
  auto broker = netext::Broker::Start(netext::BrokerOptions{
      .socket_path = flags.control_socket,
      .preferences_path = flags.support_dir + "/" + kPreferencesName,
      .client_group = client_group,
      .console_user = [console = std::shared_ptr<consoleuser::Lookup>(consoleuser::NewSystem())] {
        return console->ConsoleUser();
      },
      .tunnel = &tunnel,
      .dns = &dns,
  });
  if (!broker) {
    std::cerr << "corvane.proxy: " << broker.error().Message() << "\n";
    dns.StopProxy(netext::kStopReasonUserInitiated, nullptr);
    direct->SetMirror(nullptr);
    (*layer)->Stop();
    return 1;
  }
  sd_notify(0, "READY=1");
  std::cout << fmt::format("corvane.proxy ready on port {}", kernel->ListenPort()) << std::endl;

  ctx.Wait();
  sd_notify(0, "STOPPING=1");
  broker->reset();
  dns.StopProxy(netext::kStopReasonUserInitiated, nullptr);
  provider->StopProxy(netext::kStopReasonUserInitiated, nullptr);
  direct->SetMirror(nullptr);
  // Leaves the machine's networking as it was.
  kernel->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  CLI::App app("The network extension of Corvane", "corvane.proxy");
  app.add_option("--listen-port", flags.listen_port, "Port on 127.0.0.1 and ::1 where steered flows arrive");
  app.add_option("--dns-port", flags.dns_port, "Port on 127.0.0.1 and ::1 where redirected DNS arrives (0: any)");
  app.add_option("--mark", flags.mark, "Socket mark of the agent's own connections, which are never steered");
  app.add_option("--support-dir", flags.support_dir, "Folder of the log and the saved configuration");
  app.add_option("--control-socket", flags.control_socket, "Unix socket of the broker the control library talks to");
  app.add_option("--client-group", flags.client_group, "Group whose members may use the broker besides root");
  app.add_flag("--debug", flags.debug, "Send debug records to the system log too");
  app.add_flag("--cleanup", flags.cleanup, "Remove the steering rules and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (flags.cleanup) {
    if (auto st = steering::RemoveTable(nftables::kOwnTable); !st) {
      std::cerr << "corvane.proxy: " << st.error().Message() << "\n";
      return 1;
    }
    return 0;
  }
  return Run(flags);
}
