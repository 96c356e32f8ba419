/*
 * Decides whether a payload is a helper's configuration document. When the helper's reported
 * version differs from the daemon's tag, it builds an Updater from the helper's train, offset,
 * train version and repository, and runs one helper update through it. Both functions decode the
 * payload themselves, so a document that IsHelperConfigurationDocument accepts is decoded again in
 * UpgradeHelper.
 */
#include "internal/update/helper.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "internal/ipc/messages.h"
#include "internal/logging/log.h"

namespace corvane::update {
namespace {

// std::ranges::equal returns false as soon as the lengths differ. Each byte is passed to tolower
// as an unsigned char, so bytes above 127 never reach it as negative values. Example: "V2.4.1" and
// "v2.4.1" compare equal.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool IsHelperConfigurationDocument(std::string_view payload) {
  if (payload.empty()) return false;
  ipc::HelperConfiguration cfg;
  return ipc::DecodeJSON(payload, cfg) && !cfg.current_version.empty();
}

base::Result<bool> UpgradeHelper(const base::Context& ctx, std::string_view document, std::string_view daemon_tag,
                                 Options opts) {
  ipc::HelperConfiguration helper;
  if (auto d = ipc::DecodeJSON(document, helper); !d) {
    logging::Error("Unable to decode helper config", {d.error()});
    return base::Fail(d.error());
  }
  // A match returns false before a logger is set or an Updater is built, so no release is looked
  // up.
  if (EqualFold(helper.current_version, daemon_tag)) {
    logging::Debug("Helper version matches. No need to update",
                   {{"herlper-version", helper.current_version}, {"daemon-version", daemon_tag}});
    return false;
  }
  selfupdate::SetLogger(std::make_shared<UpdateLogger>());
  // Only the train fields and the repository go into the new configuration. The current version
  // reaches the updater separately, through SetCurrentVersion.
  ipc::HelperConfiguration cfg;
  cfg.release_train = StringToReleaseTrainType(helper.release_train);
  cfg.release_train_offset = helper.release_train_offset;
  cfg.release_train_version = helper.release_train_version;
  cfg.repo = helper.repo;
  // No user is asked and no user agent is touched: the helper is a system service.
  Updater updater(std::move(cfg), nullptr, std::move(opts));
  updater.SetCurrentVersion(helper.current_version, helper.current_version_numeric);
  auto r = updater.Update(ctx, kUpdateKindHelper, false);
  if (!r) logging::Error("Unable to update helper", {r.error()});
  return r;
}

}  // namespace corvane::update
