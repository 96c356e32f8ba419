// Packet capture behind a narrow interface: the capture devices with their addresses, live
// captures with a filter, and capture files. The libpcap implementation is what the monitor
// uses; tests give it a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::dnsmonitor {

struct Device {
  std::string name;
  // Text forms of the device's IP addresses, in the order the system lists them: dotted
  // decimal for IPv4, RFC 5952 for IPv6.
  std::vector<std::string> addresses;
};

struct CaptureConfig {
  bool promiscuous = false;
  int32_t snap_len = 1600;
  // Read time-out; zero blocks until a packet arrives.
  std::chrono::milliseconds timeout{0};
};

class Capture {
 public:
  virtual ~Capture() = default;
  // Compiles and installs a BPF filter expression.
  virtual base::Status SetFilter(const std::string& expression) = 0;
  // The link-layer type of the packets (DLT_* / LINKTYPE_* value).
  virtual int LinkType() const = 0;
  // The next packet's captured bytes. Waits until one arrives; nullopt when the stream has
  // ended (end of file); an error when the device failed or went away, or ctx ended.
  virtual base::Result<std::optional<std::string>> Next(const base::Context& ctx) = 0;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual base::Result<std::vector<Device>> Devices() = 0;
  virtual base::Result<std::unique_ptr<Capture>> OpenLive(const std::string& device, const CaptureConfig& cfg) = 0;
};

// Live captures through libpcap (needs root or CAP_NET_RAW).
std::unique_ptr<Capturer> NewPcapCapturer();

// A capture file (pcap or pcapng) read through libpcap.
base::Result<std::unique_ptr<Capture>> OpenOffline(const std::string& path);

}  // namespace corvane::dnsmonitor
