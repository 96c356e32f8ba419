// corvane.proxy: the network extension, a root service. It steers the machine's TCP flows to
// the steered ports into the daemon's loopback shim, behind a flow preamble, as the agent's
// configuration says; the configuration arrives as provider messages on a root-only socket,
// or from the copy saved in this boot.
//
//   corvane.proxy [--listen-port N] [--mark M] [--support-dir DIR] [--control-socket PATH] [--debug]
//   corvane.proxy --cleanup      removes the steering rules (after a crash, at uninstall)
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "extension/extensionlog.h"
#include "extension/log/supportfolder.h"
#include "extension/savedconfig.h"
#include "extension/transparentproxyprovider.h"
#include "platform/steering/linux.h"
#include "platform/steering/messageserver.h"
#include "platform/unifiedlog/unifiedlog.h"
#include "quorix/signal.h"

using namespace corvane;

namespace {

struct Flags {
  uint16_t listen_port = 15001;
  uint32_t mark = steering::kAgentMark;
  std::string support_dir = extension::log::SupportFolder::System();
  std::string control_socket = steering::kDefaultMessageSocket;
  bool debug = false;
  bool cleanup = false;
};

int Run(const Flags& flags) {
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

  auto messages = steering::MessageServer::New(
      steering::MessageServer::Options{
          .path = flags.control_socket,
          .on_error = [log](std::string_view e) { log.Error(std::string(e)); },
      },
      [provider](std::string request, steering::MessageServer::Reply reply) {
        provider->HandleAppMessage(request, [reply](std::optional<std::string> r) { reply(std::move(r)); });
      });
  if (!messages) {
    std::cerr << "corvane.proxy: " << messages.error().Message() << "\n";
    (*layer)->Stop();
    return 1;
  }

  std::promise<void> started;
  provider->StartProxy(std::nullopt, [&started](std::optional<base::Error>) { started.set_value(); });
  started.get_future().wait();
  sd_notify(0, "READY=1");
  std::cout << fmt::format("corvane.proxy ready on port {}", (*layer)->ListenPort()) << std::endl;

  ctx.Wait();
  sd_notify(0, "STOPPING=1");
  provider->StopProxy(1, nullptr);
  (*messages)->Close();
  // Leaves the machine's networking as it was.
  (*layer)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  CLI::App app("The network extension of Corvane", "corvane.proxy");
  app.add_option("--listen-port", flags.listen_port, "Port on 127.0.0.1 and ::1 where steered flows arrive");
  app.add_option("--mark", flags.mark, "Socket mark of the agent's own connections, which are never steered");
  app.add_option("--support-dir", flags.support_dir, "Folder of the log and the saved configuration");
  app.add_option("--control-socket", flags.control_socket, "Unix socket for the control library's messages");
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
