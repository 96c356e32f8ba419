// HTTP/1.1 message heads: the request or status line and the header fields, parsed from a
// buffer or read from a connection, and written back.
//
// Parsing is strict where leniency lets two parties read one message differently: no space
// before a header's colon, no folded lines, no control characters, bounded sizes. Lines may
// end in CRLF or a bare LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::base {

class Conn;

struct HeaderField {
  std::string name;  // as received
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

// Header fields in their order, names with their original case; lookups ignore case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one, where the first of them stood (else at the end).
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of the name.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<HeaderField>& Fields() const { return fields_; }
  std::size_t Size() const { return fields_.size(); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<HeaderField> fields_;
};

struct RequestHead {
  std::string method;
  std::string target;  // as sent: "/path?q", "host:443" for CONNECT, or an absolute URL
  int major = 1;
  int minor = 1;
  Headers headers;
  bool operator==(const RequestHead&) const = default;
};

struct ResponseHead {
  int major = 1;
  int minor = 1;
  int status = 200;
  std::string reason;  // may be empty
  Headers headers;
  bool operator==(const ResponseHead&) const = default;
};

struct HeadLimits {
  std::size_t max_line = 8 * 1024;    // request/status line or one header line
  std::size_t max_head = 64 * 1024;   // the whole head, with the empty line
  std::size_t max_fields = 100;
};

const Error& ErrHeadTooLarge();    // "http: head too large"
const Error& ErrMalformedHead();   // "http: malformed head"
const Error& ErrIncompleteHead();  // "http: incomplete head" (the buffer ends inside it)

// Parses the head at the start of data. On success, `used` is the head's length including
// its empty line; what follows is the body or the next message.
Result<RequestHead> ParseRequestHead(std::string_view data, std::size_t& used, const HeadLimits& limits = {});
Result<ResponseHead> ParseResponseHead(std::string_view data, std::size_t& used, const HeadLimits& limits = {});

// Reads one head from conn. `buffered` holds bytes already taken from conn (it may be empty);
// on return it holds the bytes read past the head, which belong to what follows. A stream
// that ends before the first byte gives ErrEof.
Result<RequestHead> ReadRequestHead(Conn& conn, std::string& buffered, const HeadLimits& limits = {});
Result<ResponseHead> ReadResponseHead(Conn& conn, std::string& buffered, const HeadLimits& limits = {});

// The head as it goes on the wire. Names and values that could end a line or smuggle a
// field (CR, LF, NUL, a name that is not a token) are refused.
Result<std::string> FormatRequestHead(const RequestHead& head);
Result<std::string> FormatResponseHead(const ResponseHead& head);
Status WriteRequestHead(Conn& conn, const RequestHead& head);
Status WriteResponseHead(Conn& conn, const ResponseHead& head);

// How the body of a response is delimited (RFC 9112, section 6.3).
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  uint64_t length = 0;  // kLength
};

const Error& ErrBadFraming();  // "http: invalid body framing"

// The Content-Length of a message: nullopt without one. Several fields or list members are
// accepted only when they all carry the same number; anything but digits ("+5", "-1", "5, 6",
// a value beyond 64 bits) is ErrBadFraming.
Result<std::optional<uint64_t>> ContentLength(const Headers& headers);

// The framing of a response to a request with `request_method`: none for 1xx, 204 and 304
// answers, for answers to HEAD and for a 2xx answer to CONNECT; chunked when "chunked" (in
// any case) is the last transfer coding; until the connection closes for other transfer
// codings or without any length; else the Content-Length.
Result<BodyFraming> ResponseBodyFraming(const ResponseHead& head, std::string_view request_method = {});

// Reads the body of a response whose head was read from conn. `buffered` holds the bytes
// already read past the head and, on return, those read past the body. At most `limit` bytes
// are kept; the rest of a framed body is read and dropped, a body delimited by the close of
// the connection is read no further.
Result<std::string> ReadResponseBody(Conn& conn, std::string& buffered, const ResponseHead& head, std::size_t limit,
                                     std::string_view request_method = {});

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace corvane::base
