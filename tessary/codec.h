// JSON and MessagePack encoding of records, chosen by MIME type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace corvane::tessary {

// A MIME type naming an encoding. Only "application/msgpack" (exactly) selects MessagePack;
// every other text means JSON.
using EncodingType = std::string;
inline constexpr const char* kEncodingJSON = "application/json";
inline constexpr const char* kEncodingMsgpack = "application/msgpack";

enum class Format { kJSON, kMsgpack };

Format FormatOf(std::string_view encoding);

namespace codec {
// Records are built as ordered trees so keys keep their declaration order.
using Value = nlohmann::ordered_json;
}  // namespace codec

// What Encode and Decode work on: records, error documents and anything else that writes
// itself as a tree. Keys and time forms depend on the format.
class Encodable {
 public:
  virtual ~Encodable() = default;
  virtual void EncodeValue(codec::Value& out, Format f) const = 0;
  // The input is never null here: absent values are handled by whoever holds the field.
  virtual base::Status DecodeValue(const codec::Value& in, Format f) = 0;

 protected:
  Encodable() = default;
  Encodable(const Encodable&) = default;
  Encodable& operator=(const Encodable&) = default;
};

using Bytes = std::vector<uint8_t>;

// Fails with "encode received a nil object" for a null pointer.
base::Result<Bytes> Encode(std::string_view encoding, const Encodable* value);
inline base::Result<Bytes> Encode(std::string_view encoding, const Encodable& value) {
  return Encode(encoding, &value);
}
// A document that is null or not an object/map fails: a record never silently stays unset.
base::Status Decode(std::string_view encoding, const Bytes& data, Encodable& dest);
base::Status Decode(std::string_view encoding, std::string_view data, Encodable& dest);

// Values of no fixed type: maps are written with sorted keys; decoded maps become text-keyed maps.
base::Result<Bytes> EncodeAny(std::string_view encoding, const nlohmann::json& value);
base::Status DecodeAny(std::string_view encoding, const Bytes& data, nlohmann::json& dest);

inline std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace corvane::tessary
