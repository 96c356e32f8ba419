// Modal dialogs shown to the desktop user: a message with a severity, a yes/no question, a
// one-line text entry and a save-file chooser. Each call blocks its caller until the user has
// answered. Two facilities: zenity on a desktop, and a headless one that prints each dialog and
// takes its answers from a script, for machines without a desktop and for tests.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace corvane::dialogs {

// The icon file a dialog was told to show does not exist: "file does not exist".
const base::Error& ErrFileNotExist();

enum class MessageKind { kInfo, kWarning, kError };
std::string_view KindName(MessageKind k);  // "info", "warning", "error"

// What every dialog carries besides its text. Empty fields are left to the facility.
struct Decoration {
  std::string title;
  std::string icon_path;  // a file; when set it must exist
  std::string ok_label;
  std::string cancel_label;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Returns once the user has dismissed the message.
  virtual base::Status Message(const base::Context& ctx, MessageKind kind, std::string_view text,
                               const Decoration& d) = 0;
  // true for OK, false for Cancel (or a closed window).
  virtual base::Result<bool> Question(const base::Context& ctx, std::string_view text, const Decoration& d) = 0;
  // The entered text, or nullopt for Cancel.
  virtual base::Result<std::optional<std::string>> TextEntry(const base::Context& ctx, std::string_view prompt,
                                                             const Decoration& d) = 0;
  // The chosen path, or nullopt for Cancel.
  virtual base::Result<std::optional<std::string>> SaveFile(const base::Context& ctx, std::string_view proposed_name,
                                                            const std::vector<FileFilter>& filters) = 0;
};

// zenity, one process per dialog, with the display of our environment. Texts are shown as
// plain text, never as markup: a message may come from the daemon.
struct ZenityOptions {
  std::string program = "zenity";
  // Extra "NAME=value" entries for the dialog's environment (DISPLAY in tests).
  std::vector<std::string> env;
};
std::shared_ptr<Dialogs> NewZenity(ZenityOptions opts = {});

// One dialog as the headless facility saw it.
struct Shown {
  std::string type;  // "info", "warning", "error", "question", "entry", "save"
  std::string text;  // the message, question or prompt; the proposed name of a save chooser
  Decoration decoration;
  std::vector<FileFilter> filters;
};

// How a headless facility answers once its script is used up.
struct HeadlessOptions {
  // Questions, entries and save choosers wait for an answer line (Offer) as a user at a
  // terminal gives it, until their context ends; messages are printed and dismissed. Without
  // it they are cancelled at once.
  bool wait_for_answers = false;
  // Read answer lines from this descriptor (-1: only what Offer is given).
  int input_fd = -1;
  // Gets the lines read that answer no waiting dialog (the menu's commands, say); without it
  // they are reported on the output.
  std::function<void(std::string_view line)> unanswered;
};

// Prints every dialog as one line and answers from a script, one line per dialog in order:
//   ok            dismiss a message, answer a question with OK
//   cancel        Cancel
//   text <value>  an entry's text
//   path <value>  a save chooser's path
//   fail <text>   the dialog fails with that error
// With the script used up, messages are dismissed and everything else is cancelled, or waits
// for the same lines from the user (HeadlessOptions).
class Headless final : public Dialogs {
 public:
  using Output = std::function<void(std::string_view line)>;
  Headless(Output out, std::vector<std::string> script, HeadlessOptions opts = {});
  ~Headless() override;
  // Script lines from a file; a file that cannot be read is an error.
  static base::Result<std::shared_ptr<Headless>> FromFile(Output out, const std::string& path);

  // Gives an answer line to the dialog that has waited longest. False when no dialog waits
  // or the line is no answer (the line is then left for others, such as the menu's commands).
  bool Offer(std::string_view line);

  base::Status Message(const base::Context& ctx, MessageKind kind, std::string_view text,
                       const Decoration& d) override;
  base::Result<bool> Question(const base::Context& ctx, std::string_view text, const Decoration& d) override;
  base::Result<std::optional<std::string>> TextEntry(const base::Context& ctx, std::string_view prompt,
                                                     const Decoration& d) override;
  base::Result<std::optional<std::string>> SaveFile(const base::Context& ctx, std::string_view proposed_name,
                                                    const std::vector<FileFilter>& filters) override;

  // Appends answers (tests feed them while the client runs).
  void Answer(std::string line);
  std::vector<Shown> History() const;

 private:
  struct Reply {
    std::string verb;
    std::string value;
  };
  // What the user may answer, printed after a dialog that waits.
  base::Result<Reply> Show(const base::Context& ctx, Shown s, std::string_view answers);
  void ReadAnswers(int stop_fd);

  Output out_;
  HeadlessOptions opts_;
  mutable std::mutex mu_;
  std::vector<std::string> script_;
  std::size_t next_ = 0;
  std::vector<Shown> history_;
  // Dialogs waiting for an answer line, oldest first.
  std::deque<std::shared_ptr<base::Chan<Reply>>> waiting_;
  std::thread reader_;
  int stop_fd_ = -1;
};

// Standard output, line by line (the default output of a headless client).
Headless::Output StdoutLines();

}  // namespace corvane::dialogs
