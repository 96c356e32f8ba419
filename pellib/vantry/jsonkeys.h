// Looking up JSON members the way the gateway's documents are read: the exact key first, then
// any key equal without regard to case.
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::pellib::vantry::jsonkeys {

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

inline const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// A text member; null reads as empty, any other kind is a decoding error.
inline std::string String(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return "";
  if (!v.is_string()) throw std::runtime_error("json: cannot unmarshal " + std::string(key) + ": not a string");
  return v.get<std::string>();
}

inline std::vector<std::string> Strings(const nlohmann::json& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw std::runtime_error("json: cannot unmarshal " + std::string(key) + ": not an array");
  for (const auto& e : v) out.push_back(String(e, key));
  return out;
}

}  // namespace corvane::pellib::vantry::jsonkeys
