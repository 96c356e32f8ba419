/*
 * Implements strict typed reads from nlohmann JSON objects, plus a guarded parse for service
 * documents. Parse measures nesting depth before handing the text to nlohmann. Each Reader read
 * looks the member up through Member and leaves the output untouched when the member is absent or
 * null. It writes the output when the type fits, and otherwise records an error in the slot shared
 * with its parent readers, where only the first error is kept.
 */
#include "internal/qvt/jsonread.h"

#include <fmt/format.h>

#include "base/jsondepth.h"

namespace corvane::qvt::json {

base::Result<nlohmann::json> Parse(std::string_view text) {
  // Depth is checked on the raw text first, so an over-deep document never reaches the recursive
  // parser.
  if (base::JsonNestingDepth(text) > kMaxNesting) {
    return base::Fail(fmt::format("JSON nests deeper than {} levels", kMaxNesting));
  }
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("invalid JSON");
  return doc;
}

const nlohmann::json* Reader::Member(const char* key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json* Reader::Raw(const char* key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

void Reader::WrongType(const char* key, const char* want) {
  // This is called only after Member found the key, so Raw cannot return nullptr here.
  SetError(fmt::format("cannot unmarshal {} into field {} of type {}", Raw(key)->type_name(), key, want));
}

void Reader::String(const char* key, std::string& out) {
  const auto* v = Member(key);
  if (!v) return;
  if (!v->is_string()) return WrongType(key, "string");
  out = v->get<std::string>();
}

void Reader::Bool(const char* key, bool& out) {
  const auto* v = Member(key);
  if (!v) return;
  if (!v->is_boolean()) return WrongType(key, "bool");
  out = v->get<bool>();
}

void Reader::Int(const char* key, int64_t& out) {
  const auto* v = Member(key);
  if (!v) return;
  // Negative and small whole numbers pass. An unsigned value above INT64_MAX, such as
  // 9223372036854775808, and any fraction, such as 1.5, are type errors.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return;
  }
  WrongType(key, "int64");
}

void Reader::Double(const char* key, double& out) {
  const auto* v = Member(key);
  if (!v) return;
  if (!v->is_number()) return WrongType(key, "float64");
  out = v->get<double>();
}

void Reader::StringList(const char* key, std::vector<std::string>& out) {
  const auto* v = Member(key);
  if (!v) return;
  if (!v->is_array()) return WrongType(key, "[]string");
  // The list is built aside and moved in at the end, so a bad element leaves out as it was.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return WrongType(key, "[]string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

void Reader::StringMap(const char* key, std::map<std::string, std::string>& out) {
  const auto* v = Member(key);
  if (!v) return;
  if (!v->is_object()) return WrongType(key, "map[string]string");
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) return WrongType(key, "map[string]string");
    m[k] = e.get<std::string>();
  }
  out = std::move(m);
}

const nlohmann::json* Reader::Object(const char* key) {
  const auto* v = Member(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    WrongType(key, "object");
    return nullptr;
  }
  return v;
}

const nlohmann::json* Reader::Array(const char* key) {
  const auto* v = Member(key);
  if (!v) return nullptr;
  if (!v->is_array()) {
    WrongType(key, "array");
    return nullptr;
  }
  return v;
}

}  // namespace corvane::qvt::json
