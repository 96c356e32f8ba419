/*
 * Parses HTTP/1.x request and response heads from a byte buffer or a connection, writes them back
 * as wire text, and reads response bodies by the framing their heads call for. Parsing runs Frame,
 * which finds the empty line and enforces size limits, then SplitLines, then the start-line
 * parser, then ParseFields into a Headers list. ReadHead loops over Conn::Read and parses again
 * until the parser stops reporting ErrIncompleteHead, resuming the end search through a shared
 * `scanned` offset. Body reading goes through BodySource, which draws first on the caller's
 * `buffered` bytes and leaves what it did not consume in that string when destroyed. Errors wrap
 * four sentinel errors so callers can match them with Is.
 */
#include "base/httphead.h"

#include <algorithm>

#include "base/net.h"

namespace corvane::base {

// Each sentinel is a function-local static, built once on first use, so every failure refers to
// the same object and wrapped errors can be matched against it with Is.
const Error& ErrHeadTooLarge() {
  static const Error e = Error::New("http: head too large");
  return e;
}
const Error& ErrMalformedHead() {
  static const Error e = Error::New("http: malformed head");
  return e;
}
const Error& ErrIncompleteHead() {
  static const Error e = Error::New("http: incomplete head");
  return e;
}
const Error& ErrBadFraming() {
  static const Error e = Error::New("http: invalid body framing");
  return e;
}

namespace {

// ASCII-only case folding; bytes outside A to Z, including those above 0x7f, pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// RFC 9110 tchar.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or an empty header name (":x") is refused.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// Field values: visible characters, spaces, tabs and obs-text; no other control characters.
bool IsValueChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Tab and every byte from 0x20 up except DEL pass, which keeps CR, LF and NUL out of values; the
  // cast to unsigned char makes bytes 0x80 and above count as obs-text instead of negative.
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

bool IsTargetChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Targets allow no space, tab or control byte, so a space inside the target cannot shift the
  // three parts of the request line.
  return u > 0x20 && u != 0x7f;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Wraps the sentinel with a reason, so callers still match ErrMalformedHead with Is.
Error Malformed(std::string_view why) { return Errorf("{}: {}", ErrMalformedHead(), why); }

// "HTTP/1.1" -> 1, 1.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  // Only one digit on each side: "HTTP/11" has seven bytes and "HTTP/1.10" nine, and both fail the
  // length check.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// The end of the head in data: the offset just past the empty line, or npos.
std::size_t FindHeadEnd(std::string_view data, std::size_t from) {
  // Only a LF starts a candidate, so a CR that is not followed by LF after a LF ("\n\rX") is no
  // end; example: in "A\r\n\r\n" the LF at 2 is followed by CR and LF, giving 5.
  for (std::size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    // An empty line: "\n\n" or "\n\r\n".
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Splits the head into lines (without their ends), checking sizes. The first element is the
// start line. Needs the complete head.
Result<std::vector<std::string_view>> SplitLines(std::string_view head, const HeadLimits& limits) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto nl = head.find('\n');
    if (nl == std::string_view::npos) return Fail(ErrIncompleteHead());
    std::string_view line = head.substr(0, nl);
    // The CR is stripped before the length check, so max_line counts the line without its end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head.remove_prefix(nl + 1);
    if (line.size() > limits.max_line) {
      return Fail(Errorf("{}: line longer than {} bytes", ErrHeadTooLarge(), limits.max_line));
    }
    // The first empty line ends the head, which is the same line FindHeadEnd stopped at; nothing
    // after it is looked at, and every stored line is non-empty.
    if (line.empty()) return lines;
    // After the CR before the LF is stripped, any CR left inside a line is a bare CR and is
    // refused instead of kept in a field value.
    if (line.find('\r') != std::string_view::npos) return Fail(Malformed("bare CR in line"));
    lines.push_back(line);
    // The start line takes one slot, so with max_fields 100 the 102nd line fails.
    if (lines.size() > limits.max_fields + 1) {
      return Fail(Errorf("{}: more than {} header fields", ErrHeadTooLarge(), limits.max_fields));
    }
  }
  return Fail(ErrIncompleteHead());
}

Status ParseFields(const std::vector<std::string_view>& lines, Headers& out) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // front() has a byte to read because SplitLines stops at the first empty line. A leading space
    // or tab marks an obsolete continuation line, which is refused instead of joined.
    if (line.front() == ' ' || line.front() == '\t') return Fail(Malformed("folded header line"));
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Malformed("header line without colon"));
    std::string_view name = line.substr(0, colon);
    // Everything before the first colon must be a token, so "Host : x" fails on its space; the
    // value is the rest of the line, which may hold more colons, trimmed of spaces and tabs at
    // both ends.
    if (!IsToken(name)) return Fail(Malformed(fmt::format("invalid header name {:?}", name)));
    std::string_view value = TrimOws(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), IsValueChar)) {
      return Fail(Malformed(fmt::format("invalid value of header {}", name)));
    }
    // Repeated names are appended in order, not merged; Values returns them all.
    out.Add(std::string(name), std::string(value));
  }
  return Ok();
}

// Finds the head in data and splits it; `used` gets its length. `scanned` (may be null) is
// how much of data an earlier call found no end in: the search goes on from there, so a head
// that arrives a byte at a time is not searched from its start again for every byte.
Result<std::vector<std::string_view>> Frame(std::string_view data, std::size_t skip, std::size_t& used,
                                            const HeadLimits& limits, std::size_t* scanned) {
  std::string_view rest = data.substr(skip);
  // An end ("\n\n" or "\n\r\n") may begin in the last two bytes seen before.
  const std::size_t from = scanned && *scanned >= skip + 2 ? *scanned - skip - 2 : 0;
  std::size_t end = FindHeadEnd(rest, from);
  if (end == std::string_view::npos) {
    // Records how far this search went, so the next call with more bytes resumes near here.
    if (scanned) *scanned = data.size();
    // Once the bytes past skip exceed max_head without an end, no further input can produce a head
    // within the limit.
    if (rest.size() > limits.max_head) {
      return Fail(Errorf("{}: no end within {} bytes", ErrHeadTooLarge(), limits.max_head));
    }
    // Report an overlong line early, before the whole head has arrived.
    auto nl = rest.find('\n');
    std::size_t first = nl == std::string_view::npos ? rest.size() : nl;
    // first counts a CR that SplitLines strips, hence the +1; only the first line can be measured
    // before the head is complete.
    if (first > limits.max_line + 1) {
      return Fail(Errorf("{}: line longer than {} bytes", ErrHeadTooLarge(), limits.max_line));
    }
    return Fail(ErrIncompleteHead());
  }
  // end includes the empty line, so max_head bounds the whole head.
  if (end > limits.max_head) return Fail(Errorf("{}: longer than {} bytes", ErrHeadTooLarge(), limits.max_head));
  auto lines = SplitLines(rest.substr(0, end), limits);
  if (!lines) return Fail(lines.error());
  // SplitLines gives no lines when the first line is already empty, as for a response buffer of
  // "\r\n\r\n".
  if (lines->empty()) return Fail(Malformed("empty head"));
  // used includes the skipped leading empty lines, so the caller drops them along with the head.
  used = skip + end;
  return lines;
}

// Clients may send empty lines between messages; a few are skipped before a request.
std::size_t LeadingEmptyLines(std::string_view data) {
  // At most four empty lines are skipped; example: "\r\n\nGET" gives 3. The count becomes Frame's
  // skip.
  std::size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (data.substr(i, 2) == "\r\n") {
      i += 2;
    } else if (data.substr(i, 1) == "\n") {
      i += 1;
    } else {
      break;
    }
  }
  return i;
}

Result<RequestHead> ParseRequest(std::string_view data, std::size_t& used, const HeadLimits& limits,
                                 std::size_t* scanned = nullptr) {
  auto lines = Frame(data, LeadingEmptyLines(data), used, limits, scanned);
  if (!lines) return Fail(lines.error());
  std::string_view line = (*lines)[0];
  // The request line must have exactly two spaces: "GET  / HTTP/1.1" has a third at offset 6 and
  // fails here, as does a line with a trailing " extra".
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(Malformed(fmt::format("invalid request line {:?}", line.substr(0, 100))));
  }
  RequestHead h;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsToken(method)) return Fail(Malformed("invalid method"));
  if (target.empty() || !std::all_of(target.begin(), target.end(), IsTargetChar)) {
    return Fail(Malformed("invalid request target"));
  }
  if (!ParseVersion(line.substr(sp2 + 1), h.major, h.minor)) return Fail(Malformed("invalid HTTP version"));
  h.method = std::string(method);
  h.target = std::string(target);
  if (auto s = ParseFields(*lines, h.headers); !s) return Fail(s.error());
  return h;
}

Result<ResponseHead> ParseResponse(std::string_view data, std::size_t& used, const HeadLimits& limits,
                                   std::size_t* scanned = nullptr) {
  auto lines = Frame(data, 0, used, limits, scanned);
  if (!lines) return Fail(lines.error());
  std::string_view line = (*lines)[0];
  ResponseHead h;
  // "HTTP/1.1 200 OK", the reason may be empty and the space before it missing.
  if (line.size() < 12 || line[8] != ' ' || !ParseVersion(line.substr(0, 8), h.major, h.minor)) {
    return Fail(Malformed(fmt::format("invalid status line {:?}", line.substr(0, 100))));
  }
  std::string_view code = line.substr(9, 3);
  // Three digits with a non-zero first keep the status within 100 to 999; "099" fails.
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) || code[0] == '0') {
    return Fail(Malformed("invalid status code"));
  }
  // A fourth byte that is not a space means a longer code, as in "2000"; a lone trailing space
  // ("500 ") leaves the reason empty.
  if (line.size() > 12 && line[12] != ' ') return Fail(Malformed("invalid status code"));
  std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
  if (!std::all_of(reason.begin(), reason.end(), IsValueChar)) return Fail(Malformed("invalid reason phrase"));
  h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  h.reason = std::string(reason);
  if (auto s = ParseFields(*lines, h.headers); !s) return Fail(s.error());
  return h;
}

template <class Head, class Parse>
Result<Head> ReadHead(Conn& conn, std::string& buffered, const HeadLimits& limits, Parse parse) {
  // used and scanned persist across iterations: scanned carries the end search forward between
  // reads, and used is read only after a successful parse.
  std::size_t used = 0;
  std::size_t scanned = 0;
  for (;;) {
    if (!buffered.empty()) {
      // The whole buffer is parsed again on each pass, but Frame resumes its end search from
      // scanned.
      auto h = parse(buffered, used, limits, &scanned);
      if (h) {
        // Only the head's bytes are removed; anything read past it stays for the body or the next
        // message.
        buffered.erase(0, used);
        return h;
      }
      // Any error other than an incomplete head ends the read, such as a malformed or oversized
      // head.
      if (!Is(h.error(), ErrIncompleteHead())) return Fail(h.error());
    }
    // Never read more than the rest of the allowed head, plus a little to see the limit hit.
    std::size_t room = limits.max_head + 1 > buffered.size() ? limits.max_head + 1 - buffered.size() : 1;
    std::size_t old = buffered.size();
    // The buffer grows before the read so the connection writes straight into it, at most 4096
    // bytes per read.
    buffered.resize(old + std::min<std::size_t>(room, 4096));
    auto n = conn.Read(std::span(buffered.data() + old, buffered.size() - old));
    // Shrinks back to the bytes that arrived; on a read error the growth is undone before
    // returning.
    buffered.resize(old + (n ? *n : 0));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      // EOF with nothing buffered is a clean end between messages, reported as ErrEof; with bytes
      // pending, the head was cut off.
      if (buffered.empty()) return Fail(ErrEof());
      return Fail(Errorf("{}: {}", ErrIncompleteHead(), ErrUnexpectedEof()));
    }
  }
}

Status CheckField(const HeaderField& f) {
  if (!IsToken(f.name)) return Fail(Errorf("http: invalid header name {:?}", f.name));
  if (!std::all_of(f.value.begin(), f.value.end(), IsValueChar)) {
    return Fail(Errorf("http: invalid value of header {}", f.name));
  }
  return Ok();
}

// Takes the start line by value and appends each checked field and then the closing empty line;
// the first bad field aborts and no partial text is returned.
Result<std::string> AppendFields(std::string out, const Headers& headers) {
  for (const auto& f : headers.Fields()) {
    if (auto s = CheckField(f); !s) return Fail(s.error());
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Single digits only, matching what ParseVersion accepts, so a formatted head parses back.
bool ValidVersion(int major, int minor) { return major >= 0 && major <= 9 && minor >= 0 && minor <= 9; }

}  // namespace

// ---- Headers ----

void Headers::Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

// Example: with fields Accept:a, X-Two:1 and accept:b, Set("ACCEPT", "c") leaves Accept:c and
// X-Two:1; the first match keeps the case of its own name and only later matches are erased.
void Headers::Set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const auto& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

// Returns a view into the stored value, which stays valid only until fields_ is next changed.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

// ---- parse, read, write ----

Result<RequestHead> ParseRequestHead(std::string_view data, std::size_t& used, const HeadLimits& limits) {
  // scanned is null because a one-shot parse has no earlier search to resume.
  return ParseRequest(data, used, limits, nullptr);
}

Result<ResponseHead> ParseResponseHead(std::string_view data, std::size_t& used, const HeadLimits& limits) {
  return ParseResponse(data, used, limits, nullptr);
}

Result<RequestHead> ReadRequestHead(Conn& conn, std::string& buffered, const HeadLimits& limits) {
  // ParseRequest skips leading empty lines before the head; ParseResponse does not.
  return ReadHead<RequestHead>(conn, buffered, limits, ParseRequest);
}

Result<ResponseHead> ReadResponseHead(Conn& conn, std::string& buffered, const HeadLimits& limits) {
  return ReadHead<ResponseHead>(conn, buffered, limits, ParseResponse);
}

Result<std::string> FormatRequestHead(const RequestHead& h) {
  if (!IsToken(h.method)) return Fail(Errorf("http: invalid method {:?}", h.method));
  if (h.target.empty() || !std::all_of(h.target.begin(), h.target.end(), IsTargetChar)) {
    return Fail(Errorf("http: invalid request target {:?}", h.target));
  }
  if (!ValidVersion(h.major, h.minor)) return Fail("http: invalid HTTP version");
  return AppendFields(fmt::format("{} {} HTTP/{}.{}\r\n", h.method, h.target, h.major, h.minor), h.headers);
}

Result<std::string> FormatResponseHead(const ResponseHead& h) {
  // Within 100 to 999, {:03} always prints the three digits that ParseResponse requires.
  if (h.status < 100 || h.status > 999) return Fail(Errorf("http: invalid status code {}", h.status));
  if (!std::all_of(h.reason.begin(), h.reason.end(), IsValueChar)) return Fail("http: invalid reason phrase");
  if (!ValidVersion(h.major, h.minor)) return Fail("http: invalid HTTP version");
  // An empty reason still gets the space after the code ("HTTP/1.1 204 "), which ParseResponse
  // reads back as an empty reason.
  return AppendFields(fmt::format("HTTP/{}.{} {:03} {}\r\n", h.major, h.minor, h.status, h.reason), h.headers);
}

Status WriteRequestHead(Conn& conn, const RequestHead& head) {
  auto text = FormatRequestHead(head);
  if (!text) return Fail(text.error());
  return conn.Write(*text);
}

Status WriteResponseHead(Conn& conn, const ResponseHead& head) {
  auto text = FormatResponseHead(head);
  if (!text) return Fail(text.error());
  return conn.Write(*text);
}

// ---- bodies ----

namespace {

Error BadFraming(std::string_view why) { return Errorf("{}: {}", ErrBadFraming(), why); }

// Splits a list-valued field ("a, b,c") into trimmed members; empty members are dropped.
template <class Fn>
void ForEachMember(std::string_view value, Fn fn) {
  // Example: "a, b,,c " yields a, b and c; an all-blank value yields nothing.
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view member = TrimOws(value.substr(0, comma));
    if (!member.empty()) fn(member);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Bytes of a body: first those already read past the head, then more from the connection.
// What is left over goes back into `buffered` when the source is done.
class BodySource {
 public:
  // buf_ is the caller's string itself, read from pos_ on; pos_ counts the bytes handed out so
  // far.
  BodySource(Conn& conn, std::string& buffered) : conn_(conn), buf_(buffered) {}
  // Drops only the consumed prefix, so bytes read past the body stay in the caller's buffer for
  // the next message.
  ~BodySource() { buf_.erase(0, pos_); }

  // True when bytes are available, false at the end of the stream.
  Result<bool> Fill() {
    if (pos_ < buf_.size()) return true;
    // Once every byte is consumed, the buffer is reused: old contents are discarded and pos_
    // restarts at 0, so the destructor erases only what was consumed of the latest read.
    buf_.resize(16 * 1024);
    pos_ = 0;
    auto n = conn_.Read(std::span<char>(buf_.data(), buf_.size()));
    // On a read error the buffer is left empty.
    buf_.resize(n ? *n : 0);
    if (!n) return Fail(n.error());
    return *n > 0;
  }
  std::string_view Available() const { return std::string_view(buf_).substr(pos_); }
  void Consume(std::size_t n) { pos_ += n; }

  // One line without its end (CRLF or LF), at most `max` bytes.
  Result<std::string> Line(std::size_t max) {
    std::string line;
    for (;;) {
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(ErrUnexpectedEof());
      std::string_view a = Available();
      auto nl = a.find('\n');
      line.append(a.substr(0, nl));
      Consume(nl == std::string_view::npos ? a.size() : nl + 1);
      // The check runs after each append, so an endless line fails as soon as it passes max,
      // without waiting for a LF; the length still includes a CR that is stripped later.
      if (line.size() > max) return Fail(BadFraming("line too long"));
      if (nl != std::string_view::npos) break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Takes n bytes (all of them, or fewer at the end of the stream when `to_end`), keeping
  // what fits below limit in out.
  Status Take(uint64_t n, std::string& out, std::size_t limit, bool to_end) {
    while (n > 0) {
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return to_end ? Ok() : Fail(ErrUnexpectedEof());
      std::string_view a = Available();
      std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, a.size()));
      // Bytes past limit are consumed but not kept, so a framed body is read to its end and the
      // next message lines up; example: length 10 with limit 4 keeps "0123" and consumes all 10.
      if (out.size() < limit) out.append(a.substr(0, std::min(k, limit - out.size())));
      Consume(k);
      n -= k;
    }
    return Ok();
  }

 private:
  Conn& conn_;
  std::string& buf_;
  std::size_t pos_ = 0;
};

// The bound on any single line read while chunked, and on the summed length of the trailer lines.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailers = 64 * 1024;

// chunk-size [ BWS ";" chunk-ext ]: hexadecimal digits, at least one, within 64 bits.
Result<uint64_t> ChunkSize(std::string_view line) {
  std::size_t i = 0;
  uint64_t size = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // Checked before the shift so no digit is lost: for "1ffffffffffffffff0", after 16 digits size
    // is 0x1fffffffffffffff, which is above UINT64_MAX >> 4, so the 17th digit fails.
    if (size > (UINT64_MAX >> 4)) return Fail(BadFraming("chunk size out of range"));
    size = (size << 4) | static_cast<uint64_t>(digit);
  }
  // "-5" and "zz" have no leading hex digit and fail here.
  if (i == 0) return Fail(BadFraming("invalid chunk size"));
  std::string_view rest = TrimOws(line.substr(i));
  // Only a chunk extension may follow the size, and its content is not checked; "3;ext=1" gives 3.
  if (!rest.empty() && rest.front() != ';') return Fail(BadFraming("invalid chunk size"));
  return size;
}

Result<std::string> ReadChunked(BodySource& src, std::size_t limit) {
  std::string body;
  for (;;) {
    auto line = src.Line(kMaxChunkLine);
    if (!line) return Fail(line.error());
    auto size = ChunkSize(*line);
    if (!size) return Fail(size.error());
    // A zero size marks the last chunk; the trailer section follows it.
    if (*size == 0) break;
    if (auto s = src.Take(*size, body, limit, false); !s) return Fail(s.error());
    auto end = src.Line(kMaxChunkLine);
    if (!end) return Fail(end.error());
    // The line after the chunk data must be empty: "helloX0" leaves "X0" and fails.
    if (!end->empty()) return Fail(BadFraming("chunk data not followed by a line end"));
  }
  // Trailer fields, up to the empty line.
  std::size_t trailers = 0;
  // Trailer fields are read and dropped; only their total size is checked.
  for (;;) {
    auto line = src.Line(kMaxChunkLine);
    if (!line) return Fail(line.error());
    if (line->empty()) return body;
    trailers += line->size();
    if (trailers > kMaxTrailers) return Fail(BadFraming("trailer section too large"));
  }
}

}  // namespace

Result<std::optional<uint64_t>> ContentLength(const Headers& headers) {
  std::optional<uint64_t> length;
  std::optional<Error> err;
  // Each field's value may be a comma list, and every member of every field must carry the same
  // number.
  for (std::string_view value : headers.Values("Content-Length")) {
    // A blank value gives no members when split, so it is caught here instead.
    if (TrimOws(value).empty()) err = BadFraming("empty Content-Length");
    // A return inside the lambda ends only that member; err is acted on once the whole value has
    // been split.
    ForEachMember(value, [&](std::string_view member) {
      uint64_t n = 0;
      for (char c : member) {
        if (c < '0' || c > '9') {
          err = BadFraming(fmt::format("invalid Content-Length {:?}", member.substr(0, 40)));
          return;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Example: for 18446744073709551616, at the last digit n is 1844674407370955161 and
        // (UINT64_MAX - 6) / 10 is 1844674407370955160, so the value is out of range.
        if (n > (UINT64_MAX - digit) / 10) {
          err = BadFraming("Content-Length out of range");
          return;
        }
        n = n * 10 + digit;
      }
      // The first member sets length, and every later one must match it.
      if (length && *length != n) err = BadFraming("conflicting Content-Length values");
      length = n;
    });
    if (err) return Fail(*err);
  }
  return length;
}

Result<BodyFraming> ResponseBodyFraming(const ResponseHead& head, std::string_view request_method) {
  // These answers have no body whatever their headers say, so neither Transfer-Encoding nor
  // Content-Length is looked at for them.
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304 ||
      EqualFold(request_method, "HEAD") || (EqualFold(request_method, "CONNECT") && head.status / 100 == 2)) {
    return BodyFraming{BodyFraming::kNone, 0};
  }
  std::string_view last_coding;
  bool any_coding = false;
  // Only the last coding across all fields counts: "gzip, CHUNKED" is chunked, while "chunked,
  // gzip" is read until close.
  for (std::string_view value : head.headers.Values("Transfer-Encoding")) {
    ForEachMember(value, [&](std::string_view member) {
      any_coding = true;
      // Parameters of a coding ("gzip;q=1") do not change its name.
      last_coding = TrimOws(member.substr(0, member.find(';')));
    });
  }
  if (any_coding) {
    // Transfer-Encoding overrides Content-Length; without chunked last, only the close ends it.
    if (EqualFold(last_coding, "chunked")) return BodyFraming{BodyFraming::kChunked, 0};
    return BodyFraming{BodyFraming::kUntilClose, 0};
  }
  auto length = ContentLength(head.headers);
  if (!length) return Fail(length.error());
  // A Content-Length that is present, including 0, frames the body; none at all means the body
  // runs until the close.
  if (*length) return BodyFraming{BodyFraming::kLength, **length};
  return BodyFraming{BodyFraming::kUntilClose, 0};
}

Result<std::string> ReadResponseBody(Conn& conn, std::string& buffered, const ResponseHead& head, std::size_t limit,
                                     std::string_view request_method) {
  auto framing = ResponseBodyFraming(head, request_method);
  if (!framing) return Fail(framing.error());
  // src's destructor runs on every return below, so bytes it did not consume stay in buffered.
  BodySource src(conn, buffered);
  std::string body;
  switch (framing->kind) {
    case BodyFraming::kNone:
      return body;
    case BodyFraming::kChunked:
      return ReadChunked(src, limit);
    case BodyFraming::kLength:
      if (auto s = src.Take(framing->length, body, limit, false); !s) return Fail(s.error());
      return body;
    case BodyFraming::kUntilClose:
      // However the stream ends, what came is the body; nothing past the limit is awaited.
      (void)src.Take(limit, body, limit, true);
      return body;
  }
  return body;
}

// An unknown code gives "", which FormatResponseHead accepts as an empty reason.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace corvane::base
