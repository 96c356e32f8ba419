/*
 * Turns level words into the shared log level and installs the process-wide logger. Configure
 * chooses a log path and builds a rotating file with NewRotatingFile. It pairs the file with
 * stderr in a TeeSink, or falls back to a plain stderr sink when the file is off or cannot be set
 * up. It then stores the level, installs a coloured handler over that sink, and logs the path and
 * time zone. The returned close function shares ownership of the file writer with the sink.
 */
#include "internal/logging/configure.h"

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "base/syserror.h"
#include "internal/xdg/xdg.h"
#include "rotating-log/logger.h"

namespace corvane::logging {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Both "trace" and "debug" map to debug, and "fatal" maps to error. A near miss such as "WARNING"
// lowers to "warning", which is not "warn", so it gives info.
Level StringToLevel(std::string_view word) {
  std::string w = Lower(word);
  if (w == "trace" || w == "debug") return Level::kDebug;
  if (w == "warn") return Level::kWarn;
  if (w == "error" || w == "fatal") return Level::kError;
  return Level::kInfo;
}

// The word goes through StringToLevel first, so "TRACE" yields "Debug" and an unknown word yields
// "Info".
std::string StringToLogLevel(std::string_view word) {
  switch (StringToLevel(word)) {
    case Level::kDebug: return "Debug";
    case Level::kWarn: return "Warn";
    case Level::kError: return "Error";
    case Level::kInfo: break;
  }
  return "Info";
}

// Unlike StringToLevel, the comparison is exact, so "debug" in lower case gives info.
Level LogLevelToLevel(std::string_view value) {
  if (value == "Debug") return Level::kDebug;
  if (value == "Warn") return Level::kWarn;
  if (value == "Error") return Level::kError;
  return Level::kInfo;
}

void SetLogLevel(std::string_view agent_config_value) { StoreLevel(LogLevelToLevel(agent_config_value)); }

// Example: "\x1b[2mX" has the parameter byte '2' and the final byte 'm', so only "X" is kept. An
// ESC as the last byte, or an OSC with no terminator, is an error rather than a partial result.
base::Result<std::string> StripAnsi(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto malformed = [] { return base::Fail("malformed ANSI escape sequence"); };
  while (i < in.size()) {
    std::size_t esc = in.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, esc - i));
    i = esc + 1;
    if (i >= in.size()) return malformed();
    char kind = in[i++];
    if (kind == '[') {
      // CSI: parameter bytes, intermediate bytes, one final byte.
      while (i < in.size() && in[i] >= 0x30 && in[i] <= 0x3f) ++i;
      while (i < in.size() && in[i] >= 0x20 && in[i] <= 0x2f) ++i;
      if (i >= in.size() || in[i] < 0x40 || in[i] > 0x7e) return malformed();
      ++i;
    } else if (kind == ']') {
      // OSC: ends with BEL or ESC backslash.
      for (;;) {
        if (i >= in.size()) return malformed();
        if (in[i] == '\x07') {
          ++i;
          break;
        }
        if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else if (kind < 0x40 || kind > 0x5f) {
      return malformed();
    }
  }
  return out;
}

TeeSink::TeeSink(int stderr_fd, std::shared_ptr<rotatinglog::Logger> file)
    : stderr_fd_(stderr_fd), file_(std::move(file)) {}

void TeeSink::WriteLine(std::string_view line) {
  // stderr first; the file copy is written whether or not stderr took the line (a closed
  // terminal must not cost the log file its lines).
  (void)WriteAll(stderr_fd_, line);
  // When StripAnsi rejects the line, the line reaches stderr only and is left out of the file.
  auto plain = StripAnsi(line);
  if (!plain) return;
  (void)file_->Write(*plain);
}

base::Result<std::unique_ptr<rotatinglog::Logger>> NewRotatingFile(const std::string& path) {
  // A bare file name has an empty parent path, so no directory is created for it.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = rotatinglog::MakeDirs(dir, 0750); !st) return base::Fail(base::Errorf("unable to create log directory: {}", st.error()));
  }
  auto l = std::make_unique<rotatinglog::Logger>();
  l->filename = path;
  l->max_size = 10;
  l->max_backups = 3;
  l->max_age = 28;
  l->local_time = false;
  l->compress = false;
  return l;
}

// Example: −12600 s gives sign '-', 12600/3600 = 3 hours and (12600 % 3600)/60 = 30 minutes, which
// is "-3:30". Hours are not padded.
std::string FormatZoneOffset(long offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  long abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{}:{:02d}", sign, abs / 3600, (abs % 3600) / 60);
}

CloseFunc Configure(std::string_view level_word, bool no_log_file, std::string_view suffix,
                    const ConfigureOptions& opts) {
  // A reader that goes away (a closed pipe on stderr) must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  CloseFunc close = [] { return base::Ok(); };
  std::shared_ptr<Sink> sink;
  std::string path;
  if (!no_log_file) {
    path = opts.log_file ? opts.log_file(suffix) : xdg::LogFile(suffix);
    if (!path.empty()) {
      auto file = NewRotatingFile(path);
      if (!file) {
        // This runs before SetDefault and StoreLevel, so it goes through whichever logger and
        // level were already installed.
        Error("Unable to override stderr", {file.error()});
        path.clear();
      } else {
        std::shared_ptr<rotatinglog::Logger> shared = std::move(*file);
        sink = std::make_shared<TeeSink>(opts.stderr_fd, shared);
        // The close function and the TeeSink both hold the writer, so the file stays usable by the
        // sink after close is destroyed.
        close = [shared] { return shared->Close(); };
      }
    }
  }
  if (!sink) sink = std::make_shared<FdSink>(opts.stderr_fd);

  StoreLevel(StringToLevel(level_word));
  Handler::Options hopts;
  hopts.color = true;
  hopts.now = opts.now;
  SetDefault(Logger(std::make_shared<Handler>(sink, hopts)));

  if (!path.empty()) Info("Logging to file", {{"path", path}});
  // The clock given in the options is used here too, so tests control the reported zone time.
  std::time_t now = std::chrono::system_clock::to_time_t(opts.now ? opts.now() : std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  Info("Time zone", {{"abbreviation", tm.tm_zone ? tm.tm_zone : ""}, {"UTC", FormatZoneOffset(tm.tm_gmtoff)}});
  return close;
}

}  // namespace corvane::logging
