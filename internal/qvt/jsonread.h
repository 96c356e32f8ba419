// Strict reading of JSON documents into plain fields: a member of the wrong type is an error
// (as a typed decoder would report it), absent and null members leave the field as it is, and
// unknown members are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::qvt::json {

// The service's documents nest a handful of levels. Copying or writing out a parsed document
// recurses once per level, so deeper ones are refused before they are parsed.
inline constexpr std::size_t kMaxNesting = 512;

// Parses a document from the service: "invalid JSON", or an error for nesting beyond
// kMaxNesting.
base::Result<nlohmann::json> Parse(std::string_view text);

class Reader {
 public:
  explicit Reader(const nlohmann::json& obj) : obj_(obj), err_(&own_err_) {}
  // A reader of a nested object that reports into its parent's error.
  Reader(const nlohmann::json& obj, Reader& parent) : obj_(obj), err_(parent.err_) {}

  void String(const char* key, std::string& out);
  void Bool(const char* key, bool& out);
  // Whole numbers only, within the signed 64-bit range.
  void Int(const char* key, int64_t& out);
  void Double(const char* key, double& out);
  void StringList(const char* key, std::vector<std::string>& out);
  void StringMap(const char* key, std::map<std::string, std::string>& out);
  // The member when it is an object; nullptr when absent or null.
  const nlohmann::json* Object(const char* key);
  // The member when it is an array; nullptr when absent or null.
  const nlohmann::json* Array(const char* key);
  // The member as it stands (any type); nullptr when absent.
  const nlohmann::json* Raw(const char* key) const;

  const std::optional<std::string>& Error() const { return *err_; }
  void SetError(std::string e) {
    if (!*err_) *err_ = std::move(e);
  }

 private:
  const nlohmann::json* Member(const char* key) const;
  void WrongType(const char* key, const char* want);

  const nlohmann::json& obj_;
  std::optional<std::string> own_err_;
  std::optional<std::string>* err_;
};

}  // namespace corvane::qvt::json
