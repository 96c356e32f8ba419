// The shim's listener in extension mode: admits only connections from the network extension,
// reads each one's flow preamble within 2 s, and hands the connection on with the preamble
// consumed, keeping the flow's metadata for lookups.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/task.h"
#include "daemon/internal/policy/connlistener.h"
#include "daemon/internal/policy/macosdriver/preamble.h"

namespace corvane::daemon::policy::macosdriver {

// Decides whether a connection comes from the network extension (no error means it does).
// The second argument is the descriptor the peer says it holds the connection under (the
// preamble's "fd"), -1 when it said none: a hint that spares a search, never a proof.
using PeerVerifier = std::function<base::Status(const base::Conn&, int32_t peer_fd)>;

// How long a connection may take to send its preamble.
inline constexpr std::chrono::seconds kPreambleTimeout{2};
// Verified connections waiting for Accept.
inline constexpr std::size_t kReadyQueue = 64;

class PreambleListener final : public ConnListener {
 public:
  // Takes the listener and starts accepting at once. A verifier is required.
  static std::shared_ptr<PreambleListener> New(std::unique_ptr<base::Listener> listener, PeerVerifier verify);
  ~PreambleListener() override;

  // A verified connection with its preamble read; the wrapped listener's accept error once
  // (the first permanent one); ErrNetClosed after Close; the context's error.
  base::Result<std::unique_ptr<base::Conn>> Accept(const base::Context& ctx) override;
  void Close() override;
  std::string Addr() const override;
  uint16_t Port() const;

  // The metadata of a connection as Accept returned it, while it is open.
  std::optional<FlowMetadata> Lookup(const base::Conn* conn) const;

  struct Shared;

 private:
  PreambleListener() = default;
  void Pump();
  static void Receive(const std::shared_ptr<Shared>& shared, const PeerVerifier& verify,
                      std::unique_ptr<base::SocketConn> sock);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<base::Listener> listener_;
  PeerVerifier verify_;
  base::Task pump_;
};

// Admits a loopback connection whose peer socket is held by a process running the network
// extension's executable. The last process that passed is remembered, so most connections
// need no search of all processes, and the descriptor the peer names is looked at first, so
// they need no search of that process's descriptors either.
class ExtensionPeerVerifier {
 public:
  explicit ExtensionPeerVerifier(std::string extension_path) : path_(std::move(extension_path)) {}
  base::Status Verify(const base::Conn& conn, int32_t peer_fd = -1);

 private:
  std::string path_;
  std::mutex mu_;
  pid_t pid_ = 0;
};

}  // namespace corvane::daemon::policy::macosdriver
