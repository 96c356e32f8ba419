/*
 * Implements the structured Error and the ordered Errors list: their text forms, their encoding
 * through the codec, the constructors, conversion to base errors and prefixing of attribute paths.
 * Errors encodes as an array of Error objects and decodes each member through Error::DecodeValue.
 * A base error made here keeps the Error or Errors as its payload, and Errors::Append and the
 * base-error InjectAttributePath get it back with base::As to work on the typed value.
 */
#include "tessary/errors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tessary/codec_support.h"

namespace corvane::tessary {

std::string Error::String() const {
  std::string s = fmt::format("error {} ({}): {}: {}", Code, Subject, Title, Description);
  if (!Trace.empty()) s += fmt::format(" [trace: {}]", Trace);
  return s;
}

void Error::EncodeValue(codec::Value& out, Format f) const {
  // MessagePack always writes all six keys; JSON leaves out an unset code, data and trace.
  bool all = f == Format::kMsgpack;
  out = codec::Value::object();
  if (all || Code != 0) out["code"] = Code;
  out["description"] = Description;
  out["subject"] = Subject;
  out["title"] = Title;
  // Put on an absent optional writes null, so MessagePack carries data as null when it is unset.
  if (all || Data) codec::Put(out["data"], Data, f);
  if (all || !Trace.empty()) out["trace"] = Trace;
}

// Unknown keys are skipped, and a field is only touched when its key is present, so fields missing
// from the input keep their prior values.
base::Status Error::DecodeValue(const codec::Value& in, Format f) {
  if (!in.is_object()) return base::Fail(codec::NotAnObject(in, "Error"));
  static constexpr std::string_view kKeys[] = {"code", "description", "subject", "title", "data", "trace"};
  for (const auto& [key, v] : in.items()) {
    base::Status s;
    switch (codec::MatchKey(key, kKeys, std::size(kKeys))) {
      case 0: s = codec::Get(v, Code, "Error.code", f); break;
      case 1: s = codec::Get(v, Description, "Error.description", f); break;
      case 2: s = codec::Get(v, Subject, "Error.subject", f); break;
      case 3: s = codec::Get(v, Title, "Error.title", f); break;
      // data is read by hand instead of through Get: a string value is kept as its text and any
      // other value as its JSON text, e.g. {"n":1} gives "1"; null clears the map.
      case 4:
        if (v.is_null()) {
          Data.reset();
        } else if (v.is_object()) {
          std::map<std::string, std::string> data;
          for (const auto& [k, e] : v.items()) data[k] = e.is_string() ? e.get<std::string>() : e.dump();
          Data = std::move(data);
        } else {
          s = base::Fail(codec::KindError(v, "Error.data", "map"));
        }
        break;
      case 5: s = codec::Get(v, Trace, "Error.trace", f); break;
      default: break;
    }
    if (!s) return s;
  }
  return {};
}

Error NewError(std::string title, std::string description, std::string subject, int64_t code) {
  Error e;
  e.Code = code;
  e.Description = std::move(description);
  e.Subject = std::move(subject);
  e.Title = std::move(title);
  return e;
}

Error NewErrorWithData(std::string title, std::string description, std::string subject, int64_t code,
                       std::map<std::string, std::string> data) {
  Error e = NewError(std::move(title), std::move(description), std::move(subject), code);
  e.Data = std::move(data);
  return e;
}

Error NewValidationError(std::string description, std::string subject, const std::string& attribute) {
  // An empty attribute gives an error with no data at all, not an empty attribute entry.
  if (attribute.empty()) return NewError("Validation Error", std::move(description), std::move(subject), 422);
  return NewErrorWithData("Validation Error", std::move(description), std::move(subject), 422,
                          {{"attribute", attribute}});
}

Errors Errors::Append(const Error& e) const {
  Errors out = *this;
  out.Add(e);
  return out;
}

Errors Errors::Append(const Errors& e) const {
  Errors out = *this;
  out.Add(e);
  return out;
}

// Error is checked before Errors; any other base error becomes one 500 Internal Server Error with
// the framework subject and the base message as its description.
Errors Errors::Append(const base::Error& e) const {
  if (const Error* one = base::As<Error>(e)) return Append(*one);
  if (const Errors* many = base::As<Errors>(e)) return Append(*many);
  return Append(NewError("Internal Server Error", e.Message(), kSubject, 500));
}

Errors Errors::Trace(const std::string& trace) const {
  Errors out = *this;
  // Works on a copy and overwrites every member's trace, so the receiver keeps its own traces.
  for (Error& m : out.members_) m.Trace = trace;
  return out;
}

std::string Errors::String() const {
  std::string s;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) s += ", ";
    s += members_[i].String();
  }
  return s;
}

void Errors::EncodeValue(codec::Value& out, Format f) const {
  out = codec::Value::array();
  for (const Error& m : members_) m.EncodeValue(out.emplace_back(), f);
}

// Null entries are skipped, and members_ is replaced only after every entry has decoded, so a
// failure leaves the list as it was.
base::Status Errors::DecodeValue(const codec::Value& in, Format f) {
  if (!in.is_array()) return base::Fail(codec::KindError(in, "Errors", "list"));
  std::vector<Error> members;
  for (const codec::Value& v : in) {
    if (v.is_null()) continue;
    Error e;
    if (auto s = e.DecodeValue(v, f); !s) return s;
    members.push_back(std::move(e));
  }
  members_ = std::move(members);
  return {};
}

base::Error ToBaseError(const Error& e) { return base::Error::WithPayload(e.String(), e); }
base::Error ToBaseError(const Errors& e) { return base::Error::WithPayload(e.String(), e); }

base::Status ToStatus(const Errors& e) {
  if (e.empty()) return {};
  return base::Fail(ToBaseError(e));
}

// Only an existing attribute entry changes: path "basic" with attribute "username" gives
// "basic/username".
void InjectAttributePath(Error& err, const std::string& path) {
  if (path.empty() || !err.Data) return;
  auto it = err.Data->find("attribute");
  if (it == err.Data->end()) return;
  it->second = path + "/" + it->second;
}

void InjectAttributePath(Errors& errs, const std::string& path) {
  for (Error& m : errs) InjectAttributePath(m, path);
}

// Prefixes a copy of the payload and wraps it anew, leaving the given error as it is; an empty
// path or an error carrying neither type is returned unchanged.
base::Error InjectAttributePath(const base::Error& err, const std::string& path) {
  if (path.empty()) return err;
  if (const Errors* many = base::As<Errors>(err)) {
    Errors copy = *many;
    InjectAttributePath(copy, path);
    return ToBaseError(copy);
  }
  if (const Error* one = base::As<Error>(err)) {
    Error copy = *one;
    InjectAttributePath(copy, path);
    return ToBaseError(copy);
  }
  return err;
}

}  // namespace corvane::tessary
