/*
 * Implements the client side of the connection-watch socket. Open dials the path held in a
 * mutex-guarded global, and OpenConn writes one JSON filter line, then reads messages through Next
 * until "ready", collecting each "open" event into Watch::open. Next reads a line through
 * ReadLine, decodes it with ParseMessage and turns an "error" message into a failure. When that
 * text matches exactly, it maps back to ErrNotPermitted so callers can test it with base::Is. A
 * context callback set up in the constructor closes the shared connection when the context ends,
 * so a blocked Read fails and Next reports ErrEof.
 */
#include "diag/internal/watch/watch.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/jsondepth.h"
#include "base/syserror.h"
#include "internal/conntrack/json.h"

namespace corvane::diag::watch {
namespace {

using Json = nlohmann::ordered_json;

// Serializes SocketPath and SetSocketPath, the only readers and writers of g_path.
std::mutex g_path_mu;
std::string g_path(kDefaultSocketPath);

// Serializes the member back to text and hands it to conntrack::ParseEvent, so the event decoder
// sees only that member; a non-object fails and names the key.
base::Result<conntrack::Event> EventMember(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (!v.is_object()) return base::Fail(base::Errorf("member \"{}\" is not an object", key));
  return conntrack::ParseEvent(v.dump());
}

// Far more than any message has; deeper nesting would only exhaust the stack of the
// recursive steps that follow parsing.
constexpr std::size_t kMaxDepth = 64;

}  // namespace

std::string SocketPath() {
  std::lock_guard lock(g_path_mu);
  return g_path;
}

void SetSocketPath(std::string path) {
  std::lock_guard lock(g_path_mu);
  g_path = std::move(path);
}

const base::Error& ErrNotPermitted() {
  static const base::Error e =
      base::Error::New("not permitted to watch connections: run corvane-diag as an administrator, or with sudo");
  return e;
}

// Each member appears only when it is non-empty, non-zero or true, so Filter{} gives
// {"filter":{}}. ordered_json keeps insertion order, so {.closed = true, .failed = true} gives
// {"filter":{"closed":true,"failed":true}} in the order of the lines below.
std::string RequestJson(const Filter& f) {
  Json filter = Json::object();
  if (!f.host.empty()) filter["host"] = f.host;
  if (f.port != 0) filter["port"] = f.port;
  if (!f.process.empty()) filter["process"] = f.process;
  if (f.pid != 0) filter["pid"] = f.pid;
  if (!f.client.empty()) filter["client"] = f.client;
  if (f.closed) filter["closed"] = true;
  if (f.failed) filter["failed"] = true;
  if (!f.remote_host.empty()) filter["remoteHost"] = f.remote_host;
  if (f.open) filter["open"] = true;
  Json req = Json::object();
  req["filter"] = std::move(filter);
  // Texts given by the user may hold invalid UTF-8; replace rather than fail.
  return req.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<Message> ParseMessage(std::string_view line) {
  // The depth is measured on the raw text before parsing, so a line of many opening brackets is
  // refused without building a tree.
  if (base::JsonNestingDepth(line) > kMaxDepth) return base::Fail("message nested too deeply");
  // The parser and get<> throw on malformed or mistyped input; the catch turns any such exception
  // into a failure carrying its text.
  try {
    Json j = Json::parse(line);
    if (!j.is_object()) return base::Fail("message is not an object");
    Message m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      const Json& v = it.value();
      // A null member counts as absent, whatever its key.
      if (v.is_null()) continue;
      if (key == "ready") {
        if (!v.is_boolean()) return base::Fail("member \"ready\" is not a boolean");
        m.ready = v.get<bool>();
      } else if (key == "event" || key == "open") {
        // "event" and "open" share one decoder; the ternary below picks which optional receives
        // the result, and a line with both sets both.
        auto ev = EventMember(j, key.c_str());
        if (!ev) return base::Fail(ev.error());
        (key == "event" ? m.event : m.open) = std::move(*ev);
      } else if (key == "dropped") {
        // Accepts an unsigned value or a non-negative signed integer: 5 passes, while -1 and 5.0
        // fail, because a float is not an integer.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
          return base::Fail("member \"dropped\" is not a count");
        }
        m.dropped = v.get<uint64_t>();
      } else if (key == "error") {
        if (!v.is_string()) return base::Fail("member \"error\" is not a string");
        m.error = v.get<std::string>();
      }
    }
    return m;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// The context callback captures only the shared connection, so it can close the socket after this
// Watch is destroyed.
Watch::Watch(const base::Context& ctx, std::shared_ptr<base::Conn> conn) : conn_(std::move(conn)) {
  // The callback may run on the cancelling thread after this object is gone: it holds the
  // connection itself, never the watch.
  auto c = conn_;
  unlink_ = ctx.AfterDone([c] { c->Close(); });
}

Watch::~Watch() { Close(); }

// closed_ is set before the connection closes, so a Read that fails because of this close is
// reported by ReadLine as ErrEof, not as a socket error.
void Watch::Close() {
  closed_.store(true);
  // Unlinking twice finds nothing left to remove the second time.
  if (unlink_) unlink_();
  conn_->Close();
}

// buf_ holds received bytes and start_ marks the first unread one. A line ends at '\n', with a
// trailing '\r' dropped. Once more than kMaxLine bytes wait without a newline, the call fails.
// After end of stream, an unterminated last line is returned once, and ErrEof follows.
base::Result<std::string> Watch::ReadLine() {
  // A fresh read buffer of kFirstBuffer bytes is allocated on each call.
  std::string chunk(kFirstBuffer, '\0');
  for (;;) {
    auto nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      if (nl - start_ > kMaxLine) return base::Fail("reply line too long");
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - start_ > kMaxLine) return base::Fail("reply line too long");
    if (eof_) {
      if (start_ < buf_.size()) {
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      return base::Fail(base::ErrEof());
    }
    // The consumed prefix is dropped only just before a read, so buf_ holds at most one partial
    // line plus the lines of the last chunk.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    auto n = conn_->Read(chunk);
    if (!n) {
      // A connection we (or the context) closed ends the stream; other failures stand.
      if (closed_.load() || base::Is(n.error(), base::ErrNetClosed())) return base::Fail(base::ErrEof());
      return base::Fail(n.error());
    }
    // A zero-byte read means the peer ended the stream; the loop runs again to hand out any
    // partial line left in buf_.
    if (*n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk.data(), *n);
  }
}

base::Result<Message> Watch::Next() {
  auto line = ReadLine();
  if (!line) return base::Fail(line.error());
  auto m = ParseMessage(*line);
  if (!m) return base::Fail(base::Errorf("unable to decode message: {}", m.error()));
  // Comparing the exact text gives the refusal back its ErrNotPermitted identity, which a plain
  // MakeError would not keep.
  if (m->error == ErrNotPermitted().Message()) return base::Fail(ErrNotPermitted());
  if (!m->error.empty()) return base::Fail(base::MakeError(m->error));
  return m;
}

base::Result<std::unique_ptr<Watch>> OpenConn(const base::Context& ctx, std::unique_ptr<base::Conn> conn,
                                              const Filter& f) {
  // The connection becomes shared so that the constructor's context callback can hold it.
  auto w = std::make_unique<Watch>(ctx, std::shared_ptr<base::Conn>(std::move(conn)));
  std::string req = RequestJson(f) + "\n";
  if (auto st = w->conn_->Write(req); !st) {
    w->Close();
    return base::Fail(base::Errorf("unable to send request: {}", st.error()));
  }
  // Any number of "open" messages may come first, and the first other message must be "ready". An
  // "event", "dropped" or empty message here ends Open. Each failure path calls Close so the
  // context callback is unlinked before the Watch is destroyed.
  for (;;) {
    auto m = w->Next();
    if (!m) {
      w->Close();
      return base::Fail(m.error());
    }
    if (m->open) {
      // With kMaxOpen at 4096, the 4096th event is still taken and the 4097th fails the open.
      if (w->open.size() >= kMaxOpen) {
        w->Close();
        return base::Fail("too many open connections reported by the service");
      }
      w->open.push_back(std::move(*m->open));
      continue;
    }
    if (m->ready) return w;
    w->Close();
    return base::Fail("unexpected reply from the service");
  }
}

base::Result<std::unique_ptr<Watch>> Open(const base::Context& ctx, const Filter& f) {
  auto conn = base::DialUnix(ctx, SocketPath());
  if (!conn) {
    // EACCES from the dial means the socket exists but the user may not connect to it; the dial
    // error is kept after the not-permitted text.
    if (base::ErrnoOf(conn.error()) == EACCES) {
      return base::Fail(base::Errorf("{}: {}", ErrNotPermitted(), conn.error()));
    }
    return base::Fail(base::Errorf("unable to reach the service: {}", conn.error()));
  }
  return OpenConn(ctx, std::move(*conn), f);
}

}  // namespace corvane::diag::watch
