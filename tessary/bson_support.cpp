/*
 * Converts between storage records and libbson documents: object identifier text to and from its
 * binary form, scalar and time appends, typed reads, and nested documents passed as raw bytes. The
 * header's Put and Get templates call these helpers for each field, on a document or iterator the
 * caller has already positioned. Reads treat a null element as absent and leave the output as it
 * was, and a wrong element type fails with an error naming the field.
 */
#include "tessary/bson_support.h"

#include <chrono>
#include <cstring>

namespace corvane::tessary {

const base::Error kErrSetZero = base::Error::New("set to zero");

base::Result<std::string> ObjectIdBytesFromHex(const std::string& hex) {
  // The size check comes first, so a string of exactly 24 valid hex digits is the only accepted
  // shape; the failing text is quoted in the message.
  if (hex.size() != 24 || !bson_oid_is_valid(hex.c_str(), hex.size())) {
    return base::Fail("invalid object identifier '" + hex + "': 24 hexadecimal digits are required");
  }
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, hex.c_str());
  // Each pair of hex digits becomes one byte, so 24 digits give the 12 raw bytes.
  return std::string(reinterpret_cast<const char*>(oid.bytes), 12);
}

namespace bsonx {

base::Status AppendObjectId(bson_t* doc, const char* key, const std::string& hex) {
  auto bytes = ObjectIdBytesFromHex(hex);
  // Parsing goes through ObjectIdBytesFromHex, so appending and converting share one validity
  // check and one error text.
  if (!bytes) return std::unexpected(bytes.error());
  bson_oid_t oid;
  std::memcpy(oid.bytes, bytes->data(), 12);
  bson_append_oid(doc, key, -1, &oid);
  return {};
}

std::string ReadObjectId(const bson_iter_t* it) {
  // An element of any other type yields an empty string, not an error.
  if (!BSON_ITER_HOLDS_OID(it)) return "";
  // Room for 24 hex digits plus the terminating NUL that bson_oid_to_string writes.
  char hex[25];
  bson_oid_to_string(bson_iter_oid(it), hex);
  return std::string(hex, 24);
}

void Append(bson_t* doc, const char* key, const std::string& v) {
  bson_append_utf8(doc, key, -1, v.data(), static_cast<int>(v.size()));
}
void Append(bson_t* doc, const char* key, int64_t v) { bson_append_int64(doc, key, -1, v); }
void Append(bson_t* doc, const char* key, bool v) { bson_append_bool(doc, key, -1, v); }
void Append(bson_t* doc, const char* key, base::Time v) {
  // Milliseconds since the epoch; times past what 64 bits of milliseconds hold stop at its ends.
  int64_t ms;
  // Example: Unix 1 with Nanosecond 500000000 gives 1000 + 500 = 1500 ms; nanoseconds below a
  // millisecond are truncated.
  if (__builtin_mul_overflow(v.Unix(), int64_t{1000}, &ms) || __builtin_add_overflow(ms, v.Nanosecond() / 1000000, &ms)) {
    ms = v.Unix() < 0 ? INT64_MIN : INT64_MAX;
  }
  bson_append_date_time(doc, key, -1, ms);
}

base::Status AppendBytes(bson_t* doc, const char* key, const Bytes& document) {
  bson_t child;
  // bson_init_static wraps the bytes without copying and fails when their length header does not
  // match the size; bson_append_document copies them into doc, so child need not outlive this
  // call.
  if (!bson_init_static(&child, document.data(), document.size())) return base::Fail("invalid nested document");
  bson_append_document(doc, key, -1, &child);
  return {};
}

namespace {
base::Error WrongType(const bson_iter_t* it, const char* want) {
  return base::MakeError(std::string("storage field ") + bson_iter_key(it) + " is not " + want);
}
}  // namespace

base::Status Read(const bson_iter_t* it, std::string& out) {
  // On null, out keeps whatever value it held before the read; each Read below does the same.
  if (BSON_ITER_HOLDS_NULL(it)) return {};
  if (!BSON_ITER_HOLDS_UTF8(it)) return base::Fail(WrongType(it, "a string"));
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  out.assign(s, len);
  return {};
}

base::Status Read(const bson_iter_t* it, int64_t& out) {
  if (BSON_ITER_HOLDS_NULL(it)) return {};
  // Doubles are accepted too, and bson_iter_as_int64 converts them, so a stored 3.0 reads as 3.
  if (!BSON_ITER_HOLDS_INT(it) && !BSON_ITER_HOLDS_DOUBLE(it)) return base::Fail(WrongType(it, "an integer"));
  out = bson_iter_as_int64(it);
  return {};
}

base::Status Read(const bson_iter_t* it, bool& out) {
  if (BSON_ITER_HOLDS_NULL(it)) return {};
  if (!BSON_ITER_HOLDS_BOOL(it)) return base::Fail(WrongType(it, "a boolean"));
  out = bson_iter_bool(it);
  return {};
}

base::Status Read(const bson_iter_t* it, base::Time& out) {
  if (BSON_ITER_HOLDS_NULL(it)) return {};
  if (!BSON_ITER_HOLDS_DATE_TIME(it)) return base::Fail(WrongType(it, "a date"));
  int64_t ms = bson_iter_date_time(it);
  // Floor division for times before the epoch: C++ truncates toward zero, so a negative remainder
  // borrows one second. Example: -1500 ms gives rem -500, seconds -1 - 1 = -2 and 500000000 ns,
  // which is -1.5 s.
  int64_t rem = ms % 1000;
  out = base::Time::FromUnix(ms / 1000 - (rem < 0), (rem < 0 ? rem + 1000 : rem) * 1000000);
  return {};
}

base::Result<Bytes> ReadDocument(const bson_iter_t* it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  // Arrays return their bytes the same way as documents, since BSON stores an array as a document
  // keyed by indices.
  if (BSON_ITER_HOLDS_DOCUMENT(it)) {
    bson_iter_document(it, &len, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(it)) {
    bson_iter_array(it, &len, &data);
  } else {
    return base::Fail(WrongType(it, "a document"));
  }
  return Bytes(data, data + len);
}

// bson_init_static borrows raw.Data, so raw must outlive both doc and it; a non-document kind, a
// bad length header and a failed iterator start all give the same error.
base::Status Init(bson_iter_t* it, bson_t* doc, const BSONRaw& raw) {
  if (raw.Kind != BSONRaw::kDocument || !bson_init_static(doc, raw.Data.data(), raw.Data.size()) ||
      !bson_iter_init(it, doc)) {
    return base::Fail("storage element is not a document");
  }
  return {};
}

}  // namespace bsonx
}  // namespace corvane::tessary
