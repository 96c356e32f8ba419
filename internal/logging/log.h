// The process-wide structured logger: one line per record, a capitalised message followed by
// key=value attributes. Errors are always written under the key "err".
//
//   logging::Info("Logging to file", {{"path", path}});
//   logging::Warn("Unable to set api suffix", {{"api", text}, err});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace corvane::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute. Every constructor turns the value into its final text at once, so an Attr
// never refers to the caller's data.
struct Attr {
  enum class Kind { kText, kError, kGroup };

  Attr(std::string_view k, std::string_view v) : key(k), text(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), text(v) {}
  Attr(std::string_view k, const char* v) : key(k), text(v ? v : "") {}
  Attr(std::string_view k, bool v) : key(k), text(v ? "true" : "false") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string_view k, T v) : key(k), text(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  // Durations are written as duration text ("1m30s").
  Attr(std::string_view k, std::chrono::nanoseconds v);
  // A list is written as [a b c].
  Attr(std::string_view k, const std::vector<std::string>& v);
  // An error goes under "err" whatever key it was given.
  Attr(std::string_view, const base::Error& e) : key("err"), text(e.Message()), kind(Kind::kError) {}
  Attr(const base::Error& e) : key("err"), text(e.Message()), kind(Kind::kError) {}  // NOLINT
  // A group: its members are written as name.key.
  static Attr Group(std::string_view name, std::vector<Attr> members);

  std::string key;
  std::string text;
  Kind kind = Kind::kText;
  std::vector<Attr> members;
};

using Attrs = std::initializer_list<Attr>;

// Where formatted lines go. The handler writes each whole line with one call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Writes each line to a descriptor (stderr by default) with one write(2).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;

 private:
  int fd_;
};

// The shared level: lines below it are dropped. Starts at info.
Level CurrentLevel();
void StoreLevel(Level l);
bool Enabled(Level l);

// Formats records as text lines: "Jan  2 15:04:05 INF Message key=value".
class Handler {
 public:
  struct Options {
    bool color = true;
    // Clock for the time stamp; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> now;
  };
  Handler(std::shared_ptr<Sink> sink, Options opts);

  void Handle(Level level, std::string_view msg, const std::vector<Attr>& with, Attrs attrs) const;
  // The line without writing it (for tests and the benchmark).
  std::string Format(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                     const std::vector<Attr>& with, Attrs attrs) const;

 private:
  std::shared_ptr<Sink> sink_;
  Options opts_;
};

// A logger: a handler plus attributes added with With (written before the record's own).
class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> h, std::vector<Attr> with = {})
      : handler_(std::move(h)), with_(std::move(with)) {}
  Logger With(Attrs attrs) const;

  void Log(Level l, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }

 private:
  std::shared_ptr<const Handler> handler_;
  std::vector<Attr> with_;
};

// The process-wide logger (stderr, colours on, until Configure replaces it).
Logger Default();
void SetDefault(Logger l);

void Debug(std::string_view msg, Attrs attrs = {});
void Info(std::string_view msg, Attrs attrs = {});
void Warn(std::string_view msg, Attrs attrs = {});
void Error(std::string_view msg, Attrs attrs = {});

// Text in double quotes with quotes, backslashes and control bytes escaped, as values that
// need it are written in lines; messages that quote names use it too.
std::string Quote(std::string_view s);

// Writes the line to a descriptor with write(2), retrying short writes and EINTR.
base::Status WriteAll(int fd, std::string_view data);

}  // namespace corvane::logging
