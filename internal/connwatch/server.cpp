/*
 * Serves connection-diagnostics watches over a Unix socket. Listen prepares the socket's folder
 * and file with root ownership, the admin group and restrictive modes. Serve accepts connections
 * and runs ServeConn for each on a task group. ServeConn reads one JSON request line, asks the
 * authorizer, takes a slot from the shared Slots counter and hands over to ServeWatch. ServeWatch
 * subscribes to the hub with the request's filter, can first replay open connections, sends a
 * ready message, then streams matching events and drop counts until the client sends a byte or
 * closes, the context ends, or the subscription closes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/chan.h"
#include "base/clock.h"
#include "base/select.h"
#include "base/syserror.h"
#include "base/task.h"
#include "internal/connwatch/connwatch.h"
#include "internal/logging/log.h"
#include "ipctransport/taskgroup.h"
#include "platform/peercred/peercred.h"

namespace corvane::connwatch {
namespace {

using Clock = std::chrono::system_clock;

// The watch slots: taken without waiting, given back when a watch ends.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // The compare-exchange loop decrements only while the count is above zero, so the count never
  // goes negative. On a lost race, compare_exchange_weak reloads f and the loop checks again. At
  // zero it returns false at once instead of waiting.
  bool TryTake() {
    int f = free_.load();
    while (f > 0) {
      if (free_.compare_exchange_weak(f, f - 1)) return true;
    }
    return false;
  }
  // Pairs with a successful TryTake and is called only from ServeWatch's GiveSlot guard.
  void Give() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

struct ReadResult {
  Request request;
  bool more = false;  // the client sent bytes after its request line
};

// Writes one message as one newline-terminated line. Each call sets a new write deadline, so a
// client that stops reading holds a send for at most the timeout.
base::Status Send(base::Conn& conn, const Message& msg, std::chrono::nanoseconds timeout) {
  std::string line = EncodeMessage(msg);
  line.push_back('\n');
  conn.SetWriteDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  return conn.Write(line);
}

// Reads into a fixed buffer of kMaxRequestLine bytes until the first newline. The read deadline is
// cleared on every exit, so the watch's later reader waits without a time limit.
base::Result<ReadResult> ReadRequest(base::Conn& conn, const ServeOptions& opts) {
  conn.SetReadDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.request_timeout));
  std::string buf(kMaxRequestLine, '\0');
  std::size_t have = 0;
  std::size_t newline = std::string::npos;
  while (newline == std::string::npos) {
    // A full buffer with no newline fails, so an overlong request can never grow the buffer.
    if (have == buf.size()) {
      conn.SetReadDeadline(std::nullopt);
      return base::Fail("unable to read request: request line longer than 4096 bytes");
    }
    auto n = conn.Read(std::span<char>(buf.data() + have, buf.size() - have));
    // A read error fails with that error, and a zero-byte read (end of stream) fails as ErrEof.
    if (!n || *n == 0) {
      conn.SetReadDeadline(std::nullopt);
      return base::Fail(base::Errorf("unable to read request: {}", n ? base::ErrEof() : n.error()));
    }
    // The search starts at the old fill level, so bytes that were already scanned are not searched
    // again. The check against the new fill level keeps a match inside the bytes actually
    // received.
    auto at = buf.find('\n', have);
    have += *n;
    if (at != std::string::npos && at < have) newline = at;
  }
  conn.SetReadDeadline(std::nullopt);
  ReadResult out;
  // Example: the client sends `{"filter":{}}` plus a newline and `{` in one read. The newline is
  // at 13 and have is 15, so 14 < 15 and more is true.
  out.more = newline + 1 < have;
  auto req = DecodeRequest(std::string_view(buf).substr(0, newline));
  // On a decode failure, kErrInvalidRequest is sent as a best effort and the send result is
  // ignored.
  if (!req) {
    (void)Send(conn, Message{.error = std::string(kErrInvalidRequest)}, opts.write_timeout);
    return base::Fail(base::Errorf("unable to decode request: {}", req.error()));
  }
  out.request = std::move(*req);
  return out;
}

// Holds one of the watch slots; it goes back before the connection closes (see ServeWatch).
base::Status ServeWatch(const base::Context& ctx, const std::shared_ptr<base::SocketConn>& conn, conntrack::Hub& hub,
                        const ReadResult& req, const ServeOptions& opts, Slots& slots) {
  // The filter is copied so the subscription's lambda owns its own copy; the hub runs that lambda
  // while publishing.
  const Filter filter = req.request.filter;
  auto sub = hub.Subscribe(kQueueSize, [filter](const conntrack::Event& ev) { return filter.Match(ev); });
  // Declared first, so it is destroyed last: the subscription closes only after the slot is given
  // back and the reader has been joined.
  struct Unsubscribe {
    std::shared_ptr<conntrack::Subscription> sub;
    ~Unsubscribe() { sub->Close(); }
  } unsubscribe{sub};

  // Any byte from the client, or the end of its stream, ends the watch.
  base::Signal gone;
  // If bytes followed the request line, gone is already set. The open replay and the ready message
  // are still sent, and then the first Select ends the watch.
  if (req.more) gone.Notify();
  // The one-byte read has no deadline. Any outcome (a byte, end of stream, an error, or StopReader
  // closing the connection) notifies gone.
  base::Task reader = base::Task::Start(
      [conn, &gone] {
        char byte;
        (void)conn->Read(std::span<char>(&byte, 1));
        gone.Notify();
      },
      base::kSmallStack, "watch-reader");
  // Closing the connection unblocks the reader's pending Read, which is what lets Join return.
  struct StopReader {
    base::SocketConn& conn;
    base::Task& reader;
    ~StopReader() {
      conn.Close();
      reader.Join();
    }
  } stop_reader{*conn, reader};
  // Destroyed before stop_reader closes the connection: the slot is free before the client
  // sees its connection close, so it may start a new watch at once.
  struct GiveSlot {
    Slots& slots;
    ~GiveSlot() { slots.Give(); }
  } give_slot{slots};

  // The hub's snapshot of open connections goes through the same predicate and is sent as "open"
  // messages before "ready". Any failed send ends the watch.
  if (filter.open) {
    for (auto& ev : hub.Open([&filter](const conntrack::Event& e) { return filter.Match(e); })) {
      if (auto st = Send(*conn, Message{.open = std::move(ev)}, opts.write_timeout); !st) return st;
    }
  }
  if (auto st = Send(*conn, Message{.ready = true}, opts.write_timeout); !st) return st;

  // The part of the subscription's cumulative drop count already told to the client.
  uint64_t reported = 0;
  for (;;) {
    std::optional<conntrack::Event> ev;
    // Select returns the index of the ready case: 0 for gone, 1 for the context, 2 for the
    // subscription.
    switch (base::Select(base::RecvCase(gone.C()), base::DoneCase(ctx), base::RecvCase(sub->C(), ev))) {
      case 0:
      case 1:
        return base::Ok();
      default:
        break;
    }
    if (!ev) return base::Ok();  // the subscription was closed
    if (auto st = Send(*conn, Message{.event = std::move(*ev)}, opts.write_timeout); !st) return st;
    // Dropped is cumulative, so only the increase is sent. Example: reported 3 and Dropped 7 sends
    // dropped=4, and reported becomes 7. Drops are reported only after an event gets through.
    const uint64_t dropped = sub->Dropped();
    if (dropped > reported) {
      if (auto st = Send(*conn, Message{.dropped = dropped - reported}, opts.write_timeout); !st) return st;
      reported = dropped;
    }
  }
}

// Every path closes the connection. The Unregister guard removes the AfterDone callback on every
// path.
void ServeConn(const base::Context& ctx, const std::shared_ptr<base::SocketConn>& conn, conntrack::Hub& hub,
               const Authorizer& authorizer, Slots& slots, const ServeOptions& opts) {
  // The end of the daemon's context wakes whatever this connection waits for.
  base::CancelFunc unregister = ctx.AfterDone([conn] { conn->Close(); });
  struct Unregister {
    base::CancelFunc& f;
    ~Unregister() { f(); }
  } unregister_guard{unregister};
  // The request is read before authorization, so a silent peer is held for at most
  // request_timeout.
  auto req = ReadRequest(*conn, opts);
  if (!req) {
    logging::Debug("Unable to start connection diagnostics watch", {req.error()});
    conn->Close();
    return;
  }
  if (auto st = authorizer(*conn); !st) {
    logging::Info("Connection diagnostics watch refused", {st.error()});
    (void)Send(*conn, Message{.error = std::string(kErrNotPermitted)}, opts.write_timeout);
    conn->Close();
    return;
  }
  // A full set of slots is answered at once with kErrTooMany; the connection never queues.
  if (!slots.TryTake()) {
    (void)Send(*conn, Message{.error = std::string(kErrTooMany)}, opts.write_timeout);
    conn->Close();
    return;
  }
  if (auto st = ServeWatch(ctx, conn, hub, *req, opts, slots); !st) {
    logging::Debug("Connection diagnostics watch ended", {st.error()});
  }
  conn->Close();
}

// Errors after which accepting can go on once the system has recovered some resources.
bool Temporary(const base::Error& e) {
  // These errnos mean descriptor or memory exhaustion. Any other accept error ends Serve with that
  // error.
  switch (base::ErrnoOf(e)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// The owner is always uid 0; only the group varies.
base::Status Chown(const std::string& path, gid_t gid) {
  if (::chown(path.c_str(), 0, gid) != 0) return base::Fail(base::SysError("chown " + path, errno));
  return base::Ok();
}

base::Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::SysError("chmod " + path, errno));
  return base::Ok();
}

}  // namespace

// An unknown group falls back to gid 0.
gid_t AdminGID(std::string_view group) { return peercred::GroupID(group).value_or(0); }

// Reads the peer's credentials from the socket and admits uid 0 or any member of admin_gid.
Authorizer AdminAuthorizer(gid_t admin_gid) {
  return [admin_gid](base::SocketConn& conn) -> base::Status {
    auto cred = peercred::Of(conn.Fd());
    if (!cred) return base::Fail(cred.error());
    if (cred->uid == 0 || cred->InGroup(admin_gid)) return base::Ok();
    return base::Fail(fmt::format("peer user {} (process {}) is neither root nor in group {}", cred->uid, cred->pid,
                                  admin_gid));
  };
}

// Steps in order: create the grandparent at 0755 if missing, create the folder at 0750, and set
// root ownership with the admin group and mode 0750 even if the folder already existed. Then
// remove whatever is at the socket path, listen, and give the socket the group and mode 0660. The
// listener is closed if a later step fails.
base::Result<Listening> Listen(const ListenOptions& opts) {
  const gid_t gid = AdminGID(opts.admin_group);
  const std::filesystem::path folder = std::filesystem::path(opts.path).parent_path();
  const std::string dir = folder.string();
  const std::string parent = folder.parent_path().string();
  if (!parent.empty() && ::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::SysError("mkdir " + parent, errno));
  }
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir " + dir, errno));
  if (auto st = Chown(dir, gid); !st) return base::Fail(st.error());
  if (auto st = Chmod(dir, 0750); !st) return base::Fail(st.error());
  if (::unlink(opts.path.c_str()) != 0 && errno != ENOENT) {
    // unlink reports EISDIR for a directory, and rmdir then removes it only if it is empty. The
    // error reported carries the errno of the last call that failed.
    if (errno != EISDIR || ::rmdir(opts.path.c_str()) != 0) {
      return base::Fail(base::SysError("remove " + opts.path, errno));
    }
  }
  auto l = base::ListenUnix(opts.path);
  if (!l) return base::Fail(l.error());
  std::shared_ptr<base::Listener> listener = std::move(*l);
  if (auto st = Chown(opts.path, gid); !st) {
    listener->Close();
    return base::Fail(st.error());
  }
  if (auto st = Chmod(opts.path, 0660); !st) {
    listener->Close();
    return base::Fail(st.error());
  }
  return Listening{std::move(listener), gid};
}

// The AfterDone callback closes the listener, which wakes a blocked Accept when the context ends.
base::Status Serve(const base::Context& ctx, std::shared_ptr<base::Listener> listener, conntrack::Hub& hub,
                   Authorizer authorizer, ServeOptions opts) {
  base::CancelFunc unregister = ctx.AfterDone([listener] { listener->Close(); });
  Slots slots(kMaxWatches);
  std::optional<base::Error> failure;
  {
    ipctransport::TaskGroup watches;
    // Backoff for temporary accept errors: 5, 10, 20 … 640 ms, then capped at 1 s. It resets after
    // any successful accept.
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
      auto accepted = listener->Accept(ctx);
      if (!accepted) {
        if (ctx.Done() || base::Is(accepted.error(), base::ErrNetClosed())) break;
        if (Temporary(accepted.error())) {
          logging::Warn("Unable to accept connection diagnostics watch; retrying", {accepted.error()});
          (void)base::Sleep(ctx, pause);
          pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
          continue;
        }
        failure = accepted.error();
        break;
      }
      pause = std::chrono::milliseconds(5);
      std::shared_ptr<base::SocketConn> conn = std::move(*accepted);
      // ctx, hub, authorizer, slots and opts are captured by reference. They outlive every task
      // because the TaskGroup's destructor waits for all of them when the block ends.
      watches.Go([&ctx, conn, &hub, &authorizer, &slots, &opts] { ServeConn(ctx, conn, hub, authorizer, slots, opts); },
                 "watch-conn");
    }
    // Leaving this block waits for every watch.
  }
  // Runs only after every watch has finished.
  unregister();
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

// Serve is given default ServeOptions here.
base::Status ListenAndServe(const base::Context& ctx, conntrack::Hub& hub, const ListenOptions& opts) {
  auto l = Listen(opts);
  if (!l) return base::Fail(base::Errorf("unable to listen for connection diagnostics: {}", l.error()));
  logging::Info("Serving connection diagnostics", {{"address", l->listener->Addr()}});
  return Serve(ctx, l->listener, hub, AdminAuthorizer(l->admin_gid));
}

}  // namespace corvane::connwatch
