// The storage (BSON) form of records: the raw element a storage layer hands to SetBSON and the
// signal with which a record asks to be cleared.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "tessary/codec.h"

namespace corvane::tessary {

// One raw BSON element: its type byte and its value bytes (a whole document for type 0x03).
struct BSONRaw {
  static constexpr uint8_t kDocument = 0x03;
  static constexpr uint8_t kNull = 0x0A;
  uint8_t Kind = kDocument;
  Bytes Data;
};

// Returned by SetBSON for a null element: the storage layer clears the destination.
extern const base::Error kErrSetZero;

// 24 hexadecimal digits <-> the 12-byte object identifier.
base::Result<std::string> ObjectIdBytesFromHex(const std::string& hex);

}  // namespace corvane::tessary
