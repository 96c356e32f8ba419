#include "platform/locations/locations.h"

#include <gtest/gtest.h>

namespace corvane::locations {
namespace {

using V = std::vector<std::string>;

TEST(TranslateTest, Cases) {
  struct Case {
    std::string in;
    V want;
  };
  const Case cases[] = {
      // User data keeps its layout below the folder.
      {"~/Library/Application Support/Code/User/workspaceStorage",
       {"~/.config/Code/User/workspaceStorage", "~/.var/app/com.visualstudio.code/config/Code/User/workspaceStorage"}},
      {"'~/Library/Application Support/Google/Chrome/*/Preferences'",
       {"~/.config/google-chrome/*/Preferences", "~/.var/app/com.google.Chrome/config/google-chrome/*/Preferences"}},
      {"~/Library/Application Support/Firefox/Profiles/*/extensions.json",
       {"~/.mozilla/firefox/*/extensions.json", "~/snap/firefox/common/.mozilla/firefox/*/extensions.json",
        "~/.var/app/org.mozilla.firefox/.mozilla/firefox/*/extensions.json"}},
      // The more specific row wins over a shorter one.
      {"~/Library/Application Support/Code - Insiders/User", {"~/.config/Code - Insiders/User"}},
      // Electron's rule for applications without a row of their own.
      {"~/library/application support/Quillo/mcp.json", {"~/.config/Quillo/mcp.json"}},
      // A name that only starts like a row is not below it.
      {"~/Library/Application Support/Codex/x", {"~/.config/Codex/x"}},
      // Bundles become the Linux install places; their inside has no counterpart.
      {"/Applications/Cursor.app",
       {"/opt/Cursor", "/opt/cursor", "/usr/share/cursor", "/usr/share/applications/cursor.desktop"}},
      {"/Applications/Cursor.app/Contents/Resources/app/bin/cursor",
       {"/opt/Cursor", "/opt/cursor", "/usr/share/cursor", "/usr/share/applications/cursor.desktop"}},
      {"~/Applications/Ollama.app", {"/usr/local/bin/ollama", "/usr/bin/ollama", "/usr/share/ollama"}},
      {"/Applications/My Tool.app",
       {"/opt/My Tool", "/opt/my-tool", "/usr/share/applications/my-tool.desktop",
        "~/.local/share/applications/my-tool.desktop", "/snap/my-tool"}},
      {"/Applications/Quillo*",
       {"/opt/Quillo*", "/opt/quillo*", "/usr/share/applications/quillo*", "~/.local/share/applications/quillo*",
        "/snap/quillo*"}},
      // Paths that are the same on Linux, or that mean nothing here, stay.
      {"~/.vscode/extensions/extensions.json", {"~/.vscode/extensions/extensions.json"}},
      {"'~/.quillo/mcp.json'", {"'~/.quillo/mcp.json'"}},
      {"C:\\Tools\\x", {"C:\\Tools\\x"}},
      {"/Applications", {"/Applications"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Translate(c.in), c.want) << c.in;
}

TEST(TableTest, RowsAreWellFormed) {
  for (const auto& row : Table()) {
    EXPECT_FALSE(row.linux_paths.empty()) << row.mac;
    EXPECT_NE(row.mac.back(), '/') << row.mac;
    for (auto p : row.linux_paths) EXPECT_TRUE(p.starts_with("/") || p.starts_with("~/")) << p;
  }
}

}  // namespace
}  // namespace corvane::locations
