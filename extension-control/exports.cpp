// The library's C interface: seven functions and nothing else (exports.map keeps every other
// symbol inside the library).
#include <cstdint>

#include "extension-control/control.h"

extern "C" {

// Each export forwards to the Control that Default() returns and hands its int32 result back
// unchanged.
__attribute__((visibility("default"))) int32_t CorvaneNEActivate() {
  return corvane::extensioncontrol::Default().Activate();
}

__attribute__((visibility("default"))) int32_t CorvaneNEDeactivate() {
  return corvane::extensioncontrol::Default().Deactivate();
}

// The pointer goes to Configure as given; the tests expect a null pointer to return 0 with a
// decode error text.
__attribute__((visibility("default"))) int32_t CorvaneNEConfigure(const char* json) {
  return corvane::extensioncontrol::Default().Configure(json);
}

__attribute__((visibility("default"))) int32_t CorvaneNEStop() { return corvane::extensioncontrol::Default().Stop(); }

__attribute__((visibility("default"))) int32_t CorvaneNEStatus() {
  return corvane::extensioncontrol::Default().Status();
}

// The text belongs to the library; the tests expect it to stay readable across later calls, up to
// a bounded number of replacements.
__attribute__((visibility("default"))) const char* CorvaneNELastError() {
  return corvane::extensioncontrol::Default().LastError();
}

__attribute__((visibility("default"))) int64_t CorvaneNEProxyDisconnects() {
  return corvane::extensioncontrol::Default().ProxyDisconnects();
}

}  // extern "C"
