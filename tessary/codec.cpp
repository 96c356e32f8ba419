/*
 * Turns records and untyped values into JSON or MessagePack bytes and back, with the format picked
 * from a MIME type. Records go through an ordered tree: Encode asks the record to write itself,
 * replaces invalid UTF-8, then serializes, while Decode parses, requires an object or array at the
 * top and lets the record read the tree. Exceptions thrown by the JSON library while parsing or
 * serializing become errors prefixed with the direction and the format name.
 */
#include "tessary/codec.h"

#include <nlohmann/json.hpp>

#include "tessary/codec_support.h"

namespace corvane::tessary {
namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest is the reason.
std::string Reason(const std::exception& e) {
  std::string_view what = e.what();
  // Only a leading bracket marks the prefix: "[json.exception.parse_error.101] unexpected end"
  // becomes "unexpected end". A message without "] " is kept whole.
  if (!what.empty() && what.front() == '[') {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string_view Name(Format f) { return f == Format::kMsgpack ? kEncodingMsgpack : kEncodingJSON; }

base::Error DecodeError(Format f, const std::string& cause) {
  return base::MakeError("unable to decode " + std::string(Name(f)) + ": " + cause);
}

base::Error EncodeError(Format f, const std::string& cause) {
  return base::MakeError("unable to encode " + std::string(Name(f)) + ": " + cause);
}

template <class Json>
base::Result<Json> Parse(Format f, const uint8_t* data, size_t size) {
  try {
    // Any exception while reading becomes a decode error carrying the stripped reason.
    if (f == Format::kMsgpack) return Json::from_msgpack(data, data + size);
    return Json::parse(data, data + size);
  } catch (const std::exception& e) {
    return base::Fail(DecodeError(f, Reason(e)));
  }
}

base::Status DecodeInto(Format f, const uint8_t* data, size_t size, Encodable& dest) {
  auto tree = Parse<codec::Value>(f, data, size);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->is_object() && !tree->is_array()) {
    // A document of null or a bare value would leave the destination unset without an error.
    return base::Fail(DecodeError(f, codec::NotAnObject(*tree, "document").Message()));
  }
  // Errors from the record are rewrapped so that each message starts with the decode prefix and
  // the format name.
  auto s = dest.DecodeValue(*tree, f);
  if (!s) return base::Fail(DecodeError(f, s.error().Message()));
  return {};
}

template <class Json>
base::Result<Bytes> Serialize(Format f, const Json& tree) {
  try {
    if (f == Format::kMsgpack) return Json::to_msgpack(tree);
    // dump throws on invalid UTF-8 by default; the SanitizeUtf8 calls made before Serialize keep
    // that from happening.
    std::string text = tree.dump();
    return Bytes(text.begin(), text.end());
  } catch (const std::exception& e) {
    return base::Fail(EncodeError(f, Reason(e)));
  }
}

}  // namespace

Format FormatOf(std::string_view encoding) {
  // The comparison is exact, so a MIME type with parameters or in another case falls back to JSON.
  return encoding == kEncodingMsgpack ? Format::kMsgpack : Format::kJSON;
}

base::Result<Bytes> Encode(std::string_view encoding, const Encodable* value) {
  if (value == nullptr) return base::Fail("encode received a nil object");
  Format f = FormatOf(encoding);
  codec::Value tree;
  value->EncodeValue(tree, f);
  // Texts from the machine (process names, paths) need not be valid UTF-8; never fail on them.
  codec::SanitizeUtf8(tree);
  return Serialize(f, tree);
}

base::Status Decode(std::string_view encoding, const Bytes& data, Encodable& dest) {
  return DecodeInto(FormatOf(encoding), data.data(), data.size(), dest);
}

base::Status Decode(std::string_view encoding, std::string_view data, Encodable& dest) {
  return DecodeInto(FormatOf(encoding), reinterpret_cast<const uint8_t*>(data.data()), data.size(), dest);
}

base::Result<Bytes> EncodeAny(std::string_view encoding, const nlohmann::json& value) {
  Format f = FormatOf(encoding);
  codec::Value tree(value);  // keys stay sorted: the source map holds them so
  codec::SanitizeUtf8(tree);
  return Serialize(f, tree);
}

base::Status DecodeAny(std::string_view encoding, const Bytes& data, nlohmann::json& dest) {
  Format f = FormatOf(encoding);
  // Unlike Decode, any top-level value is accepted, including null or a bare number.
  auto tree = Parse<nlohmann::json>(f, data.data(), data.size());
  if (!tree) return std::unexpected(tree.error());
  dest = std::move(*tree);
  return {};
}

}  // namespace corvane::tessary
