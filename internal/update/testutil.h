// Helpers of the update engine's tests: scratch folders, archives made by Python's tarfile,
// and reading files back. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "internal/update/files.h"
#include "tests/fixtures/yamuxpeer/process.h"

namespace corvane::update::testing {

namespace fs = std::filesystem;

// A scratch folder whose path holds the product's name, so that scope checks pass in it.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> n{0};
    dir_ =
        fs::temp_directory_path() / ("corvane-update-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string Path(const std::string& rel = "") const { return rel.empty() ? dir_.string() : (dir_ / rel).string(); }

 private:
  fs::path dir_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A tar.gz archive of the entries (see testdata/mktar.py), as bytes.
inline std::string MakeTarGz(const nlohmann::json& entries) {
  static std::atomic<int> n{0};
  std::string out = (fs::temp_directory_path() /
                     ("corvane-mktar-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".tar.gz"))
                        .string();
  std::string script = fixtures::SourceDir() + "/internal/update/testdata/mktar.py";
  auto st = fixtures::RunCommand({"/usr/bin/python3", script, out, entries.dump()});
  EXPECT_TRUE(st) << st.error().Message();
  std::string bytes = ReadFile(out);
  fs::remove(out);
  return bytes;
}

// The owner of what the tests create: root when running as root, else ourselves.
inline Owner TestOwner() { return Owner{::geteuid(), ::getegid()}; }

}  // namespace corvane::update::testing
