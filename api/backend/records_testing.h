// Helpers the record tests share: a record's JSON text and the members of a failed Validate.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary/codec.h"
#include "tessary/errors.h"

namespace corvane::backend::recordtest {

inline std::string Json(const tessary::Encodable& r) {
  auto out = tessary::Encode(tessary::kEncodingJSON, r);
  EXPECT_TRUE(out.has_value());
  return out ? tessary::ToString(*out) : "";
}

// The validation members of a failed Validate; a success is a test failure.
inline tessary::Errors ErrorsOf(const base::Status& s) {
  EXPECT_FALSE(s.has_value());
  if (s) return {};
  const auto* errs = base::As<tessary::Errors>(s.error());
  EXPECT_NE(errs, nullptr);
  return errs ? *errs : tessary::Errors{};
}

// The "attribute" entry of each member, "" for a member without data.
inline std::vector<std::string> Attributes(const tessary::Errors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Data ? e.Data->at("attribute") : "");
  return out;
}
inline std::vector<std::string> Attributes(const base::Status& s) { return Attributes(ErrorsOf(s)); }

}  // namespace corvane::backend::recordtest
