/*
 * Wraps libpcap behind the Capture and Capturer interfaces. PcapCapturer lists devices and opens
 * live handles in immediate, non-blocking mode, and OpenOffline opens capture files. Both hand
 * their pcap_t to PcapCapture, which owns it and closes it when destroyed. For a live handle with
 * nothing to read, PcapCapture::Next polls the capture descriptor together with the context's
 * descriptor, so a wait ends on either a packet or the context's end. Filter compilation is
 * serialized through the file-wide mutex.
 */
#include "daemon/internal/dnsmonitor/capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace corvane::dnsmonitor {
namespace {

// libpcap's filter compiler keeps state of its own in older releases; one compile at a time.
std::mutex compile_mu;

class PcapCapture final : public Capture {
 public:
  // Takes ownership of a non-null handle. live decides whether a read that finds no packet waits
  // for one (live) or ends the stream (file).
  PcapCapture(pcap_t* p, bool live) : p_(p), live_(live) {}
  ~PcapCapture() override { pcap_close(p_); }

  // With optimization on (1) and the netmask unknown, the compiled program is freed right after
  // pcap_setfilter, because libpcap keeps its own copy. When compilation fails there is nothing to
  // free.
  base::Status SetFilter(const std::string& expression) override {
    std::lock_guard lock(compile_mu);
    bpf_program prog{};
    if (pcap_compile(p_, &prog, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      return base::Fail(pcap_geterr(p_));
    }
    int rc = pcap_setfilter(p_, &prog);
    pcap_freecode(&prog);
    if (rc != 0) return base::Fail(pcap_geterr(p_));
    return base::Ok();
  }

  int LinkType() const override { return pcap_datalink(p_); }

  // pcap_next_ex returns 1 for a packet, 0 when none is ready on a non-blocking handle,
  // PCAP_ERROR_BREAK at the end of a file, and other negative codes for errors. Each packet is
  // copied out because libpcap's buffer is only valid until the next read.
  base::Result<std::optional<std::string>> Next(const base::Context& ctx) override {
    for (;;) {
      if (auto e = ctx.Err()) return base::Fail(*e);
      pcap_pkthdr* hdr = nullptr;
      const u_char* data = nullptr;
      int rc = pcap_next_ex(p_, &hdr, &data);
      // Copies caplen bytes, the part kept under the snap length, so the string can be shorter
      // than the packet on the wire.
      if (rc == 1) return std::optional<std::string>(std::string(reinterpret_cast<const char*>(data), hdr->caplen));
      if (rc == PCAP_ERROR_BREAK) return std::optional<std::string>();
      if (rc < 0) return base::Fail(pcap_geterr(p_));
      if (!live_) return std::optional<std::string>();  // files never wait
      // No packet yet: wait for the capture or the context.
      pollfd fds[2] = {{pcap_get_selectable_fd(p_), POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
      // The timeout comes from libpcap's required select timeout. For example, 0 s and 100000 µs
      // give 100 ms. A null value lets poll block until a descriptor is ready (-1).
      const timeval* tv = pcap_get_required_select_timeout(p_);
      int wait_ms = tv ? static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000) : -1;
      // Without a descriptor for the context (none left) its end is noticed by looking often.
      if (fds[1].fd < 0 && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
      // Whether poll times out, is interrupted (EINTR) or finds data readable, the loop goes round
      // again, checks the context first and then reads.
      int n = ::poll(fds, 2, wait_ms);
      if (n < 0 && errno != EINTR) return base::Fail(fmt::format("poll: {}", std::strerror(errno)));
      // Plain readability just loops back to pcap_next_ex. Only error or hang-up flags on the
      // capture descriptor end the wait here.
      if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // The device failed or went away; read once more for libpcap's own reason.
        rc = pcap_next_ex(p_, &hdr, &data);
        if (rc == 1) return std::optional<std::string>(std::string(reinterpret_cast<const char*>(data), hdr->caplen));
        if (rc < 0) return base::Fail(pcap_geterr(p_));
        return base::Fail("capture device failed");
      }
    }
  }

 private:
  pcap_t* p_;
  bool live_;
};

// Only IPv4 and IPv6 are converted. Any other family returns the empty, zero-filled buffer.
// INET6_ADDRSTRLEN fits the longest form of either.
std::string AddressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

class PcapCapturer final : public Capturer {
 public:
  // Every interface libpcap reports is listed, even one with no IP address, which gets an empty
  // address list. Addresses are copied as text before the list is freed, so nothing in the result
  // points into libpcap's memory.
  base::Result<std::vector<Device>> Devices() override {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    if (pcap_findalldevs(&all, err) != 0) return base::Fail(err);
    std::vector<Device> out;
    for (pcap_if_t* d = all; d != nullptr; d = d->next) {
      Device dev{d->name ? d->name : "", {}};
      for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
        if (a->addr == nullptr) continue;
        if (a->addr->sa_family != AF_INET && a->addr->sa_family != AF_INET6) continue;
        dev.addresses.push_back(AddressText(a->addr));
      }
      out.push_back(std::move(dev));
    }
    pcap_freealldevs(all);
    return out;
  }

  // The options must be set on the created handle before pcap_activate. The fail lambda copies
  // pcap_geterr's text before closing, because that buffer belongs to the handle.
  base::Result<std::unique_ptr<Capture>> OpenLive(const std::string& device, const CaptureConfig& cfg) override {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_create(device.c_str(), err);
    if (p == nullptr) return base::Fail(err);
    auto fail = [p](std::string what) -> base::Result<std::unique_ptr<Capture>> {
      std::string reason = pcap_geterr(p);
      pcap_close(p);
      return base::Fail(reason.empty() ? what : what + ": " + reason);
    };
    if (pcap_set_snaplen(p, cfg.snap_len) != 0) return fail("unable to set snap length");
    if (pcap_set_promisc(p, cfg.promiscuous ? 1 : 0) != 0) return fail("unable to set promiscuous mode");
    if (pcap_set_timeout(p, static_cast<int>(cfg.timeout.count())) != 0) return fail("unable to set time-out");
    // Deliver each packet as it comes rather than when a buffer fills: DNS traffic is light,
    // and the waiting below relies on the descriptor becoming readable per packet.
    if (pcap_set_immediate_mode(p, 1) != 0) return fail("unable to set immediate mode");
    int rc = pcap_activate(p);
    if (rc < 0) {
      // For PCAP_ERROR the handle's error text is the reason. Other negative codes get their
      // status text plus any detail libpcap left. Positive codes are warnings, and activation then
      // carries on.
      std::string reason = rc == PCAP_ERROR ? pcap_geterr(p) : pcap_statustostr(rc);
      if (rc != PCAP_ERROR && *pcap_geterr(p) != '\0') reason += std::string(": ") + pcap_geterr(p);
      pcap_close(p);
      return base::Fail(reason);
    }
    // Non-blocking mode makes pcap_next_ex return 0 instead of blocking, which is what lets Next
    // wait in poll on both the capture and the context.
    if (pcap_setnonblock(p, 1, err) != 0) {
      pcap_close(p);
      return base::Fail(err);
    }
    return std::unique_ptr<Capture>(new PcapCapture(p, true));
  }
};

}  // namespace

std::unique_ptr<Capturer> NewPcapCapturer() { return std::make_unique<PcapCapturer>(); }

// Files are opened as non-live captures, so Next returns nullopt instead of waiting once no packet
// is left.
base::Result<std::unique_ptr<Capture>> OpenOffline(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return base::Fail(err);
  return std::unique_ptr<Capture>(new PcapCapture(p, false));
}

}  // namespace corvane::dnsmonitor
