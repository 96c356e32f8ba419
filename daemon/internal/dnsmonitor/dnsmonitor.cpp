#include "daemon/internal/dnsmonitor/dnsmonitor.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/select.h"
#include "internal/logging/log.h"
#include "ipctransport/taskgroup.h"
#include "platform/peercred/peercred.h"

namespace corvane::dnsmonitor {
namespace {

constexpr auto kRescan = std::chrono::seconds(60);

}  // namespace

Reporter FromURLReporter(std::shared_ptr<urlreporter::URLReporter> r) {
  if (!r) return {};
  return Reporter{[r](std::string_view d) { return r->ReportURL(d); }, [r] { return r->MetricsEnabled(); }};
}

base::Result<UserInfo> CurrentUser() {
  const uid_t uid = ::getuid();
  auto user = peercred::LookupUser(uid);
  if (!user) return base::Fail(fmt::format("unknown userid {}", uid));
  return UserInfo{user->name, std::to_string(user->uid), std::to_string(user->gid)};
}

std::vector<std::string> ChooseDevices(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) {
    bool usable = false;
    bool disqualified = false;
    for (const auto& a : d.addresses) {
      if (a.empty() || a.starts_with("fe80::")) continue;
      if (a.starts_with("127") || a.starts_with("169")) {
        disqualified = true;
        break;
      }
      usable = true;
    }
    if (usable && !disqualified) out.push_back(d.name);
  }
  return out;
}

std::unique_ptr<Monitor> Monitor::New(Config cfg, Reporter reporter, Options opts) {
  std::unique_ptr<Monitor> m(new Monitor());
  m->cfg_ = std::move(cfg);
  m->reporter_ = std::move(reporter);
  m->opts_ = std::move(opts);
  if (m->opts_.capturer == nullptr) m->own_capturer_ = NewPcapCapturer();
  m->capturer_ = m->opts_.capturer ? m->opts_.capturer : m->own_capturer_.get();
  return m;
}

Monitor::~Monitor() {
  if (stop_) stop_();
  Wait();
}

void Monitor::Wait() {
  if (supervisor_.Joinable()) supervisor_.Join();
}

base::Status Monitor::Start(const base::Context& ctx) {
  auto user = opts_.current_user ? opts_.current_user() : CurrentUser();
  if (!user) return base::Fail(base::Errorf("unable to get current user: {}", user.error()));
  if (user->uid != "0" && user->gid != "0") {
    return base::Fail(fmt::format("user '{}' is not root ('{}') or in root group ('{}')", user->name, user->uid, user->gid));
  }
  auto devices = ScanForInterfaces();
  if (!devices) return base::Fail(base::Errorf("unable to scan for interfaces: {}", devices.error()));
  if (supervisor_.Joinable()) return base::Fail("DNS monitor is already running");
  auto [sctx, cancel] = base::WithCancel(ctx);
  stop_ = cancel;
  supervisor_ = base::Task::Start([this, sctx, first = std::move(*devices)]() mutable { Supervise(sctx, std::move(first)); },
                                  0, "dns-monitor");
  return base::Ok();
}

base::Result<std::vector<std::string>> Monitor::ScanForInterfaces() {
  if (!cfg_.interface_name.empty()) return std::vector<std::string>{cfg_.interface_name};
  auto devices = capturer_->Devices();
  if (!devices) return base::Fail(base::Errorf("unable to find network interfaces: {}", devices.error()));
  return ChooseDevices(*devices);
}

void Monitor::Supervise(base::Context ctx, std::vector<std::string> fresh) {
  ipctransport::TaskGroup captures;
  base::Ticker ticker(Clock(), kRescan);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      std::erase_if(fresh, [&](const std::string& name) { return monitored_.contains(name); });
      for (const auto& name : fresh) monitored_.insert(name);
    }
    if (fresh.empty()) {
      logging::Debug("No new interfaces found to monitor");
    }
    for (const auto& name : fresh) {
      captures.Go([this, ctx, name] { CaptureDevice(ctx, name); }, "dns-capture");
    }
    fresh.clear();
    bool rescanned = false;
    while (!rescanned) {
      if (base::Select(base::DoneCase(ctx), base::RecvCase(ticker.C())) == 0) {
        captures.Wait();
        logging::Info("All interface monitors have been stopped");
        return;
      }
      auto devices = ScanForInterfaces();
      if (!devices) {
        logging::Error("Unable to scan for interfaces", {devices.error()});
        continue;
      }
      fresh = std::move(*devices);
      rescanned = true;
    }
  }
}

void Monitor::CaptureDevice(const base::Context& ctx, const std::string& name) {
  // Whatever happens, a later scan that still finds the device starts a new task for it.
  struct Release {
    Monitor* m;
    const std::string& name;
    ~Release() {
      {
        std::unique_lock lock(m->mu_);
        m->monitored_.erase(name);
      }
      if (m->opts_.on_capture_ended) m->opts_.on_capture_ended(name);
    }
  } release{this, name};
  try {
    auto cap = capturer_->OpenLive(name, CaptureConfig{cfg_.promiscuous, cfg_.snap_len, cfg_.timeout});
    if (!cap) {
      logging::Error("Unable to start monitor for interface",
                     {{"name", name}, base::Errorf("unable to open interface {}: {}", name, cap.error())});
      return;
    }
    if (auto st = (*cap)->SetFilter(std::string(kFilter)); !st) {
      logging::Error("Unable to start monitor for interface",
                     {{"name", name}, base::Errorf("unable to set BPF filter on {}: {}", name, st.error())});
      return;
    }
    logging::Info("Starting interface monitor", {{"interface", name}});
    if (opts_.on_capture_started) opts_.on_capture_started(name);
    const int link_type = (*cap)->LinkType();
    for (;;) {
      auto packet = (*cap)->Next(ctx);
      if (ctx.Done()) {
        logging::Debug("Stopping packet capture", {{"interface", name}});
        break;
      }
      if (!packet || !*packet) {
        if (packet) {
          logging::Info("Packet channel closed", {{"interface", name}});
        } else {
          logging::Info("Packet channel closed", {{"interface", name}, packet.error()});
        }
        break;
      }
      const std::string& bytes = **packet;
      if (auto st = HandlePacket(name, link_type,
                                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
          !st) {
        logging::Error("Unable to handle packet", {{"interface", name}, st.error()});
      }
    }
  } catch (const std::exception& e) {
    logging::Error("DNS interface monitor panic", {{"interface", name}, {"error", e.what()}});
  } catch (...) {
    logging::Error("DNS interface monitor panic", {{"interface", name}, {"error", "unknown exception"}});
  }
}

base::Status Monitor::HandlePacket(const std::string& device, int link_type, std::span<const uint8_t> data) {
  auto msg = DecodePacket(link_type, data);
  if (!msg) return base::Ok();  // no DNS message in it
  if (msg->response) return HandleResponse(*msg);
  HandleQuery(device, *msg);
  return base::Ok();
}

void Monitor::HandleQuery(const std::string& device, const Message& msg) {
  if (msg.questions.empty()) return;
  const Question& q = msg.questions.front();
  {
    std::unique_lock lock(mu_);
    queries_[msg.id] = DNSQuery{q.name, device, Clock().Now()};
  }
  logging::Debug("Captured DNS query", {{"interface", device}, {"domain", q.name}, {"type", TypeName(q.type)}});
}

base::Status Monitor::HandleResponse(const Message& msg) {
  if (msg.rcode != 0) return base::Ok();
  DNSQuery query;
  {
    std::shared_lock lock(mu_);
    auto it = queries_.find(msg.id);
    if (it == queries_.end()) return base::Ok();
    query = it->second;
  }
  const bool metrics = reporter_ && reporter_.metrics_enabled && reporter_.metrics_enabled();
  const auto metric_start = std::chrono::steady_clock::now();
  std::vector<std::string> ips;
  for (const auto& rr : msg.answers) {
    if ((rr.type == kTypeA || rr.type == kTypeAAAA) && !rr.ip.empty()) ips.push_back(rr.ip);
  }
  if (!ips.empty() && !query.domain.starts_with("localhost")) {
    const auto elapsed = Clock().Now() - query.timestamp;
    std::string domain = query.domain;
    if (domain.ends_with('.')) domain.pop_back();
    if (urlreporter::ShouldReportDomain(domain)) {
      logging::Debug("Successful DNS resolution",
                     {{"interface", query.interface_name},
                      {"domain", domain},
                      {"response_time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
                      {"resolved_ips", ips}});
      if (reporter_) {
        if (auto st = reporter_.report_url(domain); !st) {
          return base::Fail(base::Errorf("unable to report domain ({}): {}", domain, st.error()));
        }
        if (metrics) {
          logging::Info("(Metric) Handle DNS response",
                        {{"domain", domain}, {"time", std::chrono::steady_clock::now() - metric_start}});
        }
      }
    }
  }
  std::unique_lock lock(mu_);
  queries_.erase(msg.id);
  return base::Ok();
}

std::size_t Monitor::PendingQueries() const {
  std::shared_lock lock(mu_);
  return queries_.size();
}

std::set<std::string> Monitor::MonitoredInterfaces() const {
  std::shared_lock lock(mu_);
  return monitored_;
}

}  // namespace corvane::dnsmonitor
