/*
 * Implements the headless dialogs and a few shared helpers. Every dialog is printed as one line
 * with its texts quoted, so that no message can spill onto a second output line. Show is the
 * common path for all four dialog kinds: it checks the icon, records the dialog, takes the next
 * script line and, once the script is used up, may park a one-slot channel in waiting_. That
 * channel is filled by Offer, called either directly or from the reader thread that the
 * constructor starts on input_fd. mu_ guards the script, the history and the waiting queue, which
 * are shared between callers, Offer and the reader.
 */
#include "platform/dialogs/dialogs.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "base/lines.h"

namespace corvane::dialogs {

// The error is built on first use, and every call returns that same object.
const base::Error& ErrFileNotExist() {
  static const base::Error e = base::Error::New("file does not exist");
  return e;
}

std::string_view KindName(MessageKind k) {
  switch (k) {
    case MessageKind::kInfo:
      return "info";
    case MessageKind::kWarning:
      return "warning";
    case MessageKind::kError:
      return "error";
  }
  // This is reached only for a value outside the three enumerators.
  return "info";
}

namespace {

// Quotes a text on one line, so that a message cannot forge further output lines.
std::string Quote(std::string_view s) {
  // Control bytes below 0x20 that have no short escape become \xNN, and bytes from 0x20 up pass
  // through unchanged. For example, a"b\c, a newline and byte 1 become "a\"b\\c\nforged line\x01"
  // in the test.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

namespace {

bool IsAnswerVerb(std::string_view verb) {
  // Any other line, such as a menu command, is not consumed by a waiting dialog.
  return verb == "ok" || verb == "cancel" || verb == "text" || verb == "path" || verb == "fail";
}

}  // namespace

Headless::Headless(Output out, std::vector<std::string> script, HeadlessOptions opts)
    : out_(std::move(out)), opts_(opts), script_(std::move(script)) {
  if (opts_.input_fd >= 0) {
    // The reader thread starts only if the eventfd exists, because it is the reader's only way to
    // be told to stop.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ >= 0) reader_ = std::thread([this] { ReadAnswers(stop_fd_); });
  }
}

Headless::~Headless() {
  if (reader_.joinable()) {
    // The reader must be woken before the join, or the join waits for input that may never come.
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    reader_.join();
  }
  // The descriptor is closed only after the join, since the reader still polls it until then.
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

base::Result<std::shared_ptr<Headless>> Headless::FromFile(Output out, const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::Errorf("unable to read dialog script {}", path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Stripping the carriage return lets a script with CRLF line ends give the same verbs as one
    // with LF ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(std::move(line));
  }
  // The default options apply here, so a script-file facility never waits for typed answers.
  return std::make_shared<Headless>(std::move(out), std::move(lines));
}

void Headless::Answer(std::string line) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(line));
}

std::vector<Shown> Headless::History() const {
  std::lock_guard lock(mu_);
  return history_;
}

bool Headless::Offer(std::string_view line) {
  auto sp = line.find(' ');
  // The line is split at the first space only, so "text acme corp" gives the verb "text" and the
  // value "acme corp". A bare "ok" gives an empty value.
  Reply reply{std::string(line.substr(0, sp)), sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1))};
  // The verb is checked before taking the lock, so lines that are not answers never touch the
  // queue.
  if (!IsAnswerVerb(reply.verb)) return false;
  std::lock_guard lock(mu_);
  if (waiting_.empty()) return false;
  auto ch = waiting_.front();
  waiting_.pop_front();
  // Each waiter's queue holds one answer and gets only this one.
  return ch->TrySend(std::move(reply));
}

void Headless::ReadAnswers(int stop_fd) {
  // Empty lines are skipped, and a line that no dialog takes goes to the unanswered callback or
  // else is printed quoted.
  base::ReadLines(opts_.input_fd, stop_fd, 65536, [this](std::string line) {
    if (line.empty() || Offer(line)) return;
    if (opts_.unanswered) {
      opts_.unanswered(line);
    } else if (out_) {
      out_("no dialog waits for: " + Quote(line));
    }
  });
}

base::Result<Headless::Reply> Headless::Show(const base::Context& ctx, Shown s, std::string_view answers) {
  // The same check as on a desktop: a dialog told to show a missing icon fails.
  if (!s.decoration.icon_path.empty()) {
    struct stat st{};
    // The icon check runs before the lock and the history push, so a failing dialog neither uses a
    // script line nor appears in History.
    if (::stat(s.decoration.icon_path.c_str(), &st) != 0) {
      return base::Fail(base::Errorf("{}: {}", s.decoration.icon_path, ErrFileNotExist()));
    }
  }
  std::string line = fmt::format("dialog {} {}", s.type, Quote(s.text));
  if (!s.decoration.title.empty()) line += " title=" + Quote(s.decoration.title);
  for (const auto& f : s.filters) line += fmt::format(" filter={}", Quote(fmt::format("{} | {}", f.name, fmt::join(f.patterns, " "))));
  Reply reply;
  std::shared_ptr<base::Chan<Reply>> wait;
  {
    std::lock_guard lock(mu_);
    history_.push_back(s);
    // Each dialog takes exactly one script line, whatever its kind. If the script is used up and
    // nothing waits, the reply keeps an empty verb: Message then succeeds, Question gives false
    // and the other two give nullopt.
    if (next_ < script_.size()) {
      const std::string& cmd = script_[next_++];
      auto sp = cmd.find(' ');
      reply.verb = cmd.substr(0, sp);
      reply.value = sp == std::string::npos ? "" : cmd.substr(sp + 1);
    } else if (opts_.wait_for_answers && !answers.empty()) {
      wait = std::make_shared<base::Chan<Reply>>(1);
      waiting_.push_back(wait);
    }
  }
  // The line is printed after the lock is released, so the output callback does not hold up Offer
  // or History.
  if (out_) out_(line);
  if (wait) {
    if (out_) out_(fmt::format("answer with {}", answers));
    // The call blocks until Offer sends a reply or ctx ends.
    auto got = wait->Recv(ctx);
    if (!got) {
      std::lock_guard lock(mu_);
      // The waiter is taken out of the queue so that a later Offer cannot hand a line to a dialog
      // that is already gone.
      std::erase(waiting_, wait);
      // An answer that came at the same moment is dropped with the dialog.
      return base::Fail(base::Errorf("dialog closed: {}", got.error()));
    }
    reply = std::move(*got);
  }
  // A "fail" verb turns into an error whether it came from the script or from an offered line.
  if (reply.verb == "fail") return base::Fail(base::MakeError(reply.value.empty() ? "dialog failed" : reply.value));
  return reply;
}

base::Status Headless::Message(const base::Context& ctx, MessageKind kind, std::string_view text,
                               const Decoration& d) {
  // A message needs nobody at the terminal: it is printed and dismissed.
  auto r = Show(ctx, Shown{std::string(KindName(kind)), std::string(text), d, {}}, "");
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<bool> Headless::Question(const base::Context& ctx, std::string_view text, const Decoration& d) {
  auto r = Show(ctx, Shown{"question", std::string(text), d, {}}, "\"ok\" or \"cancel\"");
  if (!r) return base::Fail(r.error());
  // Only "ok" counts as yes. "cancel", an empty reply and any other verb give false.
  return r->verb == "ok";
}

base::Result<std::optional<std::string>> Headless::TextEntry(const base::Context& ctx, std::string_view prompt,
                                                             const Decoration& d) {
  auto r = Show(ctx, Shown{"entry", std::string(prompt), d, {}}, "\"text <value>\" or \"cancel\"");
  if (!r) return base::Fail(r.error());
  // A bare "ok" gives an empty string, not nullopt.
  if (r->verb == "text" || r->verb == "ok") return std::optional<std::string>(r->value);
  return std::optional<std::string>();
}

base::Result<std::optional<std::string>> Headless::SaveFile(const base::Context& ctx, std::string_view proposed_name,
                                                            const std::vector<FileFilter>& filters) {
  // Save choosers carry no decoration, so they have no title and no icon check.
  auto r = Show(ctx, Shown{"save", std::string(proposed_name), Decoration{}, filters}, "\"path <file>\" or \"cancel\"");
  if (!r) return base::Fail(r.error());
  if (r->verb == "path" || r->verb == "ok") return std::optional<std::string>(r->value);
  return std::optional<std::string>();
}

Headless::Output StdoutLines() {
  return [](std::string_view line) {
    std::string l(line);
    l += '\n';
    // One write per line, so that lines of several tasks never interleave.
    const char* p = l.data();
    std::size_t left = l.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      // The writer gives up silently on an error or a zero-length write, and the rest of the line
      // is lost.
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

}  // namespace corvane::dialogs
