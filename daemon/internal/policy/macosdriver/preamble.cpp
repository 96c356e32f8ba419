/*
 * Reads and checks the one-line preamble the extension sends before a flow's data: a fixed tag, a
 * JSON object, then a newline. ReadPreamble takes bytes one at a time from a BufferedReader up to
 * the newline, within kMaxPreambleSize. ParsePreamble then checks the tag and decodes known keys
 * case-insensitively into FlowMetadata. It requires a parseable dstIP, a nonzero dstPort and proto
 * tcp. BufferedReader keeps the bytes it read past the newline, so later reads return them first.
 */
#include "daemon/internal/policy/macosdriver/preamble.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::daemon::policy::macosdriver {

namespace {

// ASCII case folding, used for JSON keys and proto: "DSTPORT" matches "dstPort", "TCP" matches
// "tcp".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Stores an integer member into a field of type T, refusing fractions and out-of-range values.
template <class T>
base::Status DecodeInt(const std::string& key, const nlohmann::ordered_json& v, T& out) {
  // Used only in the error text; any T other than uint16_t is labelled int32.
  const char* type = std::is_same_v<T, uint16_t> ? "uint16" : "int32";
  // Unsigned values are checked against the upper bound only, e.g. 70000 into uint16_t fails (max
  // 65535). Negative values take the signed branch, where -1 into uint16_t fails on min 0.
  // Fractions such as 443.5 match neither branch and fail.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(u);
      return base::Ok();
    }
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) && i <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(i);
      return base::Ok();
    }
  }
  return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.dump(), key, type));
}

base::Status DecodeText(const std::string& key, const nlohmann::ordered_json& v, std::string& out) {
  if (!v.is_string()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type string", v.type_name(), key));
  }
  out = v.get<std::string>();
  return base::Ok();
}

base::Status DecodeFields(const nlohmann::ordered_json& obj, FlowMetadata& m) {
  // Keys are visited in document order and unknown keys are ignored. When two keys fold to one
  // field, e.g. "pid" and "PID", the later one wins.
  for (const auto& [key, v] : obj.items()) {
    if (v.is_null()) continue;  // leaves the field as it is
    base::Status s;
    if (EqualFold(key, "dstIP")) {
      s = DecodeText(key, v, m.DstIP);
    } else if (EqualFold(key, "dstPort")) {
      s = DecodeInt(key, v, m.DstPort);
    } else if (EqualFold(key, "hostname")) {
      s = DecodeText(key, v, m.Hostname);
    } else if (EqualFold(key, "path")) {
      s = DecodeText(key, v, m.Path);
    } else if (EqualFold(key, "pid")) {
      s = DecodeInt(key, v, m.PID);
    } else if (EqualFold(key, "proto")) {
      s = DecodeText(key, v, m.Proto);
    } else if (EqualFold(key, "signingID")) {
      s = DecodeText(key, v, m.SigningID);
    } else if (EqualFold(key, "uid")) {
      s = DecodeInt(key, v, m.UID);
    } else if (EqualFold(key, "fd")) {
      s = DecodeInt(key, v, m.FD);
    }
    if (!s) return s;
  }
  return base::Ok();
}

}  // namespace

base::Result<FlowMetadata> ParsePreamble(std::string_view line) {
  // A line shorter than the tag fails here too. The message shows the tag without its final
  // character.
  if (line.substr(0, kPreambleTag.size()) != kPreambleTag) {
    return base::Fail(fmt::format("preamble does not start with '{}'", kPreambleTag.substr(0, kPreambleTag.size() - 1)));
  }
  std::string_view body = line.substr(kPreambleTag.size());
  auto decode_error = [](std::string why) {
    return base::Fail(base::Errorf("unable to decode preamble json: {}", base::MakeError(std::move(why))));
  };
  auto doc = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return decode_error(body.empty() ? "unexpected end of JSON input" : "invalid JSON");
  if (!doc.is_object()) return decode_error(fmt::format("cannot unmarshal {} into FlowMetadata", doc.type_name()));
  FlowMetadata m;
  if (auto s = DecodeFields(doc, m); !s) return decode_error(s.error().Message());

  auto ip = base::ParseIp(m.DstIP);
  if (!ip) return base::Fail(fmt::format("preamble has unparseable dstIP '{}'", m.DstIP));
  m.dst = *ip;
  // The default is 0, so an explicit 0 and a missing port are both refused.
  if (m.DstPort == 0) return base::Fail("preamble is missing dstPort");
  // A missing proto leaves it empty and is refused.
  if (!EqualFold(m.Proto, "tcp")) return base::Fail(fmt::format("preamble has unsupported proto '{}'", m.Proto));
  return m;
}

base::Result<char> BufferedReader::ReadByte() {
  // The buffer is refilled only once it is drained. A whole buffer is read at a time, so bytes
  // after the newline stay in buf_ for Read. A zero-byte read becomes EOF.
  if (pos_ == end_) {
    auto n = conn_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::ErrEof());
    pos_ = 0;
    end_ = *n;
  }
  return buf_[pos_++];
}

base::Result<std::size_t> BufferedReader::Read(std::span<char> out) {
  if (out.empty()) return 0;
  // Leftover bytes are served alone, even if out could hold more. Once they are drained, reads go
  // straight to the connection.
  if (pos_ < end_) {
    std::size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  return conn_.Read(out);
}

base::Result<FlowMetadata> ReadPreamble(BufferedReader& r) {
  std::string line;
  for (;;) {
    // The check comes before each byte, so the line can hold at most kMaxPreambleSize - 1 bytes
    // before its newline.
    if (line.size() + 1 > kMaxPreambleSize) return base::Fail("preamble exceeds maximum size");
    auto c = r.ReadByte();
    if (!c) return base::Fail(base::Errorf("unable to read preamble: {}", c.error()));
    // The newline ends the line and is not kept in it.
    if (*c == '\n') break;
    line.push_back(*c);
  }
  return ParsePreamble(line);
}

}  // namespace corvane::daemon::policy::macosdriver
