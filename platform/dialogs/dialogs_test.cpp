/*
 * Tests both dialog facilities. The headless tests run it from scripts and from answers fed
 * through Offer or a pipe, and check that every dialog prints as one quoted line. The zenity tests
 * first use a fake shell script that records its arguments and environment. Then they run real
 * zenity on an Xvfb display and press its keys with xdotool, and this part is skipped when those
 * programs are not installed. Calls that wait for an answer run on std::async threads, while the
 * test thread answers them.
 */
#include "platform/dialogs/dialogs.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/childprocess.h"

namespace corvane::dialogs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This uses EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value.
// mkstemp fills in the X's, and the caller must unlink the file.
std::string TempFile(const std::string& content) {
  char path[] = "/tmp/dialogs-test-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

TEST(Headless, AnswersFromTheScriptInOrderThenDismissesAndCancels) {
  std::vector<std::string> lines;
  // The '#' line is skipped, and each of the other five lines answers one dialog in order.
  auto script = TempFile("# answers\nok\ncancel\ntext acme corp\npath /tmp/x.tar.gz\nfail no display\n");
  auto h = Headless::FromFile([&](std::string_view l) { lines.emplace_back(l); }, script);
  ASSERT_TRUE(h) << h.error().Message();
  auto ctx = base::Context::Background();
  Decoration d{.title = "Corvane", .ok_label = "OK", .cancel_label = "Cancel"};

  EXPECT_EQ((*h)->Question(ctx, "Sure?", d).value(), true);
  EXPECT_EQ((*h)->Question(ctx, "Really?", d).value(), false);
  EXPECT_EQ((*h)->TextEntry(ctx, "Organization", d).value(), std::optional<std::string>("acme corp"));
  // The save call keeps the pair of patterns, which are printed joined by a space after " | ".
  EXPECT_EQ((*h)->SaveFile(ctx, "logs.tar.gz", {{"Tar GZ Archives", {"*.tar.gz", "*.tgz"}}}).value(),
            std::optional<std::string>("/tmp/x.tar.gz"));
  // The "fail no display" line makes this message fail, with the text after the verb as its error.
  auto failed = (*h)->Message(ctx, MessageKind::kError, "boom", d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no display");
  // The script is used up: messages are dismissed, everything else is cancelled.
  EXPECT_TRUE((*h)->Message(ctx, MessageKind::kInfo, "hello", d));
  EXPECT_EQ((*h)->Question(ctx, "Again?", d).value(), false);
  EXPECT_EQ((*h)->TextEntry(ctx, "Organization", d).value(), std::nullopt);
  EXPECT_EQ((*h)->SaveFile(ctx, "logs.tar.gz", {}).value(), std::nullopt);

  // Nine dialogs were shown: five answered by the script and four after it was used up. Even the
  // failed one is printed and recorded, because recording happens before the reply is looked at.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "dialog question \"Sure?\" title=\"Corvane\"");
  // No title is printed here, since SaveFile always uses an empty Decoration.
  EXPECT_EQ(lines[3], "dialog save \"logs.tar.gz\" filter=\"Tar GZ Archives | *.tar.gz *.tgz\"");
  EXPECT_EQ(lines[4], "dialog error \"boom\" title=\"Corvane\"");
  auto history = (*h)->History();
  ASSERT_EQ(history.size(), 9u);
  EXPECT_EQ(history[2].type, "entry");
  // The labels are kept in History even though the printed line shows only the title.
  EXPECT_EQ(history[2].decoration.cancel_label, "Cancel");
  ::unlink(script.c_str());
}

TEST(Headless, OneLinePerDialogWhateverTheMessageHolds) {
  std::vector<std::string> lines;
  Headless h([&](std::string_view l) { lines.emplace_back(l); }, {});
  // The text holds a quote, a backslash, a newline and byte 1, and each must come out escaped on
  // the one line.
  ASSERT_TRUE(h.Message(base::Context::Background(), MessageKind::kWarning, "a\"b\\c\nforged line\x01", {}));
  EXPECT_THAT(lines, ElementsAre("dialog warning \"a\\\"b\\\\c\\nforged line\\x01\""));
}

TEST(Headless, MissingIconIsFileDoesNotExist) {
  // A null output is allowed, and the single "ok" is left unused because the icon check fails
  // first.
  Headless h(nullptr, {"ok"});
  auto r = h.Question(base::Context::Background(), "q", Decoration{.icon_path = "/nonexistent/corvane-icon-1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrFileNotExist()));
  EXPECT_TRUE(h.History().empty()) << "nothing is shown and no answer is used";
}

TEST(Headless, UnreadableScriptIsAnError) {
  EXPECT_FALSE(Headless::FromFile(nullptr, "/nonexistent/script"));
}

// What a facility printed, gathered from any thread.
struct Lines {
  // Dialogs print from the async threads, so every access goes through the mutex.
  Headless::Output Out() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      got.emplace_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::string> got;
};

// A user at the terminal answers questions, entries and save choosers; messages need nobody.
TEST(Headless, WaitsForTheUsersAnswerOnceTheScriptIsUsedUp) {
  Lines lines;
  Headless h(lines.Out(), {}, HeadlessOptions{.wait_for_answers = true});
  auto ctx = base::Context::Background();
  // No dialog has registered a waiter yet, so the line is refused rather than stored.
  EXPECT_FALSE(h.Offer("ok")) << "nobody waits yet";
  // A message does not wait, even with wait_for_answers set.
  EXPECT_TRUE(h.Message(ctx, MessageKind::kInfo, "hello", {}));

  auto offer_until_taken = [&](std::string line) {
    while (!h.Offer(line)) std::this_thread::yield();
  };
  // Question registers its waiter on another thread, so Offer keeps returning false until that has
  // happened, and offer_until_taken retries.
  auto yes = std::async(std::launch::async, [&] { return h.Question(ctx, "Upgrade now?", {}); });
  // "menu" is not an answer verb, so it is refused whether or not the question is waiting yet.
  EXPECT_FALSE(h.Offer("menu")) << "not an answer: left for the menu's commands";
  offer_until_taken("ok");
  EXPECT_EQ(yes.get().value(), true);
  auto entry = std::async(std::launch::async, [&] { return h.TextEntry(ctx, "Organization", {}); });
  offer_until_taken("text acme/prod");
  EXPECT_EQ(entry.get().value(), std::optional<std::string>("acme/prod"));
  auto save = std::async(std::launch::async, [&] { return h.SaveFile(ctx, "logs.tar.gz", {}); });
  offer_until_taken("cancel");
  EXPECT_EQ(save.get().value(), std::nullopt);

  // The session ends while a question is open: the dialog closes, unanswered.
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  auto open = std::async(std::launch::async, [&, c = cctx] { return h.Question(c, "Reinit?", {}); });
  while (h.History().size() < 5) std::this_thread::yield();
  cancel();
  auto closed = open.get();
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Message(), HasSubstr("dialog closed"));
  // Cancelling removed the waiter, so no dialog is left to take the line.
  EXPECT_FALSE(h.Offer("ok")) << "a closed dialog takes no answer";

  EXPECT_THAT(lines.Get(), ::testing::Contains("dialog question \"Upgrade now?\""));
  EXPECT_THAT(lines.Get(), ::testing::Contains("answer with \"ok\" or \"cancel\""));
  EXPECT_THAT(lines.Get(), ::testing::Contains("answer with \"text <value>\" or \"cancel\""));
}

TEST(Headless, ReadsAnswersFromItsInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Lines lines;
  {
    // This block ends before the pipe is closed, so the destructor wakes and joins the reader
    // while the pipe is still open.
    Headless h(lines.Out(), {}, HeadlessOptions{.wait_for_answers = true, .input_fd = fds[0]});
    // "stray" is not an answer verb, so it is reported on the output whenever the reader sees it.
    ASSERT_EQ(::write(fds[1], "stray\n", 6), 6);
    auto answer = std::async(std::launch::async, [&] { return h.Question(base::Context::Background(), "Sure?", {}); });
    while (h.History().empty()) std::this_thread::yield();
    ASSERT_EQ(::write(fds[1], "ok\n", 3), 3);
    EXPECT_EQ(answer.get().value(), true);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_THAT(lines.Get(), ::testing::Contains("no dialog waits for: \"stray\""));
}

// The product's icon on the window and as the dialog's own image: zenity takes the image by
// theme name, found in the folder given to it.
TEST(Zenity, DialogsCarryTheProductIcon) {
  auto dir = std::filesystem::temp_directory_path() / ("dialogs-icon-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "icons");
  // A PNG in a folder named "icons" takes the theme path. The expected --icon-name is its stem,
  // and the folder's parent is expected at the front of XDG_DATA_DIRS.
  std::string icon = (dir / "icons/corvane-icon-7.png").string();
  std::ofstream(icon) << "png";
  std::string record = (dir / "args").string();
  std::string fake = (dir / "zenity").string();
  // The fake prints each argument on its own line and then appends its XDG_DATA_DIRS, which is
  // what the test checks.
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << record
                      << "\necho \"XDG_DATA_DIRS=$XDG_DATA_DIRS\" >> " << record << "\n";
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  auto z = NewZenity(ZenityOptions{.program = fake});
  ASSERT_TRUE(z->Message(base::Context::Background(), MessageKind::kInfo, "hi",
                         Decoration{.title = "Corvane", .icon_path = icon}));
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_THAT(got.str(), HasSubstr("--window-icon=" + icon + "\n"));
  EXPECT_THAT(got.str(), HasSubstr("--icon-name=corvane-icon-7\n"));
  // The trailing ':' shows that the folder was prepended to the existing search path.
  EXPECT_THAT(got.str(), HasSubstr("XDG_DATA_DIRS=" + dir.string() + ":"));
  std::filesystem::remove_all(dir);
}

// ---- zenity on a virtual X display, answered with xdotool as a user would ----

bool Have(const char* program) {
  base::ProcessOptions po;
  // command -v exits with success only when the program is found on PATH.
  po.argv = {"sh", "-c", std::string("command -v ") + program};
  auto r = base::RunProcess(base::Context::Background(), po);
  return r && r->Success();
}

class ZenityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("zenity") || !Have("Xvfb") || !Have("xdotool")) {
      GTEST_SKIP() << "zenity, Xvfb and xdotool are needed (scripts/install-deps.sh installs them)";
    }
    // Xvfb picks a free display itself and reports its number on descriptor 3.
    xvfb_ = base::testing::ChildProcess::Start(
        {"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>&1 >/dev/null 2>&1"});
    // The display number arrives as a line that may end in a newline, which is trimmed before use.
    std::string number = xvfb_->WaitForLine("");
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << xvfb_->Output();
    display_ = ":" + number;
    // A safety bound only: a dialog nobody answers must not hang the suite.
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    dialogs_ = NewZenity(ZenityOptions{.env = {"DISPLAY=" + display_, "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"}});
  }

  // Waits for the dialog window titled `title` (any zenity window when empty), focuses it and
  // sends the keys, as a user would.
  void Press(const std::string& title, const std::vector<std::vector<std::string>>& actions) {
    base::ProcessOptions find;
    // --sync makes xdotool wait until a matching window is visible, and the 30-second context
    // limits that wait.
    find.argv = {"xdotool", "search", "--sync", "--onlyvisible"};
    if (title.empty()) {
      find.argv.insert(find.argv.end(), {"--class", "zenity"});
    } else {
      // The title is matched as an anchored pattern, so only a window with exactly this name is
      // chosen.
      find.argv.insert(find.argv.end(), {"--name", "^" + title + "$"});
    }
    find.env = std::vector<std::string>{"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    base::CancelOnExit guard(cancel);
    auto r = base::RunProcess(ctx, find);
    ASSERT_TRUE(r && r->Success()) << "no dialog window appeared";
    // If several windows match, the first id printed is used.
    std::string win = r->out.substr(0, r->out.find('\n'));
    Run({"xdotool", "windowfocus", "--sync", win});
    for (const auto& a : actions) Run(a);
  }
  void Run(std::vector<std::string> argv) {
    base::ProcessOptions po;
    po.argv = std::move(argv);
    po.env = std::vector<std::string>{"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
    auto r = base::RunProcess(base::Context::Background(), po);
    ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().Message());
  }

  void TearDown() override {
    // cancel_ stays empty when SetUp skipped before setting it.
    if (cancel_) cancel_();
  }

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::unique_ptr<base::testing::ChildProcess> xvfb_;
  std::string display_;
  std::shared_ptr<Dialogs> dialogs_;
};

TEST_F(ZenityTest, QuestionOkAndCancel) {
  // The icon only has to exist. It is not a PNG inside an "icons" folder, so it is used as the
  // window icon only.
  auto icon = TempFile("not really a picture");
  Decoration d{.title = "Corvane", .icon_path = icon, .ok_label = "OK", .cancel_label = "Cancel"};
  const auto& ctx = ctx_;
  {
    // The markup must be shown as literal text, and Return presses the default OK button.
    auto answer = std::async(std::launch::async, [&] { return dialogs_->Question(ctx, "Upgrade <b>now</b>?", d); });
    Press("Corvane", {{"xdotool", "key", "Return"}});
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(*r);
  }
  {
    auto answer = std::async(std::launch::async, [&] { return dialogs_->Question(ctx, "Upgrade now?", d); });
    // Escape cancels, which zenity reports as exit 1, and that reads as false.
    Press("Corvane", {{"xdotool", "key", "Escape"}});
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r);
  }
  ::unlink(icon.c_str());
}

TEST_F(ZenityTest, TextEntryGivesWhatWasTypedAndMessageIsDismissed) {
  const auto& ctx = ctx_;
  Decoration d{.title = "Corvane", .ok_label = "OK", .cancel_label = "Cancel"};
  auto answer = std::async(std::launch::async, [&] { return dialogs_->TextEntry(ctx, "Please specify the organization", d); });
  // Typing goes into the entry field, and the output comes back with its trailing newline
  // stripped.
  Press("Corvane", {{"xdotool", "type", "acme/prod"}, {"xdotool", "key", "Return"}});
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, std::optional<std::string>("acme/prod"));

  auto shown = std::async(std::launch::async, [&] { return dialogs_->Message(ctx, MessageKind::kWarning, "Version: 1", d); });
  Press("Corvane", {{"xdotool", "key", "Return"}});
  auto m = shown.get();
  EXPECT_TRUE(m) << m.error().Message();
}

TEST_F(ZenityTest, SaveChooserGivesThePathTyped) {
  auto dir = std::filesystem::temp_directory_path() / ("dialogs-save-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string want = (dir / "corvane_logs.tar.gz").string();
  const auto& ctx = ctx_;
  auto answer = std::async(std::launch::async, [&] {
    return dialogs_->SaveFile(ctx, "corvane_logs_01-02-2026_03-04-05.tar.gz", {{"Tar GZ Archives", {"*.tar.gz", "*.tgz"}}});
  });
  // An empty title selects any zenity window, since the chooser has no title from the Decoration.
  // ctrl+a selects the proposed name so the full path replaces it.
  Press("", {{"xdotool", "key", "ctrl+a"}, {"xdotool", "type", want}, {"xdotool", "key", "Return"}});
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, std::optional<std::string>(want));
  std::filesystem::remove_all(dir);
}

TEST(Zenity, MissingIconAndMissingDisplayAreErrorsNotCancels) {
  // The empty DISPLAY entry replaces the inherited one, so zenity cannot reach a display.
  auto z = NewZenity(ZenityOptions{.env = {"DISPLAY="}});
  auto ctx = base::Context::Background();
  // The icon is checked before any process starts, so this part runs even without zenity.
  auto r = z->Question(ctx, "q", Decoration{.icon_path = "/nonexistent/corvane-icon-2"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrFileNotExist()));
  if (!Have("zenity")) GTEST_SKIP() << "zenity is not installed";
  // zenity exits 1 here, but its "cannot open display" message keeps that from reading as Cancel.
  auto none = z->Question(ctx, "q", Decoration{});
  ASSERT_FALSE(none) << "a dialog that could not be shown must not read as Cancel";
  EXPECT_THAT(none.error().Message(), HasSubstr("cannot open display"));
}

}  // namespace
}  // namespace corvane::dialogs
