#include "platform/nftables/nftables.h"

#include <linux/close_range.h>
#include <nftables/libnftables.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/syserror.h"
#include "base/task.h"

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

// libnftables waits on its netlink socket with select(), which cannot take a descriptor at or
// above FD_SETSIZE, and a busy agent holds thousands. So every call runs on a thread of its
// own whose descriptor table is a private copy with everything above standard error closed:
// the library's socket is then one of the lowest numbers, and the process's other threads
// keep their descriptors untouched.
base::Result<std::string> RunWithLowDescriptors(std::string_view command, bool json) {
  std::optional<base::Result<std::string>> result;
  auto task = base::Task::TryStart(
      [&] {
        if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_UNSHARE) != 0) {
          result = base::Fail(base::SysError("unable to give the nftables call descriptors of its own", errno));
          return;
        }
        result = RunText(command, json);
      },
      base::kSmallStack, "nftables");
  if (!task) return base::Fail(base::Wrap(task.error(), "unable to run nftables"));
  task->Join();
  return std::move(*result);
}

}  // namespace

base::Result<std::string> Run(std::string_view command) { return RunWithLowDescriptors(command, true); }

base::Status RunScript(std::string_view script) {
  auto r = RunWithLowDescriptors(script, false);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace corvane::nftables
