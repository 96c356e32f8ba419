// A stand-in for the network extension control library: the seven exported functions answer
// what the test sets through the Stub* functions, and count their calls.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace {
// This mutex guards every setting and counter except the two atomics, which the disconnect
// function reads without it, so polling the counter never waits on the other calls.
std::mutex mu;
// Defaults: status 1, which the controller reads as not installed, and a result of 1, success, for
// every call.
int32_t status = 1;
int32_t activate_result = 1;
int32_t configure_result = 1;
int32_t deactivate_result = 1;
int32_t stop_result = 1;
bool last_error_null = false;
std::string last_error;
std::string last_config;
std::atomic<int64_t> disconnects{0};
std::atomic<int> calls_disconnects{0};
int calls_activate = 0, calls_configure = 0, calls_deactivate = 0, calls_stop = 0, calls_status = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t CorvaneNEActivate() {
  std::lock_guard l(mu);
  ++calls_activate;
  return activate_result;
}
__attribute__((visibility("default"))) int32_t CorvaneNEConfigure(const char* doc) {
  std::lock_guard l(mu);
  ++calls_configure;
  // A null document is recorded as an empty string.
  last_config = doc ? doc : "";
  return configure_result;
}
__attribute__((visibility("default"))) int32_t CorvaneNEDeactivate() {
  std::lock_guard l(mu);
  ++calls_deactivate;
  return deactivate_result;
}
__attribute__((visibility("default"))) int32_t CorvaneNEStatus() {
  std::lock_guard l(mu);
  ++calls_status;
  return status;
}
#ifndef CORVANE_STUB_NO_STOP
__attribute__((visibility("default"))) int32_t CorvaneNEStop() {
  std::lock_guard l(mu);
  ++calls_stop;
  return stop_result;
}
#endif
__attribute__((visibility("default"))) const char* CorvaneNELastError() {
  std::lock_guard l(mu);
  // The pointer refers into last_error and stays valid only until the next StubSetLastError or
  // StubReset.
  return last_error_null ? nullptr : last_error.c_str();
}
__attribute__((visibility("default"))) int64_t CorvaneNEProxyDisconnects() {
  ++calls_disconnects;
  return disconnects.load();
}

// ---- control ----

__attribute__((visibility("default"))) void StubReset() {
  std::lock_guard l(mu);
  status = 1;
  activate_result = configure_result = deactivate_result = stop_result = 1;
  last_error_null = false;
  last_error.clear();
  last_config.clear();
  disconnects = 0;
  calls_activate = calls_configure = calls_deactivate = calls_stop = calls_status = 0;
  calls_disconnects = 0;
}
// Names that match no setting are ignored. Results are narrowed to 32 bits while disconnects keeps
// all 64, so tests can set INT64_MIN and INT64_MAX.
__attribute__((visibility("default"))) void StubSet(const char* what, int64_t v) {
  std::lock_guard l(mu);
  std::string w = what;
  if (w == "status") status = static_cast<int32_t>(v);
  if (w == "activate") activate_result = static_cast<int32_t>(v);
  if (w == "configure") configure_result = static_cast<int32_t>(v);
  if (w == "deactivate") deactivate_result = static_cast<int32_t>(v);
  if (w == "stop") stop_result = static_cast<int32_t>(v);
  if (w == "disconnects") disconnects = v;
  if (w == "last_error_null") last_error_null = v != 0;
}
__attribute__((visibility("default"))) void StubSetLastError(const char* text) {
  std::lock_guard l(mu);
  last_error = text;
}
// An unknown name gives -1, so a misspelt name fails a count comparison instead of matching zero.
__attribute__((visibility("default"))) int StubCalls(const char* what) {
  std::lock_guard l(mu);
  std::string w = what;
  if (w == "activate") return calls_activate;
  if (w == "configure") return calls_configure;
  if (w == "deactivate") return calls_deactivate;
  if (w == "stop") return calls_stop;
  if (w == "status") return calls_status;
  if (w == "disconnects") return calls_disconnects.load();
  return -1;
}
__attribute__((visibility("default"))) const char* StubLastConfig() {
  std::lock_guard l(mu);
  return last_config.c_str();
}

}  // extern "C"
