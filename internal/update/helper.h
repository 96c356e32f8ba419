// The daemon's upgrade of the helper: once per daemon run the helper's first configuration
// document is checked against the daemon's own release tag, and a helper of another version is
// updated with the helper's manifest and its unit restarted.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/update/updater.h"

namespace corvane::update {

// A payload that is a helper's configuration document: not empty, decodes as a helper
// configuration and names the helper's version. Anything else on the helper channel's
// configuration types is a request or an upgrade question.
bool IsHelperConfigurationDocument(std::string_view payload);

// Compares the helper's version in its configuration document with daemon_tag (ignoring
// letter case) and, when they differ, runs one update of kind kUpdateKindHelper on the train,
// offset, train version and repository the helper reported (an unknown train is "Stable"),
// never attended. A successful install ends with the helper's unit started again.
//
// True when a new helper was installed; false when the versions match or there was nothing
// newer. Failures are logged here as well as returned, since the daemon only logs them.
base::Result<bool> UpgradeHelper(const base::Context& ctx, std::string_view document, std::string_view daemon_tag,
                                 Options opts = {});

}  // namespace corvane::update
