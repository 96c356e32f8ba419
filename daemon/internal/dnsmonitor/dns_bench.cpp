// Cost of decoding one captured DNS answer (Ethernet, IPv4, UDP, a CNAME chain and two
// addresses) and of handling a query and its answer in the monitor, which every capture task
// does per packet.
#include <benchmark/benchmark.h>

#include "daemon/internal/dnsmonitor/dns.h"
#include "daemon/internal/dnsmonitor/dnsmonitor.h"
#include "daemon/internal/dnsmonitor/testing.h"

namespace corvane::dnsmonitor {
namespace {

testing::Bytes Answer(uint16_t id) {
  return testing::Ethernet4(testing::Message(id, true, 0, "chat.openai.com", kTypeA,
                                             {{kTypeCNAME, std::string("\x03" "cdn\xc0\x0c", 6)},
                                              {kTypeA, "104.18.32.47"},
                                              {kTypeA, "172.64.155.209"}}));
}

void BM_DecodeAnswer(benchmark::State& state) {
  const testing::Bytes packet = Answer(1);
  for (auto _ : state) {
    auto m = DecodePacket(kLinkEthernet, testing::Span(packet));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_DecodeAnswer);

void BM_QueryAndAnswer(benchmark::State& state) {
  auto m = Monitor::New(Config{}, Reporter{[](std::string_view) { return base::Ok(); }, [] { return false; }});
  const testing::Bytes query = testing::Ethernet4(testing::Message(1, false, 0, "chat.openai.com", kTypeA), false);
  const testing::Bytes answer = Answer(1);
  for (auto _ : state) {
    (void)m->HandlePacket("eth0", kLinkEthernet, testing::Span(query));
    (void)m->HandlePacket("eth0", kLinkEthernet, testing::Span(answer));
  }
}
BENCHMARK(BM_QueryAndAnswer);

}  // namespace
}  // namespace corvane::dnsmonitor

BENCHMARK_MAIN();
