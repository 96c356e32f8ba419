// One DNS-over-TCP flow that the steering redirected to the DNS proxy, relayed message by
// message to the resolver the application addressed.
//
// Both byte streams are cut into messages by their 2-byte length prefix (RFC 1035 4.2.2,
// RFC 7766). A query the proxy answers itself never reaches the resolver; every message from
// the resolver is handed to the recorder of direct addresses before it is passed on, whole
// and unchanged. The relay ends once the resolver has ended and every answer is written, on
// any error, or when no data has arrived for the idle time (checked every idle period, so
// between one and two periods after the last data).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/net.h"
#include "extension/dnsproxy/steering.h"
#include "platform/origdst/origdst.h"

namespace corvane::extension::dnsproxy {

inline constexpr std::chrono::seconds kTCPIdleTimeout{30};

class DNSTCPRelay : public std::enable_shared_from_this<DNSTCPRelay> {
 public:
  // The proxy's answer to a query, or nothing when the query goes to the resolver.
  using LocalAnswerFunc = std::function<std::optional<std::string>(std::string_view query)>;
  // Sees every message from the resolver before the application does.
  using RecordFunc = std::function<void(std::string_view answer)>;

  struct Options {
    base::Clock* clock = nullptr;  // the system clock when null
    std::chrono::nanoseconds idle_timeout = kTCPIdleTimeout;
  };

  // `flow` is the application's accepted connection; `destination` the resolver it addressed.
  DNSTCPRelay(std::unique_ptr<base::SocketConn> flow, origdst::Endpoint destination, LogFunc log,
              LocalAnswerFunc local_answer, RecordFunc record, Options opts);
  ~DNSTCPRelay();
  DNSTCPRelay(const DNSTCPRelay&) = delete;
  DNSTCPRelay& operator=(const DNSTCPRelay&) = delete;

  // Called once, on the relay's thread, when the relay has closed both sides.
  void SetOnTeardown(std::function<void(DNSTCPRelay&)> fn) { on_teardown_ = std::move(fn); }

  // Runs the relay on the calling thread until it ends or ctx is done.
  void Run(const base::Context& ctx);

  // The 2-byte big-endian length followed by the message (at most 65,535 bytes).
  static std::string Framed(std::string_view message);

 private:
  void ScheduleIdleCheck();
  void ReadFromClient();
  void ReadFromServer();
  // Takes every whole message out of `buf` (from its front) and hands each to fn.
  template <class Fn>
  static void TakeMessages(std::string& buf, Fn&& fn);
  bool WriteSome(int fd, std::string& pending);
  void Teardown();

  std::unique_ptr<base::SocketConn> flow_;
  origdst::Endpoint destination_;
  LogFunc log_;
  LocalAnswerFunc local_answer_;
  RecordFunc record_;
  base::Clock& clock_;
  std::chrono::nanoseconds idle_timeout_;
  std::function<void(DNSTCPRelay&)> on_teardown_;

  int upstream_ = -1;
  int wake_ = -1;  // eventfd: the idle check is due
  std::atomic<bool> idle_due_{false};
  uint64_t idle_timer_ = 0;

  // All below is touched only on the relay's thread.
  bool ready_ = false;        // the connection to the resolver is up
  bool client_done_ = false;  // the application ended its sending side
  bool shut_upstream_ = false;
  bool closing_ = false;      // the resolver has ended: tear down once answers are written
  bool closed_ = false;
  std::string from_client_;
  std::string from_server_;
  std::string to_client_;
  std::string to_server_;
  base::Clock::TimePoint last_activity_;
};

}  // namespace corvane::extension::dnsproxy
