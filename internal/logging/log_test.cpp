/*
 * Checks the text logger's line layout, value quoting, colours, With attributes and level
 * filtering, plus the level-word translations, zone offsets and Configure's wiring of stderr and
 * the rotating log file. LogTest pins TZ to UTC and formats against a fixed stamp, so lines
 * compare exactly. ConfigureTest gives each test a temporary folder, a non-blocking pipe standing
 * in for stderr and a fixed zone. It restores the saved default logger and the info level
 * afterwards, because both are process-wide.
 */
#include "internal/logging/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/logging/configure.h"
#include "rotating-log/logger.h"

namespace corvane::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects lines in memory with no lock, so it suits only single-threaded tests.
class StringSink final : public Sink {
 public:
  void WriteLine(std::string_view line) override { text += line; }
  std::string text;
};

// Jan 2 15:04:05 UTC, in a zone set to UTC by the fixture.
const auto kStamp = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 15h + 4min + 5s;

class LogTest : public ::testing::Test {
 protected:
  // TZ is set so that kStamp formats as 15:04:05. The level is reset because it is shared by every
  // test.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    StoreLevel(Level::kInfo);
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
    StoreLevel(Level::kInfo);
  }
  // Formats without writing and with no With attributes. Colour stays off unless asked for, so
  // expected strings hold no escape codes.
  std::string Line(Level l, std::string_view msg, Attrs attrs, bool color = false) {
    Handler h(std::make_shared<StringSink>(), Handler::Options{color, {}});
    return h.Format(kStamp, l, msg, {}, attrs);
  }
};

// The error attribute lands under "err" even though it was given "cause", and its message is
// quoted because it contains spaces. 90s becomes 1m30s. The list is quoted because "[a b]" holds a
// space, and group members come out as req.id and req.path.
TEST_F(LogTest, LineLayout) {
  base::Error boom = base::MakeError("unable to dial: connection refused");
  EXPECT_EQ(Line(Level::kInfo, "Logging to file", {{"path", "/var/log/corvane/corvane.agent.log"}}),
            "Jan  2 15:04:05 INF Logging to file path=/var/log/corvane/corvane.agent.log\n");
  EXPECT_EQ(Line(Level::kWarn, "Retrying", {{"cause", boom}, {"n", 3}}),
            "Jan  2 15:04:05 WRN Retrying err=\"unable to dial: connection refused\" n=3\n");
  EXPECT_EQ(Line(Level::kError, "Failed", {boom}), "Jan  2 15:04:05 ERR Failed err=\"unable to dial: connection refused\"\n");
  EXPECT_EQ(Line(Level::kDebug, "D", {{"ok", true}, {"d", std::chrono::nanoseconds(90s)}, {"l", std::vector<std::string>{"a", "b"}}}),
            "Jan  2 15:04:05 DBG D ok=true d=1m30s l=\"[a b]\"\n");
  EXPECT_EQ(Line(Level::kInfo, "G", {Attr::Group("req", {{"id", 7}, {"path", "/x"}})}),
            "Jan  2 15:04:05 INF G req.id=7 req.path=/x\n");
}

// The 25th fills both day columns, unlike the space-padded " 2" in the other tests.
TEST_F(LogTest, DayIsSpacePadded) {
  Handler h(std::make_shared<StringSink>(), Handler::Options{false, {}});
  auto t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 25) + 7h + 5s;
  EXPECT_EQ(h.Format(t, Level::kInfo, "M", {}, {}), "Dec 25 07:00:05 INF M\n");
}

// In these cases plain text and valid UTF-8 such as "café" stay bare. Empty text and values with a
// space, "=", a quote or a control byte are quoted with escapes. A lone 0xff byte is quoted and
// escaped as \xff.
TEST_F(LogTest, ValueQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"}, {"", "\"\""}, {"a b", "\"a b\""}, {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"line\nbreak", "\"line\\nbreak\""}, {"bell\x07", "\"bell\\x07\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"}, {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(Level::kInfo, "M", {{"v", c.in}}), "Jan  2 15:04:05 INF M v=" + c.out + "\n") << c.in;
  }
}

// With colour on, the stamp and the attribute keys are dimmed and the level word is bright green,
// yellow or red for INF, WRN and ERR; DBG is only checked to be present. Stripping a coloured line
// must give the plain line. StripAnsi fails on a truncated escape and removes an OSC sequence
// ended by BEL.
TEST_F(LogTest, ColoursOnStderrOnly) {
  std::string coloured = Line(Level::kInfo, "M", {{"k", "v"}}, true);
  EXPECT_EQ(coloured, "\x1b[2mJan  2 15:04:05\x1b[0m \x1b[92mINF\x1b[0m M \x1b[2mk=\x1b[0mv\n");
  EXPECT_NE(Line(Level::kWarn, "M", {}, true).find("\x1b[93mWRN\x1b[0m"), std::string::npos);
  EXPECT_NE(Line(Level::kError, "M", {}, true).find("\x1b[91mERR\x1b[0m"), std::string::npos);
  EXPECT_NE(Line(Level::kDebug, "M", {}, true).find(" DBG "), std::string::npos);
  EXPECT_EQ(StripAnsi(coloured).value(), Line(Level::kInfo, "M", {{"k", "v"}}));
  EXPECT_FALSE(StripAnsi("abc\x1b[12").has_value());
  EXPECT_FALSE(StripAnsi("abc\x1b").has_value());
  EXPECT_EQ(StripAnsi("a\x1b]0;title\x07z").value(), "az");
}

// The clock is fixed to kStamp. With attributes come before the record's own. The level is read at
// each call, so the same Debug call is dropped before StoreLevel(kDebug) and written after it.
TEST_F(LogTest, WithAttrsComeFirstAndLevelFilters) {
  auto sink = std::make_shared<StringSink>();
  Logger l(std::make_shared<Handler>(sink, Handler::Options{false, [] { return std::chrono::system_clock::time_point(kStamp); }}));
  Logger cmd = l.With({{"cmd", "agent"}});
  cmd.Info("Started", {{"port", 8081}});
  cmd.Debug("Hidden");
  StoreLevel(Level::kDebug);
  cmd.Debug("Shown");
  EXPECT_EQ(sink->text, "Jan  2 15:04:05 INF Started cmd=agent port=8081\nJan  2 15:04:05 DBG Shown cmd=agent\n");
}

// "trace" maps to debug and "fatal" to error, in any letter case, while "WARNING" and the empty
// word fall back to info. LogLevelToLevel accepts only the capitalised names, so "debug" gives
// info. SetLogLevel("debug") likewise leaves info, while "Error" sets error.
TEST(LevelWords, Translations) {
  struct Case {
    std::string word;
    Level level;
    std::string value;
  } cases[] = {
      {"trace", Level::kDebug, "Debug"}, {"Trace", Level::kDebug, "Debug"}, {"DEBUG", Level::kDebug, "Debug"},
      {"warn", Level::kWarn, "Warn"},    {"WARNING", Level::kInfo, "Info"}, {"error", Level::kError, "Error"},
      {"fatal", Level::kError, "Error"}, {"info", Level::kInfo, "Info"},    {"", Level::kInfo, "Info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringToLevel(c.word), c.level) << c.word;
    EXPECT_EQ(StringToLogLevel(c.word), c.value) << c.word;
  }
  EXPECT_EQ(LogLevelToLevel("Debug"), Level::kDebug);
  EXPECT_EQ(LogLevelToLevel("debug"), Level::kInfo);
  EXPECT_EQ(LogLevelToLevel("Warn"), Level::kWarn);
  EXPECT_EQ(LogLevelToLevel("Error"), Level::kError);
  SetLogLevel("debug");
  EXPECT_EQ(CurrentLevel(), Level::kInfo);
  SetLogLevel("Error");
  EXPECT_EQ(CurrentLevel(), Level::kError);
  StoreLevel(Level::kInfo);
}

// A seconds offset is written as a sign, unpadded hours and two-digit minutes. Zero is "+0:00" and
// a negative half hour is "-0:30".
TEST(ZoneOffset, Format) {
  EXPECT_EQ(FormatZoneOffset(3600), "+1:00");
  EXPECT_EQ(FormatZoneOffset(-(3 * 3600 + 1800)), "-3:30");
  EXPECT_EQ(FormatZoneOffset(5 * 3600 + 45 * 60), "+5:45");
  EXPECT_EQ(FormatZoneOffset(-1800), "-0:30");
  EXPECT_EQ(FormatZoneOffset(0), "+0:00");
}

// The pipe is non-blocking, so DrainPipe's read loop ends once the pipe is empty instead of
// blocking. "ABC+3:30" is a POSIX zone three and a half hours west of UTC, which the time zone
// line reports as UTC=-3:30.
class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logcfgXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_EQ(::pipe2(pipe_, O_NONBLOCK), 0);
    ::setenv("TZ", "ABC+3:30", 1);
    ::tzset();
    saved_ = Default();
  }
  void TearDown() override {
    SetDefault(saved_);
    StoreLevel(Level::kInfo);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    ::unsetenv("TZ");
    ::tzset();
    fs::remove_all(dir_);
  }
  std::string DrainPipe() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Log files go under dir_/logs, named corvane plus the suffix Configure is given, so each test
  // knows which path to read.
  ConfigureOptions Opts(int fd) {
    ConfigureOptions o;
    o.stderr_fd = fd;
    o.log_file = [this](std::string_view suffix) { return dir_ + "/logs/corvane" + std::string(suffix) + ".log"; };
    return o;
  }
  std::string dir_;
  int pipe_[2];
  Logger saved_{nullptr};
};

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The file is read only after the returned close function succeeds. Colours reach only the stderr
// pipe: stripping them from the pipe text must give exactly the file text, which includes the
// "Logging to file" and time zone lines. The logs folder must grant other users nothing.
TEST_F(ConfigureTest, FileCopyHasNoColours) {
  auto close = Configure("Trace", false, ".agent", Opts(pipe_[1]));
  EXPECT_EQ(CurrentLevel(), Level::kDebug);
  Debug("Visible at debug", {{"k", "v"}});
  ASSERT_TRUE(close().has_value());
  std::string path = dir_ + "/logs/corvane.agent.log";
  std::string file = ReadFile(path);
  std::string err = DrainPipe();
  EXPECT_NE(err.find("\x1b["), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_EQ(StripAnsi(err).value(), file);
  EXPECT_NE(file.find(" INF Logging to file path=" + path + "\n"), std::string::npos);
  EXPECT_NE(file.find(" INF Time zone abbreviation=ABC UTC=-3:30\n"), std::string::npos);
  EXPECT_NE(file.find(" DBG Visible at debug k=v\n"), std::string::npos);
  EXPECT_EQ(fs::status(dir_ + "/logs").permissions() & fs::perms::others_all, fs::perms::none);
}

// With the second argument true, no logs folder is created and stderr gets no "Logging to file"
// line, though the time zone line is still written. "WARNING" is not a known word, so the level
// stays info.
TEST_F(ConfigureTest, NoLogFileWritesStderrOnly) {
  Configure("WARNING", true, ".agent", Opts(pipe_[1]));
  EXPECT_EQ(CurrentLevel(), Level::kInfo);
  std::string err = DrainPipe();
  EXPECT_EQ(err.find("Logging to file"), std::string::npos);
  EXPECT_NE(err.find("Time zone"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

// SIGPIPE is first reset to its default, which would end the process on a write to a pipe with no
// reader. The process survives, the disposition afterwards is SIG_IGN, and the line still reaches
// the file.
TEST_F(ConfigureTest, ClosedStderrPipeDoesNotKillTheProcess) {
  ::signal(SIGPIPE, SIG_DFL);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);  // nobody reads stderr any more
  auto close = Configure("info", false, ".pipe", Opts(p[1]));
  Error("Written after the reader left");
  close();
  ::close(p[1]);
  struct sigaction sa{};
  ::sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  EXPECT_NE(ReadFile(dir_ + "/logs/corvane.pipe.log").find(" ERR Written after the reader left\n"), std::string::npos);
}

// Every write to /dev/full fails, so each stderr write fails; the warning must still land in the
// file.
TEST_F(ConfigureTest, FailedStderrKeepsTheFileLine) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto close = Configure("info", false, ".x", Opts(full));
  Warn("Still in the file");
  close();
  ::close(full);
  EXPECT_NE(ReadFile(dir_ + "/logs/corvane.x.log").find(" WRN Still in the file\n"), std::string::npos);
}

// A regular file named "blocker" sits where a folder is needed, so creating the log folder fails.
// The error is written through the logger installed before the call, here one writing plain lines
// to the pipe, and no "Logging to file" line follows.
TEST_F(ConfigureTest, UnusableLogFolderFallsBackToStderr) {
  std::ofstream(dir_ + "/blocker") << "x";
  ConfigureOptions o = Opts(pipe_[1]);
  o.log_file = [this](std::string_view) { return dir_ + "/blocker/sub/corvane.log"; };
  // The error line goes through the logger in place before the call.
  SetDefault(Logger(std::make_shared<Handler>(
      [this] {
        struct PipeSink : Sink {
          int fd;
          void WriteLine(std::string_view l) override { (void)WriteAll(fd, l); }
        };
        auto s = std::make_shared<PipeSink>();
        s->fd = pipe_[1];
        return s;
      }(),
      Handler::Options{false, {}})));
  Configure("info", false, ".agent", o);
  std::string err = DrainPipe();
  EXPECT_NE(err.find("ERR Unable to override stderr err=\"unable to create log directory: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Logging to file"), std::string::npos);
}

// A new rotating file has max_size 10, matching the 10485760-byte limit in the error, plus 3
// backups and age 28. A write one byte over that limit is refused with both lengths in the
// message, and the file is never created.
TEST_F(ConfigureTest, RotatingFileRefusesOversizedLine) {
  auto f = NewRotatingFile(dir_ + "/r/x.log");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->max_size, 10);
  EXPECT_EQ((*f)->max_backups, 3);
  EXPECT_EQ((*f)->max_age, 28);
  auto r = (*f)->Write(std::string(10 * 1024 * 1024 + 1, 'a'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write length 10485761 exceeds maximum file size 10485760");
  EXPECT_FALSE(fs::exists(dir_ + "/r/x.log"));
}

}  // namespace
}  // namespace corvane::logging
