/*
 * Maps macOS probe paths to the Linux places where the same application keeps its files. Translate
 * trims the probe path, then walks kTable in order and stops at the first row whose macOS path
 * equals the probe path or contains it. A folder row keeps the rest of the path below its Linux
 * folders; a bundle row gives its fixed list. Under /Applications, a bundle or name prefix with no
 * row of its own falls back to generic package places built from the name. Below matches whole
 * path components without regard to case, and AddUnique keeps the order while dropping repeats.
 */
#include "platform/locations/locations.h"

#include <algorithm>
#include <cctype>

namespace corvane::locations {
namespace {

using enum Kind;

// Flatpak and Snap keep their own copies of a user's configuration; they are listed where the
// application is packaged that way.
const std::vector<Location> kTable = {
    // Editors (user data: extensions lists, workspace storage, MCP files).
    {"~/Library/Application Support/Code - Insiders", kFolder, {"~/.config/Code - Insiders"}},
    {"~/Library/Application Support/Code",
     kFolder,
     {"~/.config/Code", "~/.var/app/com.visualstudio.code/config/Code"}},
    {"~/Library/Application Support/Cursor", kFolder, {"~/.config/Cursor"}},
    {"~/Library/Application Support/Windsurf", kFolder, {"~/.config/Windsurf"}},
    {"~/Library/Application Support/VSCodium",
     kFolder,
     {"~/.config/VSCodium", "~/.var/app/com.vscodium.codium/config/VSCodium"}},
    {"~/Library/Application Support/Zed", kFolder, {"~/.config/zed"}},
    {"~/Library/Application Support/JetBrains", kFolder, {"~/.config/JetBrains"}},
    {"~/Library/Application Support/Claude", kFolder, {"~/.config/Claude"}},
    // Browsers (profiles with their Preferences and extensions files).
    {"~/Library/Application Support/Google/Chrome Beta", kFolder, {"~/.config/google-chrome-beta"}},
    {"~/Library/Application Support/Google/Chrome Canary", kFolder, {"~/.config/google-chrome-unstable"}},
    {"~/Library/Application Support/Google/Chrome",
     kFolder,
     {"~/.config/google-chrome", "~/.var/app/com.google.Chrome/config/google-chrome"}},
    {"~/Library/Application Support/Chromium",
     kFolder,
     {"~/.config/chromium", "~/snap/chromium/common/chromium", "~/.var/app/org.chromium.Chromium/config/chromium"}},
    {"~/Library/Application Support/Microsoft Edge", kFolder, {"~/.config/microsoft-edge"}},
    {"~/Library/Application Support/BraveSoftware/Brave-Browser",
     kFolder,
     {"~/.config/BraveSoftware/Brave-Browser", "~/snap/brave/current/.config/BraveSoftware/Brave-Browser"}},
    {"~/Library/Application Support/Vivaldi", kFolder, {"~/.config/vivaldi"}},
    {"~/Library/Application Support/Firefox/Profiles",
     kFolder,
     {"~/.mozilla/firefox", "~/snap/firefox/common/.mozilla/firefox", "~/.var/app/org.mozilla.firefox/.mozilla/firefox"}},
    {"~/Library/Application Support/Firefox",
     kFolder,
     {"~/.mozilla/firefox", "~/snap/firefox/common/.mozilla/firefox", "~/.var/app/org.mozilla.firefox/.mozilla/firefox"}},
    // Application bundles.
    {"/Applications/Visual Studio Code - Insiders.app",
     kBundle,
     {"/usr/share/code-insiders", "/usr/share/applications/code-insiders.desktop", "/snap/code-insiders"}},
    {"/Applications/Visual Studio Code.app",
     kBundle,
     {"/usr/share/code", "/usr/share/applications/code.desktop", "/snap/code",
      "/var/lib/flatpak/app/com.visualstudio.code", "~/.local/share/flatpak/app/com.visualstudio.code"}},
    {"/Applications/Cursor.app",
     kBundle,
     {"/opt/Cursor", "/opt/cursor", "/usr/share/cursor", "/usr/share/applications/cursor.desktop"}},
    {"/Applications/Windsurf.app", kBundle, {"/usr/share/windsurf", "/usr/share/applications/windsurf.desktop"}},
    {"/Applications/VSCodium.app",
     kBundle,
     {"/usr/share/codium", "/usr/share/applications/codium.desktop", "/snap/codium",
      "/var/lib/flatpak/app/com.vscodium.codium"}},
    {"/Applications/Zed.app", kBundle, {"~/.local/zed.app", "/usr/share/applications/dev.zed.Zed.desktop"}},
    {"/Applications/Google Chrome.app",
     kBundle,
     {"/opt/google/chrome", "/usr/share/applications/google-chrome.desktop", "/var/lib/flatpak/app/com.google.Chrome"}},
    {"/Applications/Chromium.app",
     kBundle,
     {"/usr/lib/chromium", "/usr/share/applications/chromium.desktop", "/snap/chromium",
      "/var/lib/flatpak/app/org.chromium.Chromium"}},
    {"/Applications/Microsoft Edge.app",
     kBundle,
     {"/opt/microsoft/msedge", "/usr/share/applications/microsoft-edge.desktop"}},
    {"/Applications/Brave Browser.app",
     kBundle,
     {"/opt/brave.com/brave", "/usr/share/applications/brave-browser.desktop", "/snap/brave"}},
    {"/Applications/Firefox.app",
     kBundle,
     {"/usr/lib/firefox", "/usr/lib/firefox-esr", "/usr/share/applications/firefox.desktop",
      "/usr/share/applications/firefox-esr.desktop", "/snap/firefox", "/var/lib/flatpak/app/org.mozilla.firefox"}},
    {"/Applications/Ollama.app", kBundle, {"/usr/local/bin/ollama", "/usr/bin/ollama", "/usr/share/ollama"}},
    {"/Applications/LM Studio.app", kBundle, {"~/.lmstudio", "~/.local/share/applications/lm-studio.desktop"}},
    // What every Electron application and most others do: per-user data under the XDG folders.
    {"~/Library/Application Support", kFolder, {"~/.config"}},
    {"~/Library/Preferences", kFolder, {"~/.config"}},
    {"~/Library/Caches", kFolder, {"~/.cache"}},
};

// The cast to unsigned char matters: std::tolower on a negative char, which is what bytes above
// 0x7f become where char is signed, is undefined.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Sizes are compared first, so std::equal never reads past the end of b.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

// The rest of path after prefix when path is prefix itself or lies below it; npos otherwise.
std::size_t Below(std::string_view path, std::string_view prefix) {
  // Example: "~/library/application support/Quillo/mcp.json" is below "~/Library/Application
  // Support" despite the case, and the returned offset leaves "/Quillo/mcp.json" for the caller to
  // append.
  if (path.size() < prefix.size() || !EqualFold(path.substr(0, prefix.size()), prefix)) return std::string_view::npos;
  // The offset then points at the end, so the caller appends an empty rest and the path maps to
  // the Linux folders themselves.
  if (path.size() == prefix.size()) return prefix.size();
  // A '/' must follow the prefix, so ".../Codex/x" is not below the ".../Code" row.
  return path[prefix.size()] == '/' ? prefix.size() : std::string_view::npos;
}

std::string Slug(std::string_view name) {
  std::string out;
  // Only spaces change: "My Tool" becomes "my-tool".
  for (char c : name) out += c == ' ' ? '-' : Lower(c);
  return out;
}

// Where a Linux package of an application with this bundle name usually lands.
std::vector<std::string> GenericBundle(std::string_view name) {
  std::string slug = Slug(name);
  // The name as written comes first, then the slug forms; "My Tool" gives "/opt/My Tool", then
  // "/opt/my-tool", and so on.
  std::vector<std::string> out{"/opt/" + std::string(name), "/opt/" + slug, "/usr/share/applications/" + slug + ".desktop",
                               "~/.local/share/applications/" + slug + ".desktop", "/snap/" + slug};
  return out;
}

void AddUnique(std::vector<std::string>& out, std::string p) {
  // A lowercase name without spaces gives the same /opt path twice; only the first is kept.
  if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
}

}  // namespace

std::string_view TrimProbePath(std::string_view p) {
  // Quotes are stripped before blanks, so "' x '" becomes "x", but " 'x' " keeps its quotes,
  // because a blank stands outermost.
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!p.empty() && is_quote(p.front())) p.remove_prefix(1);
  while (!p.empty() && is_quote(p.back())) p.remove_suffix(1);
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!p.empty() && is_space(p.front())) p.remove_prefix(1);
  while (!p.empty() && is_space(p.back())) p.remove_suffix(1);
  // The result is a view into the caller's string, which must outlive it.
  return p;
}

std::span<const Location> Table() { return kTable; }

std::vector<std::string> Translate(std::string_view probe_path) {
  std::string_view path = TrimProbePath(probe_path);
  std::vector<std::string> out;
  // A bundle in the user's own Applications folder maps like one in the system's.
  std::string_view bundle_path = path;
  // bundle_path views this string, so it must stay alive until the function returns.
  std::string system_form;
  if (Below(path, "~/Applications") != std::string_view::npos) {
    // Dropping the "~" turns "~/Applications/Ollama.app" into "/Applications/Ollama.app"; only
    // bundle rows see this form, while folder rows still match the original path.
    system_form = std::string(path.substr(1));
    bundle_path = system_form;
  }
  // The first match wins, so a longer prefix such as Firefox/Profiles must come before Firefox,
  // and the generic Application Support rows come last.
  for (const Location& row : kTable) {
    std::string_view subject = row.kind == kBundle ? bundle_path : path;
    std::size_t at = Below(subject, row.mac);
    if (at == std::string_view::npos) continue;
    for (std::string_view l : row.linux_paths) {
      // Example: ".../Code/User/workspaceStorage" gives "~/.config/Code" plus
      // "/User/workspaceStorage"; a bundle row drops the rest.
      AddUnique(out, row.kind == kFolder ? std::string(l) + std::string(subject.substr(at)) : std::string(l));
    }
    return out;
  }
  // This is reached only when no row matched.
  if (Below(bundle_path, "/Applications") != std::string_view::npos) {
    // This drops only "/Applications" and keeps the slash: "/Applications/My Tool.app" leaves "/My
    // Tool.app", and "/Applications" leaves an empty view.
    std::string_view rest = bundle_path.substr(std::string_view("/Applications/").size() - 1);
    // When the rest is a lone "/", it is kept; first then comes out empty.
    if (rest.size() > 1) rest.remove_prefix(1);
    std::string_view first = rest.substr(0, rest.find('/'));
    // The name must be longer than ".app" so that a non-empty name is left; anything inside the
    // bundle is ignored.
    if (first.size() > 4 && EqualFold(first.substr(first.size() - 4), ".app")) {
      for (auto& p : GenericBundle(first.substr(0, first.size() - 4))) AddUnique(out, std::move(p));
      return out;
    }
    // "/Applications/Quillo*": the same name prefix in the Linux install places.
    if (rest.find('/') == std::string_view::npos && !first.empty() && first.back() == '*') {
      std::string_view name = first.substr(0, first.size() - 1);
      for (auto& p : GenericBundle(name)) {
        // The generic places end in the name or in the name's launcher; keep only the name.
        if (p.ends_with(".desktop")) p.resize(p.size() - std::string_view(".desktop").size());
        AddUnique(out, p + "*");
      }
      return out;
    }
  }
  // This uses the untrimmed input, so quotes and blanks around an unknown path stay, as with
  // "'~/.quillo/mcp.json'".
  out.emplace_back(probe_path);
  return out;
}

}  // namespace corvane::locations
