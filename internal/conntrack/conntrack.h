// Connection tracking: every steered TCP connection is followed from acceptance to close and
// published as events to bounded subscriber queues (connection log, statistics, watch).
//
// A tracked `Conn` is a null-safe handle: with tracking off, Start returns a null Conn and
// every operation on it does nothing, so callers never test for it.
//
// Lock order: a Conn's own lock may be held while the hub's subscription lock (publishing)
// or its open-set lock (removal at close) is taken, never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace corvane::conntrack {

using TimePoint = std::chrono::system_clock::time_point;

// String enumerations: lower-case words joined by hyphens.
using Stage = std::string;
using Entry = std::string;
using Route = std::string;
using Outcome = std::string;
using ErrorClass = std::string;
using Side = std::string;

inline constexpr std::string_view kStageAccepted = "accepted";
inline constexpr std::string_view kStageClassified = "classified";
inline constexpr std::string_view kStageDialing = "dialing";
inline constexpr std::string_view kStageDialed = "dialed";
inline constexpr std::string_view kStageHandshake = "handshake";
inline constexpr std::string_view kStageSplicing = "splicing";
inline constexpr std::string_view kStageClosed = "closed";

inline constexpr std::string_view kEntryShim = "shim";
inline constexpr std::string_view kEntryProxy = "proxy";
inline constexpr std::string_view kEntryRemote = "remote";

inline constexpr std::string_view kRouteVantryTunnel = "vantry-tunnel";
inline constexpr std::string_view kRouteVantryConnect = "vantry-connect";
inline constexpr std::string_view kRouteVantry = "vantry";
inline constexpr std::string_view kRouteDirectIP = "direct-ip";
inline constexpr std::string_view kRouteDirectHost = "direct-host";
inline constexpr std::string_view kRouteUpstreamProxy = "upstream-proxy";

inline constexpr std::string_view kOutcomeOK = "ok";
inline constexpr std::string_view kOutcomeNoResponse = "no-response";
inline constexpr std::string_view kOutcomeDialFailed = "dial-failed";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeRefused = "refused";

inline constexpr std::string_view kClassCanceled = "canceled";
inline constexpr std::string_view kClassTunnelDown = "tunnel-down";
inline constexpr std::string_view kClassUnauthorized = "unauthorized";
inline constexpr std::string_view kClassForbidden = "forbidden";
inline constexpr std::string_view kClassDNS = "dns";
inline constexpr std::string_view kClassRefused = "refused";
inline constexpr std::string_view kClassReset = "reset";
inline constexpr std::string_view kClassUnreachable = "unreachable";
inline constexpr std::string_view kClassAccessDenied = "access-denied";
inline constexpr std::string_view kClassTimeout = "timeout";
inline constexpr std::string_view kClassTLS = "tls";
inline constexpr std::string_view kClassClosed = "closed";
inline constexpr std::string_view kClassOther = "other";
inline constexpr std::string_view kClassUnavailable = "unavailable";

inline constexpr std::string_view kSideClient = "client";
inline constexpr std::string_view kSideDestination = "destination";

// The last path element: the text after the last "/" or "\", or all of it.
std::string ProcessFileOf(std::string_view path);

// The classified destination of a connection.
struct Target {
  std::string host;
  int64_t port = 0;
  std::optional<base::IpAddr> original_ip;
  int64_t original_port = 0;
  std::string process;
  int64_t pid = 0;
  std::string decision;

  std::string ProcessFile() const { return ProcessFileOf(process); }
};

// One dial attempt.
struct Attempt {
  Route route;
  std::string address;  // empty for a declined attempt
  TimePoint start{};
  int64_t duration = 0;  // nanoseconds
  std::string error;
  ErrorClass cls;
};

// Summary of a TLS handshake; never changed once stored.
struct TLSInfo {
  std::string version;
  std::string cipher_suite;
  std::string protocol;
  std::string server_name;
  std::string implementation;
  std::string subject;
  std::string issuer;
  TimePoint not_after{};

  // "TLS1.3 TLS_AES_128_GCM_SHA256 alpn=h2 sni=a.io cert=... impl=..."
  std::string String() const;
};

// Everything known about one connection.
struct Record : Target {
  uint64_t id = 0;
  Entry entry;
  std::string client;
  std::optional<std::vector<Attempt>> attempts;  // absent until the first attempt
  std::shared_ptr<const TLSInfo> tls;
  int64_t bytes_sent = 0;
  int64_t bytes_received = 0;
  Side closed_by;
  TimePoint start{};
  TimePoint end{};  // the zero time while open
  Outcome outcome;
  std::string error;
  ErrorClass cls;

  // Closed by the client without sending anything.
  bool Unused() const { return outcome == kOutcomeNoResponse && bytes_sent == 0; }
};

// A snapshot of a record at a stage.
struct Event {
  Stage stage;
  TimePoint time{};
  Record record;
};

// Runs with a connection's lock and the hub's lock held: must be quick and never call the hub.
using Filter = std::function<bool(const Event&)>;

class Hub;

// One subscriber's bounded stream of events. A full queue drops and counts.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // What consumers receive from (with Recv or base::Select); ends after Close.
  base::Chan<Event>& C() { return queue_.C(); }
  // Leaves the hub, then closes the queue. Later calls do nothing.
  void Close();
  // Events lost because the queue was full.
  uint64_t Dropped() const { return queue_.Dropped(); }

 private:
  friend class Hub;
  Subscription(Hub* hub, std::size_t capacity, Filter filter)
      : hub_(hub), queue_(capacity), filter_(std::move(filter)) {}

  Hub* hub_;
  base::DropQueue<Event> queue_;
  Filter filter_;
  std::once_flag close_once_;
};

// One tracked connection, or none (null). Copies share the connection.
class Conn {
 public:
  using DialDone = std::function<void(const std::optional<base::Error>&)>;
  using Counter = std::function<std::pair<int64_t, int64_t>()>;

  Conn() = default;
  explicit operator bool() const { return state_ != nullptr; }
  uint64_t ID() const;

  void Classified(const Target& target);
  // Records an attempt ("dialing"); the returned completion records its end ("dialed").
  DialDone Dial(std::string_view route, std::string_view address);
  // An attempt that was not tried ("dialed" with class "unavailable").
  void Declined(std::string_view route, std::string_view reason);
  void Handshake(const TLSInfo& info);
  void Splicing();
  // Live (sent, received) counts read by snapshots of open connections; no event.
  void Counting(Counter counter);
  // Closing; the first of these wins and later ones change nothing.
  void Finish(int64_t sent, int64_t received, std::string_view side, const std::optional<base::Error>& err);
  void Fail(const std::optional<base::Error>& err);
  void Refuse(const std::optional<base::Error>& err);

  struct State;

 private:
  friend class Hub;
  explicit Conn(std::shared_ptr<State> s) : state_(std::move(s)) {}
  template <class Change>
  void Update(Change&& change, std::string_view stage);
  template <class Change>
  void Close(Change&& change, const std::optional<base::Error>& err);

  std::shared_ptr<State> state_;
};

class Hub {
 public:
  explicit Hub(base::Clock& clock = base::SystemClock());
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new tracked connection ("accepted"), or null while tracking is disabled.
  Conn Start(std::string_view entry, std::string_view client);
  void SetEnabled(bool enabled) { disabled_.store(!enabled); }
  bool Enabled() const { return !disabled_.load(); }

  // A queue of `capacity` events that pass `filter` (all when empty). The log and the
  // statistics use 1024, each watch 256.
  std::shared_ptr<Subscription> Subscribe(std::size_t capacity, Filter filter = nullptr);
  // Snapshots of the connections not yet closed that pass `filter`, by ascending id.
  std::vector<Event> Open(const Filter& filter = nullptr);

 private:
  friend class Conn;
  friend class Subscription;
  void Emit(Conn::State& s, std::string_view stage);
  void Publish(const Event& ev);
  void Remove(Subscription* sub);
  TimePoint Now() { return clock_.Now(); }

  base::Clock& clock_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<int32_t> count_{0};
  std::atomic<bool> disabled_{false};
  std::shared_mutex subs_mu_;
  std::vector<Subscription*> subs_;
  std::mutex open_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Conn::State>> open_;
};

// The process-wide hub and Start on it.
Hub& DefaultHub();
Conn Start(std::string_view entry, std::string_view client);

// The class of an error; "" for none.
ErrorClass Classify(const std::optional<base::Error>& err);

// The address in text form: dotted quad for IPv4 and IPv4-mapped addresses.
std::string IpText(const base::IpAddr& ip);

// The tracked connection travels with the request's context, through every child context.
base::Context NewContext(const base::Context& parent, Conn conn);
// The connection NewContext stored, or a null one.
Conn FromContext(const base::Context& ctx);

}  // namespace corvane::conntrack
