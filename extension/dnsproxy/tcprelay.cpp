#include "extension/dnsproxy/tcprelay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::extension::dnsproxy {
namespace {

// How much one direction may hold before the relay stops reading the side that feeds it, so
// a peer that does not read cannot make the relay buffer without end.
constexpr std::size_t kMaxBuffered = 256 * 1024;
constexpr std::size_t kReadChunk = 65536;

}  // namespace

DNSTCPRelay::DNSTCPRelay(std::unique_ptr<base::SocketConn> flow, origdst::Endpoint destination, LogFunc log,
                         LocalAnswerFunc local_answer, RecordFunc record, Options opts)
    : flow_(std::move(flow)),
      destination_(destination),
      log_(std::move(log)),
      local_answer_(std::move(local_answer)),
      record_(std::move(record)),
      clock_(opts.clock != nullptr ? *opts.clock : base::SystemClock()),
      idle_timeout_(opts.idle_timeout) {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  last_activity_ = clock_.Now();
}

DNSTCPRelay::~DNSTCPRelay() {
  if (idle_timer_ != 0) clock_.Unschedule(idle_timer_);
  if (upstream_ >= 0) ::close(upstream_);
  if (wake_ >= 0) ::close(wake_);
}

std::string DNSTCPRelay::Framed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 2);
  out.push_back(static_cast<char>((message.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(message.size() & 0xFF));
  out.append(message);
  return out;
}

void DNSTCPRelay::ScheduleIdleCheck() {
  std::weak_ptr<DNSTCPRelay> weak = weak_from_this();
  idle_timer_ = clock_.Schedule(idle_timeout_, [weak] {
    if (auto self = weak.lock()) {
      self->idle_due_.store(true);
      uint64_t one = 1;
      (void)!::write(self->wake_, &one, sizeof one);
    }
  });
}

template <class Fn>
void DNSTCPRelay::TakeMessages(std::string& buf, Fn&& fn) {
  std::size_t at = 0;
  while (buf.size() - at >= 2) {
    const std::size_t len = (static_cast<std::size_t>(static_cast<uint8_t>(buf[at])) << 8) |
                            static_cast<uint8_t>(buf[at + 1]);
    if (buf.size() - at < len + 2) break;
    fn(std::string_view(buf).substr(at + 2, len));
    at += len + 2;
  }
  buf.erase(0, at);
}

void DNSTCPRelay::ReadFromClient() {
  char chunk[kReadChunk];
  ssize_t n = ::recv(flow_->Fd(), chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // The application has finished sending (or failed): end our sending side once the
    // queries already taken are out, and keep relaying answers.
    client_done_ = true;
    return;
  }
  last_activity_ = clock_.Now();
  from_client_.append(chunk, static_cast<std::size_t>(n));
  TakeMessages(from_client_, [this](std::string_view query) {
    std::optional<std::string> local = local_answer_ ? local_answer_(query) : std::nullopt;
    if (local) {
      to_client_ += Framed(*local);
    } else {
      to_server_ += Framed(query);
    }
  });
}

void DNSTCPRelay::ReadFromServer() {
  char chunk[kReadChunk];
  ssize_t n = ::recv(upstream_, chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    closing_ = true;  // the resolver ended or failed: write what is queued, then close
    return;
  }
  last_activity_ = clock_.Now();
  from_server_.append(chunk, static_cast<std::size_t>(n));
  TakeMessages(from_server_, [this](std::string_view answer) {
    if (record_) record_(answer);
    to_client_ += Framed(answer);
  });
}

bool DNSTCPRelay::WriteSome(int fd, std::string& pending) {
  while (!pending.empty()) {
    ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    pending.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void DNSTCPRelay::Teardown() {
  if (closed_) return;
  closed_ = true;
  to_client_.clear();
  if (upstream_ >= 0) ::shutdown(upstream_, SHUT_RDWR);
  // Both sides of the application's connection end without an error (no reset).
  ::shutdown(flow_->Fd(), SHUT_RDWR);
  if (idle_timer_ != 0) {
    clock_.Unschedule(idle_timer_);
    idle_timer_ = 0;
  }
  if (on_teardown_) on_teardown_(*this);
}

void DNSTCPRelay::Run(const base::Context& ctx) {
  const int family = destination_.ip.v4 ? AF_INET : AF_INET6;
  upstream_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (upstream_ < 0 || wake_ < 0) {
    log_(LogLevel::kDebug, fmt::format("unable to open dns tcp upstream socket: {}", std::strerror(errno)));
    Teardown();
    return;
  }
  // Our own connection must not be steered back to us.
  if (!base::ApplyDialMark(upstream_)) {
    log_(LogLevel::kError, fmt::format("unable to mark dns tcp upstream socket: {}", std::strerror(errno)));
    Teardown();
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = origdst::ToSockaddr(destination_, ss);
  if (::connect(upstream_, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    Teardown();
    return;
  }
  ScheduleIdleCheck();

  const int client = flow_->Fd();
  while (!closed_) {
    pollfd fds[4] = {{ctx.Fd(), POLLIN, 0}, {wake_, POLLIN, 0}, {client, 0, 0}, {upstream_, 0, 0}};
    if (ready_) {
      // Queries the proxy answers itself queue answers for the application: one that sends
      // them without reading must not make those pile up either.
      if (!client_done_ && to_server_.size() < kMaxBuffered && to_client_.size() < kMaxBuffered) {
        fds[2].events |= POLLIN;
      }
      if (!closing_ && to_client_.size() < kMaxBuffered) fds[3].events |= POLLIN;
      if (!to_server_.empty() || (client_done_ && !shut_upstream_)) fds[3].events |= POLLOUT;
    } else {
      fds[3].events = POLLOUT;  // connecting
    }
    if (!to_client_.empty()) fds[2].events |= POLLOUT;
    // A descriptor with nothing to wait for is left out, so that a hang-up it keeps
    // reporting cannot spin the loop.
    if (fds[2].events == 0) fds[2].fd = -1;
    if (fds[3].events == 0) fds[3].fd = -1;
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      Teardown();
      break;
    }
    if (fds[0].revents != 0) {
      Teardown();
      break;
    }
    if (fds[1].revents != 0) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
      if (idle_due_.exchange(false)) {
        if (clock_.Now() - last_activity_ >= idle_timeout_) {
          log_(LogLevel::kDebug, "closing idle dns tcp flow");
          Teardown();
          break;
        }
        ScheduleIdleCheck();
      }
    }
    if (!ready_) {
      if (fds[3].revents == 0) continue;
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(upstream_, SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) {  // the connection failed
        Teardown();
        break;
      }
      ready_ = true;
      continue;
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (fds[2].events & POLLIN) ReadFromClient();
    }
    if (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (fds[3].events & POLLIN) ReadFromServer();
    }
    if (!to_server_.empty() && !WriteSome(upstream_, to_server_)) {
      Teardown();  // sending a query failed
      break;
    }
    if (client_done_ && to_server_.empty() && !shut_upstream_) {
      ::shutdown(upstream_, SHUT_WR);
      shut_upstream_ = true;
    }
    if (!to_client_.empty() && !WriteSome(client, to_client_)) {
      Teardown();  // writing to the application failed
      break;
    }
    if (closing_ && to_client_.empty()) {
      Teardown();
      break;
    }
  }
}

}  // namespace corvane::extension::dnsproxy
