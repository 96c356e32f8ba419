// The DNS capture monitor: watches the UDP DNS traffic of the machine's network devices and
// hands every domain that resolves to an address to the visited-domain reporter, so the
// report also covers domains the machine reaches directly.
//
// A supervisor task rescans the devices every 60 s and runs one capture task per usable
// device. Queries are remembered by their DNS message id (for all devices together); a
// response with the same id, response code 0 and at least one A or AAAA answer reports the
// query's name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "daemon/internal/dnsmonitor/capture.h"
#include "daemon/internal/dnsmonitor/dns.h"
#include "daemon/internal/urlreporter/urlreporter.h"

namespace corvane::dnsmonitor {

inline constexpr std::string_view kFilter = "udp and port 53";

struct Config {
  std::string interface_name;  // one device, or empty to choose them
  bool promiscuous = false;
  int32_t snap_len = 1600;
  std::chrono::milliseconds timeout{0};  // zero: reads wait for a packet
};

// One pending query.
struct DNSQuery {
  std::string domain;
  std::string interface_name;
  base::Clock::TimePoint timestamp{};
};

// Where resolved domains go: the visited-domain reporter's two operations, or nothing.
struct Reporter {
  std::function<base::Status(std::string_view)> report_url;
  std::function<bool()> metrics_enabled;
  explicit operator bool() const { return static_cast<bool>(report_url); }
};
Reporter FromURLReporter(std::shared_ptr<urlreporter::URLReporter> r);

// The process's user as the account database gives it.
struct UserInfo {
  std::string name;
  std::string uid;
  std::string gid;  // the account's primary group
};
base::Result<UserInfo> CurrentUser();

struct Options {
  Capturer* capturer = nullptr;  // libpcap when null
  base::Clock* clock = nullptr;  // the rescan ticker and query times; the system clock when null
  std::function<base::Result<UserInfo>()> current_user;  // CurrentUser when empty
  // Called by a capture task once its filter is set and packets are being read.
  std::function<void(const std::string& device)> on_capture_started;
  // Called when a capture task has ended and given its device back to later scans.
  std::function<void(const std::string& device)> on_capture_ended;
};

// The devices worth watching: every device with an address other than IPv6 link-local, and
// none with an address whose text begins with "127" or "169".
std::vector<std::string> ChooseDevices(const std::vector<Device>& devices);

class Monitor {
 public:
  static std::unique_ptr<Monitor> New(Config cfg, Reporter reporter, Options opts = {});
  // Stops the supervisor and every capture task, and waits for them.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Checks that the process may capture (root user or root group), chooses the devices and
  // starts the supervisor, which runs until ctx ends. Only these first steps report errors.
  base::Status Start(const base::Context& ctx);
  // Waits until the supervisor and its capture tasks have ended (after ctx ended).
  void Wait();

  // One captured packet of a device; an error only when reporting its domain failed.
  base::Status HandlePacket(const std::string& device, int link_type, std::span<const uint8_t> data);

  // What the monitor holds now (tests and diagnostics).
  std::size_t PendingQueries() const;
  std::set<std::string> MonitoredInterfaces() const;

 private:
  Monitor() = default;
  base::Result<std::vector<std::string>> ScanForInterfaces();
  void Supervise(base::Context ctx, std::vector<std::string> first);
  void CaptureDevice(const base::Context& ctx, const std::string& name);
  void HandleQuery(const std::string& device, const Message& msg);
  base::Status HandleResponse(const Message& msg);
  base::Clock& Clock() const { return opts_.clock ? *opts_.clock : base::SystemClock(); }

  Config cfg_;
  Reporter reporter_;
  Options opts_;
  std::unique_ptr<Capturer> own_capturer_;
  Capturer* capturer_ = nullptr;

  mutable std::shared_mutex mu_;  // guards queries_ and monitored_
  std::unordered_map<uint16_t, DNSQuery> queries_;
  std::set<std::string> monitored_;

  base::CancelFunc stop_;
  base::Task supervisor_;
};

}  // namespace corvane::dnsmonitor
