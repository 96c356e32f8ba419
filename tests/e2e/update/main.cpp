// A small program built with a release version that updates itself with the update engine:
//
//   corvane-update-e2e version                 prints the release tag it was built with
//   corvane-update-e2e update HUB KEY REPO      one update run of the application from the hub,
//                                               trusting the PEM key in the file KEY
//
// Its service manager is a stand-in that reports every unit running, so a run never starts or
// stops a real service. Exit status: 0 installed, 3 nothing newer, 1 failed (the error on
// standard error).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/update/updater.h"
#include "pkgs/version/version.h"

int main(int argc, char** argv) {
  using namespace corvane;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" && argc == 2) {
    std::cout << version::Values().tag << "\n";
    return 0;
  }
  if (cmd != "update" || argc != 5) {
    std::cerr << "usage: corvane-update-e2e version | update HUB KEY REPO\n";
    return 2;
  }
  std::ifstream key_file(argv[3]);
  std::stringstream key;
  key << key_file.rdbuf();
  auto svc = std::make_shared<services::Fake>();
  svc->SetAnswer("show", services::Output{"ActiveState=active\n", "", std::nullopt});
  update::Options opts;
  opts.release_hub = argv[2];
  opts.signing_key_pem = key.str();
  opts.services = svc;
  ipc::HelperConfiguration cfg;
  cfg.release_train = std::string(update::kTrainStable);
  cfg.repo = argv[4];
  update::Updater updater(cfg, nullptr, opts);
  const version::Build build = version::Values();
  updater.SetCurrentVersion(build.tag, build.numeric_version);
  auto r = updater.Update(base::Context::Background(), update::kUpdateKindApp, false);
  if (!r) {
    std::cerr << r.error().Message() << "\n";
    return 1;
  }
  return *r ? 0 : 3;
}
