// A local peer's bytes after the handshake: frames are read within the bound and opened with
// and without encryption; whatever the bytes, reading ends with frames or an error, never a
// crash or a body beyond the bound.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/testing/memconn.h"
#include "ipctransport/crypto.h"
#include "ipctransport/wire.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool encrypted = data[0] & 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  base::testing::MemConn conn(input);
  // A small payload limit, so that bounds are reached by inputs of fuzzing size.
  const uint64_t bound = ipctransport::FrameBound(1024, encrypted);
  std::unique_ptr<ipctransport::Aead> aead;
  if (encrypted) {
    std::array<uint8_t, 32> key{};
    key.fill('k');
    auto a = ipctransport::Aead::New(key);
    if (!a) __builtin_trap();
    aead = std::move(*a);
  }
  std::string body;
  for (;;) {
    if (!ipctransport::ReadFrame(conn, bound, body)) break;
    if (body.size() > bound) __builtin_trap();
    auto rec = ipctransport::OpenRecord(aead.get(), body);
    if (rec && *rec && (*rec)->type == 0) __builtin_trap();
  }
  return 0;
}
