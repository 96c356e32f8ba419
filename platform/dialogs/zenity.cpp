/*
 * Implements the desktop dialogs by running one zenity process per call. Each public method builds
 * zenity's arguments, and Decorate adds the title, icons and button labels. Run then checks the
 * icon file, builds the child's environment, starts the program and turns its exit into OK, Cancel
 * or an error. Standard output is the answer for an entry or a save chooser, with trailing
 * newlines removed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/process.h"
#include "platform/dialogs/dialogs.h"

namespace corvane::dialogs {

namespace {

// zenity's answers: 0 for OK, 1 for Cancel or a closed window. It also exits 1 when it cannot
// reach a display, which must not pass for the user's Cancel.
enum class Outcome { kOk, kCancel };

class Zenity final : public Dialogs {
 public:
  explicit Zenity(ZenityOptions opts) : opts_(std::move(opts)) {}

  base::Status Message(const base::Context& ctx, MessageKind kind, std::string_view text,
                       const Decoration& d) override {
    // The kind gives the flag, so kWarning becomes --warning. --no-markup keeps text such as "<b>"
    // literal.
    std::vector<std::string> args = {fmt::format("--{}", KindName(kind)), Arg("--text=", text), "--no-markup"};
    // A message has no Cancel button, and an exit of 1 is still treated as dismissed because
    // Message ignores the outcome.
    Decorate(args, d, false, true);
    auto r = Run(ctx, d, std::move(args));
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  base::Result<bool> Question(const base::Context& ctx, std::string_view text, const Decoration& d) override {
    std::vector<std::string> args = {"--question", Arg("--text=", text), "--no-markup"};
    Decorate(args, d, true, true);
    auto r = Run(ctx, d, std::move(args));
    if (!r) return base::Fail(r.error());
    return r->first == Outcome::kOk;
  }

  base::Result<std::optional<std::string>> TextEntry(const base::Context& ctx, std::string_view prompt,
                                                     const Decoration& d) override {
    std::vector<std::string> args = {"--entry", Arg("--text=", prompt)};
    // An entry gets no theme image, only the window icon.
    Decorate(args, d, true, false);
    auto r = Run(ctx, d, std::move(args));
    if (!r) return base::Fail(r.error());
    if (r->first == Outcome::kCancel) return std::optional<std::string>();
    return std::optional<std::string>(TrimNewline(r->second));
  }

  base::Result<std::optional<std::string>> SaveFile(const base::Context& ctx, std::string_view proposed_name,
                                                    const std::vector<FileFilter>& filters) override {
    std::vector<std::string> args = {"--file-selection", "--save", Arg("--filename=", proposed_name)};
    for (const auto& f : filters) {
      // For example, {"Tar GZ Archives", {"*.tar.gz", "*.tgz"}} becomes --file-filter=Tar GZ
      // Archives | *.tar.gz *.tgz.
      args.push_back(fmt::format("--file-filter={} | {}", f.name, fmt::join(f.patterns, " ")));
    }
    // An empty decoration means no icon check and no title for the chooser.
    auto r = Run(ctx, Decoration{}, std::move(args));
    if (!r) return base::Fail(r.error());
    if (r->first == Outcome::kCancel) return std::optional<std::string>();
    return std::optional<std::string>(TrimNewline(r->second));
  }

 private:
  static std::string Arg(std::string_view flag, std::string_view value) {
    return std::string(flag) + std::string(value);
  }
  static std::string TrimNewline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // zenity draws the dialog's own image from the icon theme by name: a PNG kept in a folder
  // named "icons" is found there under its name once that folder's parent is searched.
  static std::optional<std::pair<std::string, std::string>> ThemeIcon(const std::string& path) {
    std::filesystem::path p(path);
    if (p.extension() != ".png" || p.parent_path().filename() != "icons") return std::nullopt;
    return std::pair{p.stem().string(), p.parent_path().parent_path().string()};
  }
  static void Decorate(std::vector<std::string>& args, const Decoration& d, bool has_cancel, bool has_image) {
    if (!d.title.empty()) args.push_back(Arg("--title=", d.title));
    if (!d.icon_path.empty()) args.push_back(Arg("--window-icon=", d.icon_path));
    if (has_image && !d.icon_path.empty()) {
      if (auto icon = ThemeIcon(d.icon_path)) args.push_back(Arg("--icon-name=", icon->first));
    }
    if (!d.ok_label.empty()) args.push_back(Arg("--ok-label=", d.ok_label));
    if (has_cancel && !d.cancel_label.empty()) args.push_back(Arg("--cancel-label=", d.cancel_label));
  }

  base::Result<std::pair<Outcome, std::string>> Run(const base::Context& ctx, const Decoration& d,
                                                    std::vector<std::string> args) {
    if (!d.icon_path.empty()) {
      struct stat st{};
      if (::stat(d.icon_path.c_str(), &st) != 0) {
        return base::Fail(base::Errorf("{}: {}", d.icon_path, ErrFileNotExist()));
      }
    }
    base::ProcessOptions po;
    po.argv.push_back(opts_.program);
    for (auto& a : args) po.argv.push_back(std::move(a));
    std::vector<std::string> extra = opts_.env;
    if (auto icon = d.icon_path.empty() ? std::nullopt : ThemeIcon(d.icon_path)) {
      const char* dirs = std::getenv("XDG_DATA_DIRS");
      // The icon's folder is put first. The inherited value is kept, or the usual default when it
      // is unset or empty.
      extra.push_back(fmt::format("XDG_DATA_DIRS={}:{}", icon->second,
                                  (dirs && *dirs) ? dirs : "/usr/local/share:/usr/share"));
    }
    if (!extra.empty()) {
      std::vector<std::string> env;
      // The child gets a full copy of the current environment with the extra entries applied, not
      // the extra entries alone.
      for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
      // Later entries win: replace earlier ones of the same name.
      for (const auto& e : extra) {
        // The name keeps its '=', so "DISPLAY=" does not match a variable such as "DISPLAYX".
        std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
        env.push_back(e);
      }
      po.env = std::move(env);
    }
    auto res = base::RunProcess(ctx, po);
    if (!res) return base::Fail(base::Wrap(res.error(), "unable to run zenity"));
    // Only a normal exit with code 0 is OK, and its standard output is the answer.
    if (res->signal == 0 && res->exit_code == 0) return std::pair{Outcome::kOk, std::move(res->out)};
    // Exit 1 is Cancel unless standard error reports a display failure. Signals, other codes and
    // the display case are all errors.
    if (res->signal == 0 && res->exit_code == 1 && res->err.find("cannot open display") == std::string::npos) {
      return std::pair{Outcome::kCancel, std::string()};
    }
    std::string detail = res->err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    if (detail.empty()) return base::Fail(base::Errorf("zenity: {}", res->ExitText()));
    return base::Fail(base::Errorf("zenity: {}: {}", res->ExitText(), detail));
  }

  ZenityOptions opts_;
};

}  // namespace

std::shared_ptr<Dialogs> NewZenity(ZenityOptions opts) { return std::make_shared<Zenity>(std::move(opts)); }

}  // namespace corvane::dialogs
