// Pieces shared by the tunnel client and the reverse-dial service.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "pellib/tunnel/tunnel.h"

namespace corvane::pellib::tunnel {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // as written, with the port when one is given ("[::1]:8443")
  std::string hostname;  // without port and brackets
};

base::Result<ParsedURL> ParseURL(std::string_view url);

// host:port, the scheme's default port added for http and https when none is given.
std::string HostWithPort(const ParsedURL& u);

// TCP or TLS to the proxy of the URL, bounded by ctx. Errors are the dial's own.
base::Result<std::unique_ptr<base::Conn>> DialProxy(const base::Context& ctx, const ParsedURL& proxy,
                                                    const ProxyConfig& cfg);

// Writes "CONNECT target HTTP/1.1" with the headers and an empty Host.
base::Status WriteConnect(base::Conn& conn, std::string_view target, base::Headers headers);

// A connection that counts the bytes going through it.
class CountingConn final : public base::Conn {
 public:
  CountingConn(std::unique_ptr<base::Conn> conn, std::shared_ptr<std::atomic<int64_t>> sent,
               std::shared_ptr<std::atomic<int64_t>> received)
      : conn_(std::move(conn)), sent_(std::move(sent)), received_(std::move(received)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    auto n = conn_->Read(buf);
    if (n) received_->fetch_add(static_cast<int64_t>(*n));
    return n;
  }
  base::Status Write(std::string_view data) override {
    // Writes are all-or-nothing here; a failed one counts nothing.
    auto s = conn_->Write(data);
    if (s) sent_->fetch_add(static_cast<int64_t>(data.size()));
    return s;
  }
  base::Status CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  std::unique_ptr<base::Conn> conn_;
  std::shared_ptr<std::atomic<int64_t>> sent_, received_;
};


}  // namespace corvane::pellib::tunnel
