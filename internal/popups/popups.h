// How the menu-bar client talks to its user besides the menu: a message with a severity, a
// yes/no question, a text entry and a save-file chooser, each titled "Corvane" and showing the
// product icon from a temporary file (dialogs are separate programs, so the icon goes by path).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/dialogs/dialogs.h"

namespace corvane::popups {

inline constexpr std::string_view kTitle = "Corvane";
inline constexpr std::string_view kIconPrefix = "corvane-icon-";

struct Options {
  // The folder of the icon files: "corvane/icons" in the user's runtime folder
  // ($XDG_RUNTIME_DIR), or "corvane-<uid>/icons" in TMPDIR (or "/tmp") without one; made
  // owner-only and never shared with another user.
  std::function<std::string()> temp_dir;
  // Dialogs end (their windows close) when this ends: the session's end closes what is open.
  base::Context ctx = base::Context::Background();
  // Local time for the proposed archive name.
  base::Clock* clock = nullptr;
  // Called when the icon file cannot be made: the client cannot go on. Logs and exits 1 by
  // default.
  std::function<void(const base::Error&)> fatal;
};

class Popups {
 public:
  explicit Popups(std::shared_ptr<dialogs::Dialogs> dialogs, Options opts = {});

  // "info", "warning" or "error"; any other severity is logged and nothing is shown. Waits until
  // the user dismisses it. A missing icon file is made again and the popup shown once more.
  void ShowPopup(std::string_view severity, std::string_view message);
  // true for OK, false for Cancel. A missing icon file is made again and the question asked once
  // more.
  base::Result<bool> ShowQuestionPopup(std::string_view question);
  // The text entered, or "" for Cancel; a missing icon file is an error here.
  base::Result<std::string> ShowTextEntry(std::string_view prompt);
  // The path chosen for a log archive, or "" for Cancel.
  base::Result<std::string> ShowSaveDialog();

  // Writes the product icon to a new owner-only file "corvane-icon-<digits>.png" in the icon
  // folder and remembers its path.
  base::Status CreateIcon();
  // Deletes the remembered icon file, ignoring failures; the path is kept.
  void RemoveIcon();
  // Deletes every "corvane-icon-*" file of ours in the icon folder.
  void CleanupTempIcons();
  std::string IconPath() const;

  // "corvane_logs_" + month-day-year_hour-minute-second + ".tar.gz", local time.
  static std::string ProposedArchiveName(std::chrono::system_clock::time_point now);

 private:
  dialogs::Decoration Decoration() const;
  std::string TempDir() const;
  void CreateIconOrStop();

  std::shared_ptr<dialogs::Dialogs> dialogs_;
  Options opts_;
  mutable std::mutex mu_;
  std::string icon_path_;
};

// The per-user icon folder described at Options::temp_dir, made if missing. An error when it
// is not a folder of ours that only we may use.
base::Result<std::string> UserIconDir();

// Local date and time as "01-02-2006_15-04-05" (month first), as log archive names use it.
std::string ArchiveTimestamp(std::chrono::system_clock::time_point now);

}  // namespace corvane::popups
