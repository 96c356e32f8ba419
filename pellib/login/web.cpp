#include <uriparser/Uri.h>

#include <algorithm>
#include <atomic>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

#include <openssl/rand.h>

#include "base/accept.h"
#include "base/chan.h"
#include "base/httphead.h"
#include "base/net.h"
#include "base/select.h"
#include "base/task.h"
#include "base/urltext.h"
#include "pellib/login/log.h"
#include "pellib/login/methods.h"
#include "pellib/platform/platform.h"

namespace corvane::login {
namespace {

using namespace std::chrono_literals;

// How long one callback connection may take to send its request, and how long the server
// waits for answers in flight when it shuts down.
constexpr auto kCallbackReadLimit = 10s;
constexpr auto kShutdownGrace = 2s;
constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr std::size_t kMaxCallbackConnections = 32;

// The request target's path, without query or fragment.
std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// The first value of a query parameter of a request target ("/path?a=b&token=..."), "" when
// absent; pairs that do not decode are skipped.
std::string QueryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = base::QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return *value;
  }
  return "";
}

std::string TitleCase(std::string_view s) {
  std::string out;
  bool start = true;
  for (unsigned char c : s) {
    out += char(start ? std::toupper(c) : std::tolower(c));
    start = std::isspace(c) || c == '-' || c == '_';
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SuccessPage(std::string_view client_name) {
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Authentication Successful</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f2f3f5;font-family:-apple-system,"Segoe UI",Helvetica,Arial,sans-serif;color:#222}
.card{background:#fff;border-radius:12px;box-shadow:0 4px 18px rgba(0,0,0,.08);padding:40px 48px;text-align:center;max-width:420px}
.badge{width:64px;height:64px;border-radius:50%;background:#2e9d5b;color:#fff;font-size:36px;line-height:64px;margin:0 auto 20px}
h1{font-size:22px;margin:0 0 12px}
p{margin:0 0 8px}
.small{font-size:13px;color:#777}
</style>
</head>
<body>
<div class="card">
<div class="badge">&#10003;</div>
<h1>Authentication Successful</h1>
<p>You have successfully authenticated )" +
         HTMLEscape(TitleCase(client_name)) + R"(.</p>
<p class="small">You can now close this window.</p>
</div>
</body>
</html>
)";
}

std::string Response(int status, std::string_view content_type, std::string_view body) {
  base::ResponseHead head;
  head.status = status;
  head.reason = std::string(base::StatusText(status));
  head.headers.Add("Content-Type", std::string(content_type));
  head.headers.Add("Content-Length", std::to_string(body.size()));
  head.headers.Add("Cache-Control", "no-store");
  head.headers.Add("Connection", "close");
  auto text = base::FormatResponseHead(head);
  return text ? *text + std::string(body) : std::string();
}

// One line with one word, as a person pastes a token.
base::Result<std::string> ReadWord(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return base::Fail("EOF");
  std::istringstream words(line);
  std::string word, extra;
  if (!(words >> word)) return base::Fail("unexpected newline");
  if (words >> extra) return base::Fail("expected newline");
  return word;
}

// The callback server: accepts connections, answers each on a task of its own, and hands the
// first acceptable token to the waiting login.
class CallbackServer {
 public:
  CallbackServer(std::string client_name, std::string api_url, std::string callback_path)
      : client_name_(std::move(client_name)),
        api_url_(std::move(api_url)),
        callback_path_(std::move(callback_path)),
        page_(SuccessPage(client_name_)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }

  ~CallbackServer() { Shutdown(kShutdownGrace); }

  base::Status Start(std::string_view listen) {
    auto l = base::ListenTcp(listen);
    if (!l) return base::Fail(l.error());
    listener_ = std::move(*l);
    (void)ctx_.Fd();  // made before it is needed: the accept loop may run out of descriptors
    auto task = base::Task::TryStart([this] { AcceptLoop(); }, base::kSmallStack, "login-callback");
    if (!task) {
      listener_->Close();
      return base::Fail(task.error());
    }
    accept_ = std::move(*task);
    return base::Ok();
  }

  base::Chan<std::string>& Accepted() { return accepted_; }

  // Stops accepting and gives answers in flight `grace` to finish.
  void Shutdown(base::Duration grace) {
    std::call_once(shutdown_once_, [&] {
      stopping_ = true;
      cancel_();
      if (listener_) listener_->Close();
      if (accept_.Joinable()) accept_.Join();
      std::vector<std::shared_ptr<Connection>> conns;
      {
        std::lock_guard lock(mu_);
        conns = conns_;
      }
      auto deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(grace);
      // Connections that have not sent a whole request have no answer in flight: they end now.
      for (auto& c : conns) {
        if (c->answering) {
          c->conn->SetDeadline(deadline);
        } else {
          c->conn->Close();
        }
      }
      for (auto& c : conns) {
        if (c->task.Joinable()) c->task.Join();
      }
    });
  }

 private:
  struct Connection {
    std::unique_ptr<base::SocketConn> conn;
    base::Task task;
    std::atomic<bool> finished{false};
    // Set once the peer has sent a byte; until then the slot may be given to a newcomer.
    std::atomic<bool> spoke{false};
    // Set once the whole request head is in; until then the slot may be given up as well.
    std::atomic<bool> answering{false};
    bool evicted = false;
  };

  // Takes a slot for a new connection: when all are held, the oldest connection that has not
  // said a word yet (a browser's spare, or an idle flood) gives its slot up, else the oldest
  // that is still sending its request head (a browser sends its callback at once; a flood can
  // dribble bytes until the read limit). False when every slot is busy answering.
  bool MakeRoom() {
    std::size_t held = 0;
    for (const auto& e : conns_) held += !e->finished && !e->evicted;
    if (held < kMaxCallbackConnections) return true;
    for (bool silent_only : {true, false}) {
      for (auto& e : conns_) {
        if (e->finished || e->evicted || e->answering || (silent_only && e->spoke)) continue;
        e->evicted = true;
        e->conn->Close();
        return true;
      }
    }
    return false;
  }

  void AcceptLoop() {
    base::AcceptBackoff backoff;
    while (!stopping_) {
      auto c = listener_->Accept(ctx_);
      if (!c) {
        if (stopping_ || base::Is(c.error(), base::ErrNetClosed())) return;  // closed by Shutdown
        // Out of descriptors and the like: this accept fails, the server stays.
        if (base::IsTemporaryAcceptError(c.error())) {
          Log(LogLevel::kWarn, "unable to accept callback connection, retrying", {{"err", c.error().Message()}});
          if (backoff.Wait(ctx_)) continue;
          return;
        }
        Log(LogLevel::kError, "unable to accept callback connection", {{"err", c.error().Message()}});
        return;
      }
      backoff.Reset();
      std::lock_guard lock(mu_);
      // Finished answers are reaped.
      std::erase_if(conns_, [](const std::shared_ptr<Connection>& e) {
        if (!e->finished) return false;
        e->task.Join();
        return true;
      });
      if (!MakeRoom()) {
        (*c)->Close();
        continue;
      }
      auto entry = std::make_shared<Connection>();
      entry->conn = std::move(*c);
      Connection* raw = entry.get();
      auto task = base::Task::TryStart(
          [this, raw] {
            Serve(*raw);
            raw->conn->Close();
            raw->finished = true;
          },
          base::kSmallStack, "login-cb-conn");
      if (!task) {
        // No thread for it: this connection is refused, the server goes on.
        entry->conn->Close();
        continue;
      }
      entry->task = std::move(*task);
      conns_.push_back(std::move(entry));
    }
  }

  void Serve(Connection& c) {
    base::SocketConn& conn = *c.conn;
    conn.SetReadDeadline(std::chrono::system_clock::now() + kCallbackReadLimit);
    std::string buffered(4096, '\0');
    auto first = conn.Read(buffered);
    if (!first || *first == 0) return;
    buffered.resize(*first);
    c.spoke = true;
    auto head = base::ReadRequestHead(conn, buffered, {.max_line = 8 * 1024, .max_head = kMaxRequestHead, .max_fields = 100});
    if (head) c.answering = true;
    if (!head) {
      if (base::Is(head.error(), base::ErrMalformedHead()) || base::Is(head.error(), base::ErrHeadTooLarge())) {
        (void)conn.Write(Response(400, "text/plain; charset=utf-8", "malformed request\n"));
      }
      return;
    }
    (void)conn.Write(Verdict(head->target));
    (void)conn.CloseWrite();
  }

  // Only a token issued by the API this login was started for, sent to the callback address
  // this login made up, is taken, and only the first.
  std::string Verdict(std::string_view target) {
    std::string token = QueryValue(target, "token");
    if (token.empty()) {
      Log(LogLevel::kWarn, "Ignoring missing or empty token query parameter");
      return Response(200, "text/html; charset=utf-8", page_);
    }
    auto parsed = token::ParseUnverified(token);
    if (!parsed) {
      Log(LogLevel::kWarn, "Ignoring token that cannot be parsed", {{"err", parsed.error().Message()}});
      return Response(400, "text/plain; charset=utf-8", "invalid token\n");
    }
    if (!callback_path_.empty() && TargetPath(target) != callback_path_) {
      // A page elsewhere can make the browser send a token here, but it cannot know the path.
      Log(LogLevel::kWarn, "Ignoring token sent to another callback address");
      return Response(403, "text/plain; charset=utf-8", "token not sent by this login\n");
    }
    if (parsed->iss != api_url_) {
      Log(LogLevel::kWarn, "Ignoring token issued for another API",
          {{"issuer", parsed->iss}, {"api", api_url_}});
      return Response(403, "text/plain; charset=utf-8", "token not issued for this login\n");
    }
    // The first acceptable callback claims the login; only it is told that it succeeded.
    if (stopping_ || claimed_.exchange(true) || !accepted_.TrySend(token)) {
      Log(LogLevel::kWarn, "Ignoring token after the login got one");
      return Response(409, "text/plain; charset=utf-8", "login already completed\n");
    }
    return Response(200, "text/html; charset=utf-8", page_);
  }

  const std::string client_name_;
  const std::string api_url_;
  const std::string callback_path_;
  const std::string page_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> claimed_{false};
  std::unique_ptr<base::Listener> listener_;
  base::Task accept_;
  base::Chan<std::string> accepted_{1};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::once_flag shutdown_once_;
};

}  // namespace

std::string NewCallbackPath() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = "/";
  for (unsigned char b : bytes) {
    path += kHex[b >> 4];
    path += kHex[b & 15];
  }
  return path;
}

base::Result<std::string> TokenPageURL(std::string_view ui, const Config& cfg, std::string_view ns,
                                       std::string_view callback_path) {
  std::string addr(ui);
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  addr += "/getusertoken";
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, addr.c_str(), &error_pos) != URI_SUCCESS) {
    return base::Fail(base::Errorf("unable to parse api url '{}':  {}", addr,
                                   base::Errorf("invalid URL at byte {}", error_pos ? error_pos - addr.c_str() : 0)));
  }
  uriFreeUriMembersA(&uri);
  std::string fragment;
  if (auto hash = addr.find('#'); hash != std::string::npos) {
    fragment = addr.substr(hash);
    addr.resize(hash);
  }
  if (auto q = addr.find('?'); q != std::string::npos) addr.resize(q);
  std::map<std::string, std::string> params;  // written in name order
  if (!cfg.machine_id.empty()) params["machineid"] = cfg.machine_id;
  if (!ns.empty()) params["namespace"] = std::string(ns);
  if (!cfg.client_name.empty()) params["client"] = cfg.client_name;
  params["callback"] = "http://" + cfg.callback_server_listen + std::string(callback_path);
  if (!cfg.token_name.empty()) params["tokenname"] = cfg.token_name;
  if (!cfg.region.empty()) params["region"] = cfg.region;
  if (cfg.validity > base::Duration(0)) params["tokenvalidity"] = base::FormatDuration(cfg.validity);
  if (cfg.transient) params["tokentransient"] = "1";
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return addr + "?" + query + fragment;
}

base::Status HandleCallback(const base::Context& ctx, std::string_view client_name, std::string_view api_url,
                            std::string_view user, std::string_view listen, std::string_view callback_path) {
  CallbackServer server{std::string(client_name), std::string(api_url), std::string(callback_path)};
  if (auto st = server.Start(listen); !st) {
    // Someone else holds the port; a pasted token may still arrive, so wait for the context.
    Log(LogLevel::kError, "unable to start callback server", {{"err", st.error().Message()}});
  }
  std::optional<std::string> token;
  if (base::Select(base::RecvCase(server.Accepted(), token), base::DoneCase(ctx)) == 1) {
    server.Shutdown(kShutdownGrace);
    return base::Fail(*ctx.Err());
  }
  server.Shutdown(kShutdownGrace);
  // Stored under the API this login was started for, which the token's issuer matched.
  if (auto st = TokenToKeyring(client_name, api_url, user, *token); !st) {
    return base::Fail(base::Errorf("unable to write token to keyring: {}", st.error()));
  }
  return base::Ok();
}

base::Result<KeyringToken> WithWeb(const base::Context& ctx, const Config& cfg, std::string_view api_url,
                                   std::string_view ns) {
  Environment env = CurrentEnvironment();
  base::HttpClient client = MakeClient(cfg);
  auto info = platform::Get(ctx, api_url, client);
  if (!info) return base::Fail(base::Errorf("unable to get platform info: {}", info.error()));
  Log(LogLevel::kDebug, "Authenticating with web UI", {{"url", info->UI}});
  // The callback address carries a value only this login knows: a token that a page elsewhere
  // makes the browser post to the callback port is not taken.
  std::string callback_path = NewCallbackPath();
  if (callback_path.empty()) return base::Fail("unable to make the callback address: no random bytes");
  auto page = TokenPageURL(info->UI, cfg, ns, callback_path);
  if (!page) return base::Fail(page.error());

  std::ostream& out = *env.out;
  if (auto opened = env.open_browser(*page); !opened) {
    out << "Please open the following URL:\n\n  " << *page << "\n\nThen enter the delivered token: " << std::flush;
    auto word = ReadWord(*env.in);
    if (!word) return base::Fail(base::Errorf("unable to read token from stdin: {}", word.error()));
    if (auto st = TokenToKeyring(cfg.client_name, api_url, cfg.user, *word); !st) {
      return base::Fail(base::Errorf("unable to write token to keyring: {}", st.error()));
    }
  } else if (!cfg.no_standard_input) {
    out << "Please follow the instructions from your browser.\n" << std::flush;
    // Not waited for: the person may paste a token at any time, even after the login ended.
    base::Task::Detached(
        [in = env.in, out = env.out, client_name = cfg.client_name, api = std::string(api_url), user = cfg.user] {
          *out << "You can paste the token here: \n" << std::flush;
          auto word = ReadWord(*in);
          if (!word) return;
          if (auto st = TokenToKeyring(client_name, api, user, *word); !st) {
            Log(LogLevel::kError, "unable to write token to keyring",
                {{"service", client_name}, {"err", st.error().Message()}});
          }
        },
        base::kSmallStack, "login-paste");
  }
  if (auto st = HandleCallback(ctx, cfg.client_name, api_url, cfg.user, cfg.callback_server_listen, callback_path);
      !st) {
    return base::Fail(base::Errorf("unable to handle callback server: {}", st.error()));
  }
  return TokenFromKeyring(cfg.client_name, api_url, cfg.user);
}

}  // namespace corvane::login
