// Semantic versions with the precedence rules of Semantic Versioning 2.0.0:
// release tags and the versions of installed programs are compared with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::semver {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // Dot-separated identifiers after "-" and after "+", in order.
  std::vector<std::string> prerelease;
  std::vector<std::string> metadata;

  // "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5": no leading "v".
  std::string String() const;
};

// Parses "[v]MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" strictly: three numbers
// without leading zeros that fit 64 bits, identifiers of [0-9A-Za-z-], numeric
// pre-release identifiers without leading zeros. Errors name the text and what
// is wrong with it.
base::Result<Version> Parse(std::string_view text);

// Precedence: negative, zero or positive. Build metadata does not count; a
// pre-release is below its release; numeric identifiers compare as numbers of
// any length and below alphanumeric ones.
int Compare(const Version& a, const Version& b);

inline bool Equal(const Version& a, const Version& b) { return Compare(a, b) == 0; }
inline bool Less(const Version& a, const Version& b) { return Compare(a, b) < 0; }

}  // namespace corvane::semver
