// Lines per second of the logger against a raw write(2) of an already formatted line.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "internal/logging/configure.h"
#include "internal/logging/log.h"
#include "rotating-log/logger.h"

namespace {

using namespace corvane::logging;

// A fixed, already formatted line, so the raw-write benchmarks measure only the system call,
// against the logger's formatting plus writing.
constexpr std::string_view kLine =
    "Dec 16 08:05:51 INF Communication with VANTRY restored outage=1.5s url=https://gw.example.com\n";

// Baseline: one write(2) of kLine to /dev/null per iteration, with no formatting at all.
void BM_RawWrite(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWrite);

// Writes each line to /dev/null through WriteAll, so this measures formatting and the write path
// rather than terminal output. The descriptor is opened when the sink is built and closed in its
// destructor.
struct NullFdSink : Sink {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ~NullFdSink() override { ::close(fd); }
  void WriteLine(std::string_view l) override { (void)WriteAll(fd, l); }
};

// Default Options leave colour on and the clock empty, so each record also pays for colour codes
// and a system clock read.
void BM_LoggerToStderr(benchmark::State& state) {
  Logger l(std::make_shared<Handler>(std::make_shared<NullFdSink>(), Handler::Options{}));
  for (auto _ : state) {
    // The duration attribute is turned into duration text on every iteration, as it would be at a
    // real call site.
    l.Info("Communication with VANTRY restored", {{"outage", std::chrono::nanoseconds(1500000000)},
                                                  {"url", "https://gw.example.com"}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerToStderr);

// The same record goes through TeeSink to /dev/null and to a rotating file in a fresh temporary
// folder. The folder is removed only after the file is closed.
void BM_LoggerToStderrAndFile(benchmark::State& state) {
  char tmpl[] = "/tmp/logbenchXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto file = std::shared_ptr<corvane::rotatinglog::Logger>(*NewRotatingFile(dir + "/corvane.bench.log"));
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger l(std::make_shared<Handler>(std::make_shared<TeeSink>(null_fd, file), Handler::Options{}));
  for (auto _ : state) {
    l.Info("Communication with VANTRY restored", {{"outage", std::chrono::nanoseconds(1500000000)},
                                                  {"url", "https://gw.example.com"}});
  }
  state.SetItemsProcessed(state.iterations());
  ::close(null_fd);
  (void)file->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoggerToStderrAndFile);

// Baseline for the file case: plain appends of kLine to a file in a temporary folder.
void BM_RawWriteToFile(benchmark::State& state) {
  char tmpl[] = "/tmp/logbenchXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  int fd = ::open((dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteToFile);

}  // namespace

BENCHMARK_MAIN();
