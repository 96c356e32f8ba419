/*
 * Exercises SavedConfig against a real file in a per-process temporary folder. A stored
 * configuration is written as JSON that only its owner may read or write, stamped with the boot
 * session, and it loads back only in the same boot or when the boot is unknown. Unusable or broken
 * files load as nothing, with an error line only for the broken ones. Storing nothing, or a
 * teardown, deletes the file, and BootSession reads the running system's identifier.
 */
#include "extension/savedconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/unifiedlog/unifiedlog.h"

namespace corvane::extension {
namespace {

namespace fs = std::filesystem;

class SavedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the process id so concurrent test binaries do not share a folder; any leftover
    // from an earlier process with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("savedconfig-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / kSavedConfigName;
    log_file_ = std::make_shared<log::LogFile>((dir_ / "corvane.extension.log").string());
    // Records sent to the unified log are swallowed during the test; TearDown clears the
    // replacement again by passing nullptr.
    unifiedlog::SetSinkForTesting([](const unifiedlog::Record&) {});
  }
  void TearDown() override {
    unifiedlog::SetSinkForTesting(nullptr);
    fs::remove_all(dir_);
  }

  // The boot identifier is fixed per instance through the captured value; std::nullopt gives a
  // SavedConfig that does not know the boot.
  SavedConfig Make(std::optional<std::string> boot) {
    return SavedConfig(path_.string(), log::Log("corvane.proxy", "config", log_file_), [boot] { return boot; });
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string LogText() {
    // Flushed first so every line logged so far is in the file being read.
    log_file_->Flush();
    return Read(dir_ / "corvane.extension.log");
  }
  // A nonzero shim port and a nonempty port list: the broken-file cases show that a zero shim port
  // or an empty list loads as nothing.
  static messages::ExtensionConfig Usable() {
    messages::ExtensionConfig c;
    c.shimPort = 9000;
    c.ports = std::vector<uint16_t>{443, 80};
    c.excludedCIDRs = std::vector<std::string>{"10.0.0.0/8"};
    c.dnsProxy = false;
    return c;
  }

  fs::path dir_, path_;
  std::shared_ptr<log::LogFile> log_file_;
};

TEST_F(SavedConfigTest, RoundTripWithinOneBoot) {
  auto saved = Make("boot-1");
  EXPECT_FALSE(saved.Load().has_value());
  EXPECT_FALSE(fs::exists(dir_ / "corvane.extension.log"));  // nothing logged for no file
  saved.Store(Usable());
  // Owner read and write only, no group or other bits.
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The exact bytes pin the field order, the escaping of '/' as \/ and the bootSession stamp taken
  // from the boot function.
  EXPECT_EQ(Read(path_),
            R"({"version":2,"shimPort":9000,"ports":[443,80],"dnsProxy":false,"excludedCIDRs":["10.0.0.0\/8"],)"
            R"("bootSession":"boot-1"})");
  EXPECT_EQ(saved.Load(), Usable());

  // Another boot, or no stamp at all: ignored, and the file stays.
  EXPECT_FALSE(Make("boot-2").Load().has_value());
  EXPECT_NE(LogText().find("INF ignoring saved config from an earlier boot category=config"), std::string::npos);
  EXPECT_TRUE(fs::exists(path_));
  // A file without bootSession, written by hand: a known boot rejects it.
  std::ofstream(path_) << R"({"version":2,"shimPort":9000,"ports":[443]})";
  EXPECT_FALSE(Make("boot-1").Load().has_value());
  // With the boot unknown the stamp does not matter, and none is written.
  EXPECT_TRUE(Make(std::nullopt).Load().has_value());
  Make(std::nullopt).Store(Usable());
  EXPECT_EQ(Read(path_).find("bootSession"), std::string::npos);
}

TEST_F(SavedConfigTest, UnusableOrBrokenFilesGiveNothing) {
  struct Case {
    const char* content;
    const char* log;  // expected log text, or nullptr for none
  } cases[] = {
      {R"({"version":2,"shimPort":0,"ports":[443],"bootSession":"b"})", nullptr},
      {R"({"version":2,"shimPort":9,"ports":[],"bootSession":"b"})", nullptr},
      {R"({"version":7,"shimPort":9,"ports":[443],"bootSession":"b"})",
       "ERR ignoring saved config: unsupported extension config version 7, expected 2"},
      {R"({"version":2,"shimPort":9,"ports":[443],"bootSession":5})", "ERR ignoring saved config: "},
      {"not json", "ERR ignoring saved config: "},
  };
  for (const auto& c : cases) {
    // Truncated so each case starts from its own content only.
    std::ofstream(path_, std::ios::trunc) << c.content;
    // The log file is deleted so the check below sees only what this load wrote; a load that logs
    // nothing leaves no file at all.
    fs::remove(dir_ / "corvane.extension.log");
    EXPECT_FALSE(Make("b").Load().has_value()) << c.content;
    std::string logged = fs::exists(dir_ / "corvane.extension.log") ? LogText() : "";
    if (c.log) {
      EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "") << c.content;
    }
  }
}

TEST_F(SavedConfigTest, StoringNothingRemovesTheFile) {
  auto saved = Make("b");
  saved.Store(std::nullopt);  // no file: nothing happens
  EXPECT_FALSE(fs::exists(path_));
  saved.Store(Usable());
  auto teardown = Usable();
  teardown.shimPort = 0;
  // A shim port of 0 makes the configuration a teardown, which removes the file just like storing
  // nothing.
  saved.Store(teardown);
  EXPECT_FALSE(fs::exists(path_));
  // Neither removal writes a log line.
  EXPECT_FALSE(fs::exists(dir_ / "corvane.extension.log"));
}

TEST(BootSession, ReadsTheKernelsBootIdentifier) {
  auto id = SavedConfig::BootSession();
  ASSERT_TRUE(id.has_value());
  // Only the length is checked, since the value belongs to the running system.
  EXPECT_EQ(id->size(), 36u) << *id;
}

}  // namespace
}  // namespace corvane::extension
