/*
 * Drives systemd by running systemctl through an injected RunFunc, and turns each process result
 * into an Output that carries an error when the launch failed or the exit was not a success.
 * System verbs run systemctl directly. Per-user verbs first build a "systemctl --user" prefix,
 * adding --machine=<name>@.host for another user after a passwd lookup. EnvironmentValue picks one
 * variable out of a show-environment listing and undoes systemctl's quoting. Fake records every
 * call under one mutex and answers from one-shot queued answers first, then from standing answers.
 */
#include "platform/services/services.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>

// The process environment, which Show copies so that it can replace only the locale variables.
extern char** environ;

#include <fmt/format.h>

namespace corvane::services {
namespace {

// Casting to unsigned char keeps bytes above 127 from reaching isspace as negative values. An
// all-space input gives "", because both loops stop where b meets e.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A launch failure leaves out and err empty and carries the run's own error. A command that ran
// but failed keeps what it printed and gets its exit text as the error.
Output FromRun(base::Result<base::ProcessResult> r) {
  Output o;
  if (!r) {
    o.error = r.error();
    return o;
  }
  o.out = std::move(r->out);
  o.err = std::move(r->err);
  if (!r->Success()) o.error = base::MakeError(r->ExitText());
  return o;
}

// Returns -1 for any character that is not a hex digit, which ends Unquote's \x loop.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the quoting systemctl puts on an entry that holds special characters: $'...' with C
// escapes, or "..." with backslashes. Plain entries come back unchanged.
std::string Unquote(std::string_view line) {
  // Needs at least three characters: the "$'" opener plus the closing quote.
  if (line.size() >= 3 && line.starts_with("$'") && line.back() == '\'') {
    std::string_view s = line.substr(2, line.size() - 3);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // A backslash that is the last character is kept as a literal backslash.
      if (s[i] != '\\' || i + 1 >= s.size()) {
        out.push_back(s[i]);
        continue;
      }
      char c = s[++i];
      switch (c) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        case 'x': {
          int v = 0, n = 0;
          while (n < 2 && i + 1 < s.size() && HexValue(s[i + 1]) >= 0) v = v * 16 + HexValue(s[++i]), ++n;
          out.push_back(static_cast<char>(v));
          break;
        }
        default:
          if (c >= '0' && c <= '7') {
            int v = c - '0', n = 1;
            while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') v = v * 8 + (s[++i] - '0'), ++n;
            out.push_back(static_cast<char>(v & 0xff));
          } else {
            out.push_back(c);
          }
      }
    }
    return out;
  }
  // In the double-quoted form each backslash is dropped and the next character is kept as it is. A
  // trailing lone backslash stays.
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
    std::string_view s = line.substr(1, line.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out.push_back(s[i]);
    }
    return out;
  }
  return std::string(line);
}

class Systemd final : public Manager {
 public:
  explicit Systemd(RunFunc run) : run_(std::move(run)) {}

  Output Start(const base::Context& ctx, std::string_view unit) override {
    return Run(ctx, {"systemctl", "start", std::string(unit)});
  }
  Output Stop(const base::Context& ctx, std::string_view unit) override {
    return Run(ctx, {"systemctl", "stop", std::string(unit)});
  }
  Output Enable(const base::Context& ctx, std::string_view unit) override {
    return Run(ctx, {"systemctl", "enable", std::string(unit)});
  }
  Output DaemonReload(const base::Context& ctx) override { return Run(ctx, {"systemctl", "daemon-reload"}); }
  // Copies the environment without LANG and LC_ALL, then sets both to C, so systemctl runs in the
  // C locale whatever the caller's locale is.
  Output Show(const base::Context& ctx, std::string_view unit, std::string_view property) override {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("LANG=") && !entry.starts_with("LC_ALL=")) env.emplace_back(entry);
    }
    env.push_back("LANG=C");
    env.push_back("LC_ALL=C");
    return Run(ctx, {"systemctl", "show", fmt::format("--property={}", property), std::string(unit)}, std::move(env));
  }

  Output UserStart(const base::Context& ctx, const User& user, std::string_view unit) override {
    return RunUser(ctx, user, {"start", std::string(unit)});
  }
  Output UserStop(const base::Context& ctx, const User& user, std::string_view unit) override {
    return RunUser(ctx, user, {"stop", std::string(unit)});
  }
  Output UserEnable(const base::Context& ctx, const User& user, std::string_view unit) override {
    return RunUser(ctx, user, {"enable", std::string(unit)});
  }
  Output UserDaemonReload(const base::Context& ctx, const User& user) override {
    return RunUser(ctx, user, {"daemon-reload"});
  }

  // On success the listing is replaced by the value of name, or by "" when the variable is absent.
  // A failed command keeps its raw output.
  Output UserGetEnvironment(const base::Context& ctx, uid_t uid, std::string_view name) override {
    auto argv = UserArgv(uid);
    if (!argv) return Output{"", "", argv.error()};
    argv->push_back("show-environment");
    Output o = Run(ctx, std::move(*argv));
    if (o.ok()) o.out = EnvironmentValue(o.out, name);
    return o;
  }

  Output UserSetEnvironment(const base::Context& ctx, uid_t uid, std::string_view name,
                            std::string_view value) override {
    auto argv = UserArgv(uid);
    if (!argv) return Output{"", "", argv.error()};
    argv->push_back("set-environment");
    // The pair travels as one argument, NAME=value, with no quoting added.
    argv->push_back(fmt::format("{}={}", name, value));
    return Run(ctx, std::move(*argv));
  }

 private:
  // Show is the only caller that passes an environment.
  Output Run(const base::Context& ctx, std::vector<std::string> argv,
             std::optional<std::vector<std::string>> env = std::nullopt) {
    base::ProcessOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    return FromRun(run_(ctx, o));
  }

  // When the user lookup fails, the returned Output carries that error and no command runs.
  Output RunUser(const base::Context& ctx, const User& user, std::vector<std::string> verb) {
    auto argv = NamedUserArgv(user);
    if (!argv) return Output{"", "", argv.error()};
    argv->insert(argv->end(), verb.begin(), verb.end());
    return Run(ctx, std::move(*argv));
  }

  // The name reaches systemctl only as the user part of the machine option, and only once it
  // is known to belong to the uid: a name from elsewhere cannot pick another user's manager.
  static base::Result<std::vector<std::string>> NamedUserArgv(const User& user) {
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (user.name.empty() || ::getpwnam_r(user.name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr) {
      return base::Fail(fmt::format("unknown user '{}'", user.name));
    }
    if (pw.pw_uid != user.uid) {
      return base::Fail(fmt::format("user '{}' does not have the user id {}", user.name, user.uid));
    }
    // For our own uid the name is still checked but then dropped: only --user is passed. For uid
    // 1000 named alice, as another user, start x.service becomes "systemctl --user
    // --machine=alice@.host start x.service".
    if (user.uid == ::geteuid()) return std::vector<std::string>{"systemctl", "--user"};
    return std::vector<std::string>{"systemctl", "--user", fmt::format("--machine={}@.host", pw.pw_name)};
  }

  // Our own manager needs only --user; another user's is reached by name through the machine
  // option, which connects to that user's bus as that user.
  static base::Result<std::vector<std::string>> UserArgv(uid_t uid) {
    // Our own uid skips the passwd lookup entirely. Any other uid is named by the pw_name the
    // lookup returns.
    if (uid == ::geteuid()) return std::vector<std::string>{"systemctl", "--user"};
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return base::Fail(fmt::format("unknown user id {}", uid));
    }
    return std::vector<std::string>{"systemctl", "--user", fmt::format("--machine={}@.host", pw.pw_name)};
  }

  RunFunc run_;
};

}  // namespace

// Joins stdout and then stderr before trimming, so whitespace between the two parts stays.
std::string Output::Combined() const { return Trim(out + err); }

std::unique_ptr<Manager> NewSystemd(RunFunc run) { return std::make_unique<Systemd>(std::move(run)); }

// Each line is trimmed, then unquoted, then matched by exact name followed by '=', and the first
// match wins. For the name FOO, the line FOO=$'a\tb' gives "a<tab>b", while FOOD=x does not match.
// An absent variable and an empty value both give "".
std::string EnvironmentValue(std::string_view listing, std::string_view name) {
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string entry = Unquote(Trim(listing.substr(0, nl)));
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
    // A last line with no newline ends the scan here.
    if (nl == std::string_view::npos) break;
    listing.remove_prefix(nl + 1);
  }
  return "";
}

// The lock covers both the recording and the answer, because Answer reads and erases queued_
// without taking mu_ itself.
Output Fake::Record(std::string verb, uid_t uid, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  calls_.push_back({verb, uid, std::move(args)});
  return Answer(verb);
}

// Calls to the system manager are recorded with uid 0.
Output Fake::Start(const base::Context&, std::string_view unit) { return Record("start", 0, {std::string(unit)}); }
Output Fake::Stop(const base::Context&, std::string_view unit) { return Record("stop", 0, {std::string(unit)}); }
Output Fake::Enable(const base::Context&, std::string_view unit) { return Record("enable", 0, {std::string(unit)}); }
Output Fake::DaemonReload(const base::Context&) { return Record("daemon-reload", 0, {}); }
Output Fake::Show(const base::Context&, std::string_view unit, std::string_view property) {
  return Record("show", 0, {std::string(unit), std::string(property)});
}
Output Fake::UserStart(const base::Context&, const User& user, std::string_view unit) {
  return Record("user-start", user.uid, {user.name, std::string(unit)});
}
Output Fake::UserStop(const base::Context&, const User& user, std::string_view unit) {
  return Record("user-stop", user.uid, {user.name, std::string(unit)});
}
Output Fake::UserEnable(const base::Context&, const User& user, std::string_view unit) {
  return Record("user-enable", user.uid, {user.name, std::string(unit)});
}
Output Fake::UserDaemonReload(const base::Context&, const User& user) {
  return Record("user-daemon-reload", user.uid, {user.name});
}

// An answer that fails or has output wins. Otherwise the loop keeps the last matching entry, so a
// later set of the same uid and name shadows earlier ones.
Output Fake::UserGetEnvironment(const base::Context&, uid_t uid, std::string_view name) {
  std::lock_guard lock(mu_);
  calls_.push_back({"getenv", uid, {std::string(name)}});
  Output o = Answer("getenv");
  if (!o.ok() || !o.out.empty()) return o;
  for (const auto& [u, n, v] : vars_) {
    if (u == uid && n == name) o.out = v;
  }
  return o;
}

Output Fake::UserSetEnvironment(const base::Context&, uid_t uid, std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  calls_.push_back({"setenv", uid, {std::string(name), std::string(value)}});
  Output o = Answer("setenv");
  // Only a successful set is stored, so a queued failure leaves later reads unchanged.
  if (o.ok()) vars_.emplace_back(uid, std::string(name), std::string(value));
  return o;
}

void Fake::SetAnswer(std::string verb, Output out) {
  std::lock_guard lock(mu_);
  answers_.emplace_back(std::move(verb), std::move(out));
}

void Fake::SetUserVariable(uid_t uid, std::string name, std::string value) {
  std::lock_guard lock(mu_);
  vars_.emplace_back(uid, std::move(name), std::move(value));
}

std::vector<Fake::Call> Fake::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Queued answers are used once each, in the order they were queued for their verb, ahead of any
// answer set by SetAnswer.
void Fake::QueueAnswer(std::string verb, Output out) {
  std::lock_guard lock(mu_);
  queued_.emplace_back(std::move(verb), std::move(out));
}

// The caller must hold mu_. The first queued answer for the verb is removed and returned.
// Otherwise the last answer set for the verb is used, and otherwise a default-constructed Output.
Output Fake::Answer(const std::string& verb) {
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (it->first == verb) {
      Output o = std::move(it->second);
      queued_.erase(it);
      return o;
    }
  }
  Output o;
  for (const auto& [v, a] : answers_) {
    if (v == verb) o = a;
  }
  return o;
}

}  // namespace corvane::services
