#include "platform/nftables/nftables.h"

#include <nftables/libnftables.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace corvane::nftables {

namespace {

struct CtxDeleter {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};

// One context per call: libnftables contexts are not safe for concurrent use.
base::Result<std::string> RunText(std::string_view command, bool json) {
  std::unique_ptr<nft_ctx, CtxDeleter> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return base::Fail("unable to create nftables context");
  if (json) nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
  if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0) {
    return base::Fail("unable to buffer nftables output");
  }
  std::string cmd(command);
  int rc = nft_run_cmd_from_buffer(ctx.get(), cmd.c_str());
  const char* out = nft_ctx_get_output_buffer(ctx.get());
  const char* err = nft_ctx_get_error_buffer(ctx.get());
  if (rc != 0) {
    std::string text = err ? err : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return base::Fail(fmt::format("nft: {}", text.empty() ? "command failed" : text));
  }
  return std::string(out ? out : "");
}

}  // namespace

base::Result<std::string> Run(std::string_view command) { return RunText(command, true); }

base::Status RunScript(std::string_view script) {
  auto r = RunText(script, false);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace corvane::nftables
