// Throughput of a TLS stream over a socket (OpenSSL on the descriptor) and over an opaque
// stream (OpenSSL on memory buffers, as inside a tunnel).
#include <benchmark/benchmark.h>

#include "base/task.h"
#include "base/tls.h"
#include "base/testing/opaque_conn.h"
#include "base/testing/testca.h"

namespace corvane::base {
namespace {

// Argument 0 picks the transport: nonzero wraps both socket ends in OpaqueConn, so OpenSSL works
// on memory buffers instead of the descriptor. Argument 1 is the bytes per Write. Certificates,
// configs and the handshake are set up once per run, outside the timed loop.
void BM_TlsTransfer(benchmark::State& state) {
  bool memory = state.range(0) != 0;
  auto ca = testing::MakeTestCa();
  auto cert = testing::IssueCert(ca, {"bench.test"}, testing::CertUse::kServer);
  TlsOptions so;
  so.certificate = TlsCertificate{cert.cert_pem, cert.key_pem};
  TlsOptions co;
  co.server_name = "bench.test";
  co.ca_pem = ca.cert_pem;
  auto scfg = TlsConfig::NewServer(so).value();
  auto ccfg = TlsConfig::NewClient(co).value();
  auto [a, b] = SocketPair().value();
  std::unique_ptr<Conn> ca_conn = std::move(a), cb_conn = std::move(b);
  if (memory) {
    ca_conn = std::make_unique<testing::OpaqueConn>(std::move(ca_conn));
    cb_conn = std::make_unique<testing::OpaqueConn>(std::move(cb_conn));
  }
  std::unique_ptr<TlsConn> server;
  // The server handshake runs on its own task because each side blocks waiting for the other's
  // messages; the Join makes sure server is set before the reader uses it.
  Task t = Task::Start([&] { server = TlsServer(Context::Background(), std::move(cb_conn), scfg).value(); });
  auto client = TlsClient(Context::Background(), std::move(ca_conn), ccfg).value();
  t.Join();

  // Draining the server side keeps the client's writes from stalling on full buffers. The loop
  // ends on an error or a zero-byte read, which the client's CloseWrite causes.
  Task reader = Task::Start([&] {
    char buf[65536];
    for (;;) {
      auto n = server->Read(buf);
      if (!n || *n == 0) return;
    }
  });
  std::string chunk(state.range(1), 'x');
  for (auto _ : state) {
    if (!client->Write(chunk)) state.SkipWithError("write failed");
  }
  (void)client->CloseWrite();
  reader.Join();
  // For example, 1000 iterations of 65536-byte chunks count as 65,536,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}
// Four runs: socket or memory, times 1 KiB or 64 KiB chunks. Real time is used because the work
// spans two threads.
BENCHMARK(BM_TlsTransfer)->ArgNames({"memory", "chunk"})->ArgsProduct({{0, 1}, {1024, 65536}})->UseRealTime();

}  // namespace
}  // namespace corvane::base

BENCHMARK_MAIN();
