/*
 * Builds the command-line program with its subcommands (systray, login, cleanup and applyconfig)
 * and runs the one chosen. Program's constructor declares every flag on a CLI11 app kept in State.
 * Execute parses the arguments and rejects unknown flags, malformed boolean values and stray login
 * arguments. It loads settings through the initializer, answers --version and help-only arguments,
 * then dispatches to the State method for the command. Those methods read their values back from
 * the shared settings binder. Hooks can replace the output streams, keychain, identity store, tray
 * runner and the system actions of cleanup.
 */
#include "clients/internal/subcmd/subcmd.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/duration.h"
#include "clients/internal/login/login.h"
#include "internal/initializer/initializer.h"
#include "internal/logging/log.h"
#include "internal/pellogin/pellogin.h"
#include "internal/platform/certmgr/certmgr.h"
#include "internal/platform/executable/executable.h"
#include "internal/xdg/xdg.h"
#include "keygrove/keygrove.h"
#include "ostrel/pkgs/token/print.h"
#include "pellib/login/keyring.h"
#include "pkgs/version/version.h"
#include "platform/keychain/secretservice/secretservice.h"
#include "platform/machineinfo/machineinfo.h"

namespace corvane::clients::subcmd {
namespace fs = std::filesystem;

namespace {

constexpr const char* kClientName = "corvane";
constexpr const char* kDefaultIssuer = "Pellory Employee User Certificates";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kCyan = "\033[36m";
constexpr const char* kReset = "\033[0m";

// Shorthand for the settings binder that Initialize fills; each command reads its flags from here,
// not from CLI11.
initializer::Binder& S() { return initializer::Settings(); }

// Adds a cmd field to the default logger, so every later log line names the command.
void Tag(std::string_view cmd) { logging::SetDefault(logging::Default().With({{"cmd", cmd}})); }

// The certificate flags systray and login share.
void AddCertFlags(CLI::App* c, std::string_view key_help) {
  c->add_option("--client-cert-auth-key-id")->description("Optional: Authority key identifier of the auto-login cert");
  c->add_option("--client-cert-common-name")->description("Issuer common name of the auto-login cert")
      ->default_str(kDefaultIssuer);
  c->add_option("--client-cert-subject-common-name")->description("Optional: Subject common name of the auto-login cert");
  c->add_option("--client-cert-template-id")->description("Optional: Template ID of the auto-login cert");
  c->add_option("--client-key")->description(std::string(key_help));
  c->add_option("--client-key-pass")->description("Passphrase for the client cert key");
}

// When the user has no password entry, this logs the problem and returns "", and the keyring
// lookup then uses an empty user.
std::string CurrentUID() {
  // The numeric id is all the login needs; a missing password entry is logged.
  if (::getpwuid(::getuid()) == nullptr) {
    logging::Error("Unable to get current user", {base::MakeError("user: unknown userid " + std::to_string(::getuid()))});
    return "";
  }
  return std::to_string(::getuid());
}

// A token without an expiration time counts as unexpired.
bool Unexpired(const token::IdentityToken& t) {
  auto exp = t.GetExpirationTime();
  return !exp || *exp > std::chrono::system_clock::now();
}

}  // namespace

// The code travels as an ExitStatus payload, which ExitCode reads back; any other error gives
// nullopt.
base::Error Exit(int code) { return base::Error::WithPayload(fmt::format("exit status {}", code), ExitStatus{code}); }

std::optional<int> ExitCode(const base::Error& e) {
  if (const ExitStatus* s = base::As<ExitStatus>(e)) return s->code;
  return std::nullopt;
}

// Replaces $NAME and ${NAME} with the environment value, and unset names become empty. A lone $ at
// the end, or one followed by another character, is kept. An unclosed ${ is copied out with the
// rest of the text. With HOME=/h, "$HOME/x" and "${HOME}/x" both give "/h/x", while "$/x" stays as
// it is.
std::string ExpandEnv(std::string_view text) {
  std::string out;
  auto value = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '{') {
      auto close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += text.substr(i);
        break;
      }
      out += value(std::string(text.substr(i + 2, close - i - 2)));
      i = close;
    } else if (is_name(text[i + 1])) {
      std::size_t j = i + 1;
      while (j < text.size() && is_name(text[j])) ++j;
      out += value(std::string(text.substr(i + 1, j - i - 1)));
      i = j - 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Compares the API URL with the built-in ones to choose the root CA's common name; any other URL
// gets the generic prefix.
std::string CACommonName(std::string_view api) {
  std::string prefix = "Pelmux: System";
  if (api == CORVANE_DEFAULT_API_URL) prefix = "pellory-0";
  if (api == CORVANE_US_API_URL) prefix = "pellory-us";
  if (api == CORVANE_DEV_API_URL) prefix = "pellory-dev";
  return prefix + " Root CA";
}

// Without a given path, the running program is found through /proc/self/exe. The search then tries
// that folder and the sibling folders of several install layouts, returning the first candidate
// executable::Check accepts.
base::Result<std::string> CorvanedPath(const std::string& executable) {
  std::error_code ec;
  std::string exe = executable.empty() ? fs::read_symlink("/proc/self/exe", ec).string() : executable;
  if (exe.empty()) return base::Fail(base::Errorf("unable to find the running program: {}", ec.message()));
  const fs::path dir = fs::path(exe).parent_path();
  for (const char* folder : {".", "../Resources", "../daemon", "../sbin"}) {
    std::string candidate = (dir / folder / "corvaned").lexically_normal().string();
    if (executable::Check(candidate)) return candidate;
  }
  return base::Fail("unable to find corvaned");
}

// Holds the CLI11 app and pointers to its subcommands, which point into app; Execute compares them
// with the chosen one to dispatch.
struct Program::State {
  Hooks hooks;
  CLI::App app{"Corvane", "corvane"};
  CLI::App* systray = nullptr;
  CLI::App* login = nullptr;
  CLI::App* cleanup = nullptr;
  CLI::App* applyconfig = nullptr;

  // Null hook streams fall back to the standard ones.
  std::ostream& Out() { return hooks.out ? *hooks.out : std::cout; }
  std::ostream& Err() { return hooks.err ? *hooks.err : std::cerr; }
  void Configure(const char* suffix) {
    (void)logging::Configure(S().GetString("log-level"), S().GetBool("no-log-file"), suffix, hooks.logging);
  }
  // A hooked keychain wins. Otherwise the user keychain is opened, and failure only gives a
  // warning, so the command goes on without one.
  void UseKeychain() {
    if (hooks.keychain) {
      ::corvane::login::SetKeychain(hooks.keychain);
      return;
    }
    std::string which;
    if (auto k = keychain::NewUserKeychain(&which)) {
      ::corvane::login::SetKeychain(*k);
      logging::Debug("Keychain in use", {{"store", which}});
    } else {
      logging::Warn("Unable to open the keychain", {k.error()});
    }
  }
  // The hook, when set, builds the store from the passphrase instead of the user's identity
  // stores.
  std::unique_ptr<identities::Store> IdentityStore(const std::string& pass) {
    return hooks.identity_store ? hooks.identity_store(pass) : login::NewUserStore(pass);
  }

  base::Status Systray(const base::Context& ctx);
  base::Status Login(const base::Context& ctx);
  base::Status Cleanup(const base::Context& ctx);
  base::Status ApplyConfigCmd();
};

// Flag values reach the commands only through the settings binder, after Execute has run
// Initialize.
Program::Program(Hooks hooks) : s_(std::make_unique<State>()) {
  s_->hooks = std::move(hooks);
  CLI::App& app = s_->app;
  app.set_help_flag("-h,--help", "help for corvane");
  // Extras are kept rather than refused, so Execute can word its own errors for leftover
  // arguments.
  app.allow_extras();
  app.add_option("--log-level")->description("The log level");
  app.add_flag("--no-log-file")->description("If true, skip logging to file");
  app.add_flag("--version")->description("Show version");
  app.add_option("--config")->description("The path to the config file");
  app.add_option("--config-name")->description("The config name (default: default)");

  CLI::App* st = app.add_subcommand(kSystray, "Run the systray");
  // fallthrough lets parent flags such as --log-level appear after the subcommand name.
  st->fallthrough();
  st->allow_extras();
  st->add_option("-C,--ca")->description("If set, trust this CA to talk to vantry");
  st->add_option("--client-cert")->description("Path to client cert to use to perform auto-login");
  AddCertFlags(st, "Path to the key associated to the client cert");
  st->add_option("--qvt-token-file")->description("If set, use this token file as the parent QVT token");
  st->add_option("-t,--token-file")->description("If set, use this token file instead of keyring");

  CLI::App* lg = app.add_subcommand(kLogin, "performs logging to the platform.");
  // An empty group hides the subcommand from the help listing.
  lg->group("");
  lg->fallthrough();
  lg->allow_extras();
  lg->add_option("-A,--api")->description("The URL of the API of the platform")->default_str(CORVANE_DEFAULT_API_URL);
  lg->add_option("-C,--cacert")->description("The certificate authority to trust to connect to the platform");
  lg->add_option("--client-cert")->description("Path to a client cert to use to perform auto-login");
  AddCertFlags(lg, "Path to the key associated to the client-cert");
  lg->add_option("--mtls-source-name")->description("The source name to use for MTLS authentication");
  lg->add_option("--mtls-source-namespace")->description("The source namespace to use for MTLS authentication");
  lg->add_option("-o,--organization")->description("The organization to log into");
  lg->add_option("--region")->description("The region to log into");
  lg->add_flag("--reinit")->description("If true, flush previous login information and start over");
  lg->add_flag("--retry-auth")->description("If true, keep retrying auth until authenticated");
  lg->add_option("-S,--saas-url")->description("DEPRECATED: use --api to set the API URL");
  lg->add_option("--token-validity")->description("How long a token will stay valid (default: 48h)")->default_str("48h");

  CLI::App* cl = app.add_subcommand(kCleanup, "Cleanup post uninstall if anything was left");
  cl->group("");
  cl->fallthrough();
  cl->allow_extras();
  cl->add_option("-a,--api")->description("The URL of the API of the platform")->default_str(CORVANE_DEFAULT_API_URL);
  cl->add_flag("--remove-ca")->description("If true, will attempt to remove the CA");

  CLI::App* ac = app.add_subcommand(kApplyConfig, "Apply config settings to local config");
  ac->group("");
  ac->fallthrough();
  ac->allow_extras();
  ac->add_flag("--force-auth")->description("If true, only allow a subset of web access until authenticated");

  s_->systray = st;
  s_->login = lg;
  s_->cleanup = cl;
  s_->applyconfig = ac;
}

Program::~Program() = default;

std::string Program::CommandName(const std::vector<std::string>& args) {
  return initializer::CommandName(args, {kSystray, kLogin, kCleanup, kApplyConfig});
}

bool Program::IsInfoOnly(const std::vector<std::string>& args) {
  // IsArgsForInfo is given a full argument list with the program name first.
  std::vector<std::string> with_name = {"corvane"};
  with_name.insert(with_name.end(), args.begin(), args.end());
  return initializer::IsArgsForInfo(with_name);
}

base::Status Program::Execute(const base::Context& ctx, const std::vector<std::string>& args) {
  State& s = *s_;
  const std::string name = CommandName(args);
  // With no subcommand named, parsing runs on the root app alone.
  CLI::App* chosen = name.empty() ? nullptr : s.app.get_subcommand(name);
  auto parsed = initializer::ParseArgs(s.app, chosen, args, s.Out());
  if (parsed.kind == initializer::ParsedArgs::Kind::kHelpShown) return base::Ok();
  if (parsed.kind == initializer::ParsedArgs::Kind::kError) {
    // These two end the program themselves on a flag error, as their installers expect.
    if (name == kCleanup || name == kApplyConfig) {
      s.Err() << "Error: " << parsed.error << "\n";
      return base::Fail(Exit(2));
    }
    return base::Fail(base::MakeError(parsed.error));
  }

  // Positional arguments are free where a command takes them; unknown flags never are, nor
  // boolean flags given a value that is not one, and login takes no argument at all.
  std::optional<std::string> flag_error;
  // rest holds what CLI11 left unparsed, which allow_extras keeps rather than refusing.
  const std::vector<std::string>& rest = parsed.rest;
  for (const auto& r : rest) {
    if (r.starts_with("-")) {
      flag_error = fmt::format("unknown flag: {}", r);
    } else if (chosen == s.login) {
      flag_error = fmt::format("unknown command \"{}\" for \"corvane login\"", r);
    }
    if (flag_error) break;
  }
  // Options that take no value are flags. Each one given is converted to bool, so a value such as
  // --reinit=maybe is reported with the last value given and the flag's first long name.
  for (CLI::App* a : {&s.app, chosen}) {
    if (a == nullptr || flag_error) continue;
    for (const CLI::Option* opt : a->get_options()) {
      if (opt->get_expected_min() != 0 || opt->count() == 0) continue;
      try {
        (void)opt->as<bool>();
      } catch (const CLI::Error&) {
        flag_error = fmt::format("invalid argument \"{}\" for \"--{}\" flag", opt->results().back(),
                                 opt->get_lnames().front());
        break;
      }
    }
  }
  if (flag_error) {
    // Same split as for parse errors: cleanup and applyconfig end with status 2.
    if (name == kCleanup || name == kApplyConfig) {
      s.Err() << "Error: " << *flag_error << "\n";
      return base::Fail(Exit(2));
    }
    return base::Fail(base::MakeError(*flag_error));
  }
  initializer::Inputs in = initializer::InputsFromFlags(s.app, chosen, ".systray");
  // A failed Initialize ends the program with status 1.
  if (!initializer::Initialize(in, {.logging = s.hooks.logging})) return base::Fail(Exit(1));

  // --version wherever it stands prints the version and nothing else runs. The entry takes
  // no single-instance lock for such arguments, so no command may do its work then either.
  if (S().GetBool("version")) {
    s.Out() << version::String("corvane") << std::flush;
    return base::Ok();
  }
  if (IsInfoOnly(args)) {
    s.Out() << (chosen ? chosen : &s.app)->help();
    return base::Ok();
  }
  // With no subcommand and neither --version nor help, nothing runs.
  if (chosen == s.systray) return s.Systray(ctx);
  if (chosen == s.login) return s.Login(ctx);
  if (chosen == s.cleanup) return s.Cleanup(ctx);
  if (chosen == s.applyconfig) return s.ApplyConfigCmd();
  return base::Ok();
}

// Checks the given files and settings and hands over to the tray session.
base::Status Program::State::Systray(const base::Context& ctx) {
  Configure(".systray");
  Tag(kSystray);
  // hooks.executable, when set, replaces the running program's path as the start of the search.
  auto daemon = CorvanedPath(hooks.executable);
  if (!daemon) {
    logging::Error("Corvaned binary not found", {{"path", ""}, daemon.error()});
    return base::Fail(Exit(1));
  }
  // A given file must exist; its path is made absolute so that later changes of the working
  // folder do not matter.
  auto absolute = [](const std::string& path, const char* missing, const char* bad) -> base::Result<std::string> {
    // An error from Exists does not stop the command; only a definite no does.
    auto exists = xdg::Exists(path);
    if (exists && !*exists) {
      logging::Error(missing, {{"path", path}});
      return base::Fail(Exit(1));
    }
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) {
      logging::Error(bad, {{"path", path}});
      return base::Fail(Exit(1));
    }
    return abs.string();
  };
  if (std::string tf = S().GetString("token-file"); !tf.empty()) {
    auto abs = absolute(tf, "Token file does not exist", "Unable to get absolute path for token file");
    if (!abs) return base::Fail(abs.error());
    xdg::OverrideTokenPath(*abs);
    logging::Info("Token file overridden", {{"path", *abs}});
  }
  if (std::string ca = S().GetString("ca"); !ca.empty()) {
    auto abs = absolute(ca, "CA file does not exist", "Unable to get absolute path for CA file");
    if (!abs) return base::Fail(abs.error());
    xdg::OverriddenCAPath(*abs);
    logging::Info("CA file overridden", {{"path", *abs}});
    // The file must hold at least one PEM CERTIFICATE block. Other blocks are skipped, and a file
    // with none fails.
    std::ifstream f(*abs, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    if (!f) {
      logging::Error("Unable to read CA file", {base::MakeError(fmt::format("unable to read {}", *abs))});
      return base::Fail(Exit(1));
    }
    bool any = false;
    std::string_view rest = text.view();
    // DecodePEM returns a block and the text after it, so the loop walks every block until none is
    // left.
    while (auto b = keygrove::DecodePEM(rest)) {
      any = any || b->first.type == "CERTIFICATE";
      rest = b->second;
    }
    if (!any) {
      // The file is named, not quoted: it may hold anything.
      logging::Error("Unable to append CA to cert pool", {{"path", *abs}});
      return base::Fail(Exit(1));
    }
  }
  SystrayInputs inputs;
  inputs.log_level = S().GetString("log-level");
  // Paths may name environment variables, e.g. "$HOME/cert.pem"; the passphrase is taken
  // unchanged.
  inputs.cert_path = ExpandEnv(S().GetString("client-cert"));
  inputs.key_path = ExpandEnv(S().GetString("client-key"));
  inputs.key_pass = S().GetString("client-key-pass");
  auto criteria = pellogin::GetClientCertsCriteria(S());
  if (!criteria) {
    logging::Error("Unable to retrieve client cert filter criteria", {criteria.error()});
    return base::Fail(Exit(1));
  }
  inputs.criteria = std::move(*criteria);
  UseKeychain();
  logging::Info("Initializing platform");
  if (!hooks.run_systray) return base::Fail("unable to start the tray session: it is not part of this program");
  return hooks.run_systray(ctx, inputs);
}

base::Status Program::State::Login(const base::Context& ctx) {
  Configure(".login");
  Tag(kLogin);
  const std::string cert = ExpandEnv(S().GetString("client-cert"));
  const std::string key = ExpandEnv(S().GetString("client-key"));
  const std::string pass = S().GetString("client-key-pass");
  auto criteria = pellogin::GetClientCertsCriteria(S());
  if (!criteria) return base::Fail(base::Errorf("unable to retrieve client cert filter criteria: {}", criteria.error()));
  std::string api = S().GetString("api");
  const std::string saas = S().GetString("saas-url");
  if (!saas.empty() && !S().IsSet("api")) {
    api = saas;
    if (auto p = api.find("console"); p != std::string::npos) api.replace(p, 7, "api");
    logging::Warn("--saas-url is deprecated. Please use --api. We tried to convert the address", {{"api", api}});
  }
  const std::string org = S().GetString("organization");
  const std::string region = S().GetString("region");
  const std::string cacert = S().GetString("cacert");
  xdg::SetAPISuffix(api);
  logging::Info("API configured",
                {{"api", api}, {"saas-url", saas}, {"organization", org}, {"region", region}, {"ca", cacert}});
  const std::string uid = CurrentUID();
  auto machine = machineinfo::MachineID();
  if (!machine) return base::Fail(base::Errorf("unable to retrieve machine ID: {}", machine.error()));
  UseKeychain();
  auto stored = ::corvane::login::TokenFromKeyring(kClientName, api, uid);
  // With check set, the stored token is printed decoded, or a not-authenticated note is shown, and
  // nothing else runs.
  if (S().GetBool("check")) {
    if (stored) return token::Fprint(Out(), stored->raw, {token::PrintOptionDecoded()});
    Out() << "You are not currently authenticated.\n";
    return base::Ok();
  }
  // An expired token is no login: the next run logs in again.
  if (stored && Unexpired(stored->token) && !S().GetBool("reinit")) {
    Out() << kGreen << "Already authenticated." << kReset << "\n" << kCyan << "Use --reinit to login again." << kReset
          << "\n";
    return base::Ok();
  }
  // Checked only after the stored-token answers, so those work without an API.
  if (api.empty()) return base::Fail("no api configured. please set --api");
  auto validity = base::ParseDuration(S().GetString("token-validity"));
  if (!validity) return base::Fail(base::Errorf("invalid value for --token-validity: {}", validity.error()));

  // The store may be null when no identity store exists, and FetchAuthMethod then skips the store
  // search.
  auto store = IdentityStore(pass);
  login::AuthMethod method = login::FetchAuthMethod(cert, key, *criteria, store.get());
  pellogin::LoginInputs inputs;
  inputs.source_name = S().GetString("mtls-source-name");
  inputs.source_namespace = S().GetString("mtls-source-namespace");
  inputs.user = uid;
  inputs.ca_text = cacert;
  inputs.cert_path = method.cert_path;
  inputs.key_path = method.key_path;
  inputs.key_pass = pass;
  // 0x0304 is the protocol version number of TLS 1.3.
  inputs.min_tls_version = 0x0304;
  inputs.keychain_cert = method.cert;
  // An expired stored token is replaced even without --reinit.
  const bool overwrite = S().GetBool("reinit") || stored.has_value();
  auto made = pellogin::CreateTokenIssuer(*machine, true, overwrite, true, api, org, inputs);
  if (!made) return base::Fail(base::Errorf("unable to create token manager: {}", made.error()));
  auto issuer = made->maker(S().GetBool("retry-auth"), made->web_only, region);
  auto done = pellogin::DoLogin(ctx, api, org, uid, issuer, *validity, &Out());
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

base::Status Program::State::Cleanup(const base::Context& ctx) {
  Configure(".cleanup");
  Tag(kCleanup);
  logging::Info("Cleaning up");
  const std::string api = S().GetString("api");
  xdg::SetAPISuffix(api);
  // Each step runs whatever the others gave: an uninstaller needs every leftover gone.
  base::Status st = hooks.remove_pac ? hooks.remove_pac(ctx, false, "")
                                     : base::Fail("system PAC removal is not part of this program");
  if (!st) logging::Error("Unable to remove proxy PAC", {st.error()});
  st = hooks.deactivate_extension ? hooks.deactivate_extension(ctx)
                                  : base::Fail("the network extension control is not part of this program");
  if (st) {
    logging::Info("Deactivated the network extension");
  } else {
    logging::Error("Unable to deactivate the network extension", {st.error()});
  }
  UseKeychain();
  // Removing the tokens needs the keychain chosen just above.
  if (st = ::corvane::login::RemoveAllFromKeyring(kClientName, api); st) {
    logging::Info("Removed tokens from keyring", {{"apiURL", api}});
  } else {
    logging::Error("Unable to remove tokens from keyring", {st.error()});
  }
  if (S().GetBool("remove-ca")) {
    // The CA name is derived from the API URL, so --api must match the one the CA was installed
    // for.
    const std::string cn = CACommonName(api);
    st = hooks.remove_ca ? hooks.remove_ca(ctx, cn) : certmgr::Manager().RemoveTrustedCertificateFile(ctx, cn);
    if (!st) logging::Error("Unable to remove trusted CA", {st.error()});
  }
  // Cleanup always succeeds; each failure above is only logged.
  return base::Ok();
}

base::Status Program::State::ApplyConfigCmd() {
  Configure(".applyconfig");
  Tag(kApplyConfig);
  // Only force-auth is applied, and it is false when the flag is absent. ApplyConfig then writes
  // nothing to a fresh file and adds nothing where the key is missing, but it turns an existing
  // true into false.
  Settings settings = {{"force-auth", S().GetBool("force-auth")}};
  logging::Info("Checking config settings", {{"flags", fmt::format("map[force-auth:{}]", S().GetBool("force-auth"))}});
  std::string path = hooks.system_config;
  // Without a hooked path, the first system config folder is used, with a fixed folder as fallback
  // when there is none.
  if (path.empty()) {
    auto dirs = xdg::ConfigSystemDir();
    path = (dirs.empty() ? std::string("/etc/xdg/corvane") : dirs.front()) + "/corvane.yaml";
  }
  auto wrote = ApplyConfig(path, settings);
  if (!wrote) return base::Fail(base::Errorf("unable to apply config to '{}': {}", path, wrote.error()));
  // ApplyConfig returns false when nothing changed, so only a real write is logged.
  if (*wrote) {
    logging::Info("Config updated",
                  {{"path", path}, {"flags", fmt::format("map[force-auth:{}]", S().GetBool("force-auth"))}});
  }
  return base::Ok();
}

}  // namespace corvane::clients::subcmd
