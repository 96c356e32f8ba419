/*
 * Keeps the build values in one heap-allocated Build, seeded from the CORVANE_BUILD_* macros,
 * which default when the build does not define them. Every read and write goes through g_mu.
 * Values returns a copy under the lock, and SetForTesting replaces the stored value. String, Log
 * and Short each take one copy through Values and combine it with OS, Arch and Toolchain, which
 * predefined compiler macros fix at compile time.
 */
#include "pkgs/version/version.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/logging/log.h"

#ifndef CORVANE_BUILD_VERSION
#define CORVANE_BUILD_VERSION "0.0.0"
#endif
#ifndef CORVANE_BUILD_TAG
#define CORVANE_BUILD_TAG ""
#endif
#ifndef CORVANE_BUILD_NUMERIC
#define CORVANE_BUILD_NUMERIC "0.0.0000"
#endif
#ifndef CORVANE_BUILD_SHA
#define CORVANE_BUILD_SHA ""
#endif
#ifndef CORVANE_BUILD_BRANCH
#define CORVANE_BUILD_BRANCH ""
#endif
#ifndef CORVANE_BUILD_DATE
#define CORVANE_BUILD_DATE ""
#endif

namespace corvane::version {
namespace {

std::mutex g_mu;
Build& Slot() {
  // Allocated once and never freed, so the value stays usable during static destruction.
  static Build* b = new Build{CORVANE_BUILD_VERSION, CORVANE_BUILD_TAG, CORVANE_BUILD_NUMERIC,
                              CORVANE_BUILD_SHA,     CORVANE_BUILD_BRANCH, CORVANE_BUILD_DATE};
  return *b;
}

}  // namespace

Build Values() {
  std::lock_guard lock(g_mu);
  Build& b = Slot();
  // The default is written into the stored value; a later SetForTesting with an empty tag is
  // defaulted again on the next read.
  if (b.tag.empty()) b.tag = "dev";
  return b;
}

void SetForTesting(Build b) {
  std::lock_guard lock(g_mu);
  Slot() = std::move(b);
}

std::string_view OS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Clang is tested first because it also defines __GNUC__ and would otherwise be reported as gcc.
std::string Toolchain() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string String(std::string_view name) {
  Build b = Values();
  // numeric_version is not shown here, and blank lines follow the name and the version line.
  return fmt::format("{}\n\nversion:\t{}\n\ntag:\t{}\nsha:\t{}\nbranch:\t{}\ndate:\t{}\ncompiler:\t{}\nos:\t{}\narch:\t{}", name,
                     b.version, b.tag, b.sha, b.branch, b.date, Toolchain(), OS(), Arch());
}

void Log(std::string_view name) {
  Build b = Values();
  // The date is left out of the log record.
  logging::Info("Version", {{"name", name},
                            {"version", b.version},
                            {"numeric-version", b.numeric_version},
                            {"tag", b.tag},
                            {"branch", b.branch},
                            {"sha", b.sha}});
}

std::string Short() {
  Build b = Values();
  return fmt::format("{} {} ({}/{})", b.version, b.sha, OS(), Arch());
}

}  // namespace corvane::version
