// Test helpers of the scanner: a copy of the fixture tree with the planted hazards, the probe
// table, fake processes and a log capture.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "internal/logging/log.h"
#include "internal/scanner/scanner.h"
#include "internal/vantry/records.h"

namespace corvane::scanner::testing {

namespace fs = std::filesystem;

inline fs::path SourceDir() {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  return fs::path(src ? src : ".") / "internal/scanner/testdata";
}

inline std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// A fresh copy of the fixture tree, with "@ROOT@" in files replaced by the copy's path, and the
// hazards a user can plant: links into another user's home and into the machine's /root, a
// file far above the read limit and a FIFO where a configuration file is expected.
class Tree {
 public:
  explicit Tree(const std::string& tag) {
    root_ = fs::temp_directory_path() / ("corvane-scan-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::copy(SourceDir() / "tree", root_, fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      std::string text = Slurp(e.path());
      if (text.find("@ROOT@") != std::string::npos) Spit(e.path(), Replace(text, "@ROOT@", root_.string()));
    }
    fs::path ann = root_ / "home/ann";
    fs::create_directories(ann / ".config/Claude");
    fs::create_symlink(root_ / "home/bob/.quillo/mcp.json", ann / ".config/Claude/claude_desktop_config.json");
    fs::create_directories(ann / ".cursor");
    fs::create_symlink(root_ / "root/.quillo/mcp.json", ann / ".cursor/mcp.json");
    fs::create_directory_symlink(root_ / "home/bob/.quillo", ann / ".quillo/skills/bobs");
    fs::create_symlink(root_ / "home/bob/.quillo/mcp.json", ann / "work/app/tools/mcp-link.json");
    std::string huge = "---\nname: huge\n---\n" + std::string(2 << 20, 'x') + "\n";
    Spit(ann / ".quillo/skills/huge/SKILL.md", huge);
    ::mkfifo((ann / ".config/quillo-plugins/Acme/mcp-pipe.json").c_str(), 0644);
  }
  ~Tree() { fs::remove_all(root_); }
  const fs::path& Root() const { return root_; }
  std::string WhichPath() const { return (root_ / "usr/local/bin").string() + ":" + (root_ / "usr/bin").string(); }

 private:
  fs::path root_;
};

inline std::vector<backend::OSProbe> Probes() {
  auto list = vantry::DecodeOSProbes(Slurp(SourceDir() / "probes.json"));
  std::vector<backend::OSProbe> out;
  if (!list) return out;
  for (const auto& p : list->Items()) out.push_back(*p);
  return out;
}

// The processes of the fixture machine.
inline std::shared_ptr<processes::Fake> FixtureProcesses() {
  auto f = std::make_shared<processes::Fake>();
  f->Add({.pid = 10, .name = "node", .cmdline = "node /usr/local/bin/quillo --token=SECRET-TOKEN", .username = "Ann"});
  f->Add({.pid = 11, .name = "Quillo Renderer", .exe = "/opt/Quillo/Quillo Renderer", .username = "ann"});
  f->Add({.pid = 12, .name = "ollama", .username = "root"});
  f->Add({.pid = 13, .name = "bash", .exe = "/usr/bin/bash", .username = "ann"});
  f->Add({.pid = 14, .name = "quillo.exe", .username = "bob"});
  f->Add({.pid = 15, .name = "gone"});  // ended before its details were read
  return f;
}

// Collects log lines at debug level while it lives.
class LogCapture {
 public:
  LogCapture() : saved_(logging::Default()), level_(logging::CurrentLevel()) {
    logging::SetDefault(logging::Logger(std::make_shared<logging::Handler>(sink_, logging::Handler::Options{false, {}})));
    logging::StoreLevel(logging::Level::kDebug);
  }
  ~LogCapture() {
    logging::SetDefault(saved_);
    logging::StoreLevel(level_);
  }
  std::string Text() const { return sink_->Text(); }

 private:
  class Sink final : public logging::Sink {
   public:
    void WriteLine(std::string_view line) override {
      std::lock_guard lock(mu_);
      text_.append(line);
      if (!line.ends_with('\n')) text_ += '\n';
    }
    std::string Text() const {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  logging::Logger saved_;
  logging::Level level_;
};

}  // namespace corvane::scanner::testing
