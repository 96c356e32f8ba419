// What the Runner's tests share: a menu-bar or helper channel that records what it is sent and
// can be made to fail or to hold a write, unsigned identity tokens, and a Runner whose files
// live in a temporary folder.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/internal/runner/runner.h"
#include "ipctransport/testutil.h"
#include "internal/endpoints/endpoints.h"
#include "internal/xdg/xdg.h"
#include "tests/fixtures/registry/registry.h"

namespace corvane::daemon::runner::testing {

class FakeEndpoint final : public ipc::Endpoint {
 public:
  struct Sent {
    ipc::MessageType type;
    std::string payload;
  };

  bool Connected() const override {
    std::lock_guard lock(mu_);
    return connected_;
  }
  base::Status WriteWithCtx(const base::Context& ctx, ipc::MessageType type, std::string payload) override {
    std::unique_lock lock(mu_);
    ++writing_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || ctx.Done(); });
    --writing_;
    if (fail_) return base::Fail(*fail_);
    sent_.push_back({type, std::move(payload)});
    cv_.notify_all();
    return base::Ok();
  }

  void SetConnected(bool c) {
    std::lock_guard lock(mu_);
    connected_ = c;
  }
  void Fail(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // Holds every write until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until a write is in progress.
  void AwaitWriting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writing_ > 0; });
  }
  // Waits until at least n messages of the type were sent (bounded, for a broken test only).
  bool AwaitSent(ipc::MessageType type, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return CountLocked(type) >= n; });
  }
  std::vector<Sent> SentOf(ipc::MessageType type) const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }

 private:
  std::size_t CountLocked(ipc::MessageType type) const {
    std::size_t n = 0;
    for (const auto& s : sent_) n += s.type == type;
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = true;
  bool hold_ = false;
  int writing_ = 0;
  std::optional<base::Error> fail_;
  std::vector<Sent> sent_;
};

// An identity token with the given identity claims (and a source type, which every platform
// token has) and further registered claims, parsed the way the daemon parses tokens.
inline std::pair<std::shared_ptr<const token::IdentityToken>, std::string> Token(std::vector<std::string> identity,
                                                                                nlohmann::json claims = {}) {
  identity.push_back("@source:type=HTTP");
  if (!claims.is_object()) claims = nlohmann::json::object();
  claims["identity"] = identity;
  std::string text = testregistry::UnsignedJWT(claims.dump());
  auto parsed = token::ParseUnverified(text);
  EXPECT_TRUE(parsed.has_value()) << claims.dump();
  if (!parsed) return {nullptr, text};
  return {std::make_shared<const token::IdentityToken>(std::move(*parsed)), text};
}

// A temporary folder that holds every file the Runner writes: data, configuration and shared
// folders, the endpoints file and the token file.
class TempFolders {
 public:
  TempFolders() {
    root_ = std::filesystem::temp_directory_path() /
            ("runner-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // The log folder is there, as the installation makes it.
    std::filesystem::create_directories(root_ / "log");
    xdg::ResetStateForTesting();
    xdg::SetBaseDirsForTesting({(root_ / "home").string(), (root_ / "data").string(), (root_ / "config").string(),
                                {(root_ / "etc").string()}});
    xdg::SetSystemPathsForTesting({(root_ / "shared").string(), (root_ / "log").string(), (root_ / "run").string()});
    endpoints::ResetForTesting();
  }
  ~TempFolders() {
    xdg::ResetStateForTesting();
    xdg::SetSystemPathsForTesting({});
    endpoints::ResetForTesting();
    std::filesystem::remove_all(root_);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

inline std::unique_ptr<Runner> MakeRunner(Settings s = {}, Options o = {}, std::string api = "https://api.test",
                                          std::string jwt_file = "") {
  if (s.hostname.empty()) s.hostname = "host-1";
  if (s.machine_id.empty()) s.machine_id = "machine-1";
  // The connection-watch socket goes to the test's own folder, never the machine's.
  if (o.connwatch.path == connwatch::kSocketPath) {
    static std::atomic<int> n{0};
    o.connwatch.path = ipctransport::testing::TestSocketDir() + "/connwatch-" + std::to_string(::getpid()) + "-" +
                       std::to_string(n++) + "/diagnostics.sock";
  }
  return NewRunner(std::move(api), {}, std::chrono::hours(8640), std::chrono::hours(48), std::move(jwt_file),
                   std::move(s), std::move(o));
}

}  // namespace corvane::daemon::runner::testing
