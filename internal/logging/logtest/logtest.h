// Tests that read what was logged: while a CapturedLog lives, the process-wide logger writes
// plain lines (no colours) at debug level into it; the previous logger comes back after.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/logging/log.h"

namespace corvane::logtest {

class CapturedLog {
 public:
  CapturedLog() : saved_(logging::Default()), saved_level_(logging::CurrentLevel()) {
    logging::SetDefault(logging::Logger(std::make_shared<logging::Handler>(sink_, logging::Handler::Options{false, {}})));
    logging::StoreLevel(logging::Level::kDebug);
  }
  ~CapturedLog() {
    logging::SetDefault(saved_);
    logging::StoreLevel(saved_level_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string Text() const { return sink_->Text(); }
  bool Has(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
  int Count(std::string_view needle) const {
    std::string t = Text();
    int n = 0;
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  struct Sink : logging::Sink {
    void WriteLine(std::string_view l) override {
      std::lock_guard lock(mu);
      text += l;
    }
    std::string Text() {
      std::lock_guard lock(mu);
      return text;
    }
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  logging::Logger saved_;
  logging::Level saved_level_;
};

}  // namespace corvane::logtest
