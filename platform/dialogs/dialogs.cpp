#include "platform/dialogs/dialogs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

namespace corvane::dialogs {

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
  return "info";
}

namespace {

// Quotes a text on one line, so that a message cannot forge further output lines.
std::string Quote(std::string_view s) {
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

Headless::Headless(Output out, std::vector<std::string> script) : out_(std::move(out)), script_(std::move(script)) {}

base::Result<std::shared_ptr<Headless>> Headless::FromFile(Output out, const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::Errorf("unable to read dialog script {}", path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(std::move(line));
  }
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

base::Result<Headless::Reply> Headless::Show(Shown s) {
  // The same check as on a desktop: a dialog told to show a missing icon fails.
  if (!s.decoration.icon_path.empty()) {
    struct stat st{};
    if (::stat(s.decoration.icon_path.c_str(), &st) != 0) {
      return base::Fail(base::Errorf("{}: {}", s.decoration.icon_path, ErrFileNotExist()));
    }
  }
  std::string line = fmt::format("dialog {} {}", s.type, Quote(s.text));
  if (!s.decoration.title.empty()) line += " title=" + Quote(s.decoration.title);
  for (const auto& f : s.filters) line += fmt::format(" filter={}", Quote(fmt::format("{} | {}", f.name, fmt::join(f.patterns, " "))));
  Reply reply;
  {
    std::lock_guard lock(mu_);
    history_.push_back(s);
    if (next_ < script_.size()) {
      const std::string& cmd = script_[next_++];
      auto sp = cmd.find(' ');
      reply.verb = cmd.substr(0, sp);
      reply.value = sp == std::string::npos ? "" : cmd.substr(sp + 1);
    }
  }
  if (out_) out_(line);
  if (reply.verb == "fail") return base::Fail(base::MakeError(reply.value.empty() ? "dialog failed" : reply.value));
  return reply;
}

base::Status Headless::Message(const base::Context&, MessageKind kind, std::string_view text, const Decoration& d) {
  auto r = Show(Shown{std::string(KindName(kind)), std::string(text), d, {}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<bool> Headless::Question(const base::Context&, std::string_view text, const Decoration& d) {
  auto r = Show(Shown{"question", std::string(text), d, {}});
  if (!r) return base::Fail(r.error());
  return r->verb == "ok";
}

base::Result<std::optional<std::string>> Headless::TextEntry(const base::Context&, std::string_view prompt,
                                                             const Decoration& d) {
  auto r = Show(Shown{"entry", std::string(prompt), d, {}});
  if (!r) return base::Fail(r.error());
  if (r->verb == "text" || r->verb == "ok") return std::optional<std::string>(r->value);
  return std::optional<std::string>();
}

base::Result<std::optional<std::string>> Headless::SaveFile(const base::Context&, std::string_view proposed_name,
                                                            const std::vector<FileFilter>& filters) {
  auto r = Show(Shown{"save", std::string(proposed_name), Decoration{}, filters});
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
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

}  // namespace corvane::dialogs
