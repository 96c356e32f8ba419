// Feeds arbitrary bytes to the head parsers. Whatever parses must format and parse back to
// the same head, and the length taken must lie within the input. A response head that parses
// has its body read from the bytes after it: the read must end, keep at most the limit, and
// leave no more bytes than there were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/httphead.h"
#include "base/testing/memconn.h"

using namespace corvane::base;

namespace {

template <class Head, class Parse, class Format>
void RoundTrip(std::string_view data, Parse parse, Format format) {
  std::size_t used = 0;
  auto h = parse(data, used, HeadLimits{});
  if (!h) return;
  if (used == 0 || used > data.size()) std::abort();
  auto text = format(*h);
  if (!text) return;  // a reason phrase or value we accept but refuse to send is fine
  std::size_t used2 = 0;
  auto again = parse(*text, used2, HeadLimits{.max_line = 1 << 20, .max_head = 1 << 22, .max_fields = 1 << 16});
  if (!again || !(*again == *h) || used2 != text->size()) std::abort();
}

void ReadBody(std::string_view data) {
  std::size_t used = 0;
  auto h = ParseResponseHead(data, used, HeadLimits{});
  if (!h) return;
  std::string buffered;
  constexpr std::size_t kLimit = 1024;
  for (const char* method : {"GET", "HEAD", "CONNECT"}) {
    testing::MemConn again(data.substr(used));
    buffered.clear();
    auto body = ReadResponseBody(again, buffered, *h, kLimit, method);
    if (body && body->size() > kLimit) std::abort();
    if (buffered.size() > data.size() - used) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<RequestHead>(in, ParseRequestHead, FormatRequestHead);
  RoundTrip<ResponseHead>(in, ParseResponseHead, FormatResponseHead);
  ReadBody(in);
  return 0;
}
