// Structured errors in which validation results travel: one Error, or an ordered Errors list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tessary/codec.h"

namespace corvane::tessary {

// The subject of the framework's own errors.
inline constexpr const char* kSubject = "tessary";

class Error : public Encodable {
 public:
  int64_t Code = 0;
  std::string Description;
  std::string Subject;
  std::string Title;
  // Details; validators put {"attribute": <exposed name or path>}.
  std::optional<std::map<std::string, std::string>> Data;
  std::string Trace;

  // "error %d (%s): %s: %s", with " [trace: %s]" when a trace is set.
  std::string String() const;

  void EncodeValue(codec::Value& out, Format f) const override;
  base::Status DecodeValue(const codec::Value& in, Format f) override;

  bool operator==(const Error& o) const {
    return Code == o.Code && Description == o.Description && Subject == o.Subject && Title == o.Title &&
           Data == o.Data && Trace == o.Trace;
  }
};

Error NewError(std::string title, std::string description, std::string subject, int64_t code);
Error NewErrorWithData(std::string title, std::string description, std::string subject, int64_t code,
                       std::map<std::string, std::string> data);

// A validation error: code 422, "Validation Error", data {"attribute": attribute} (no data when
// the attribute is empty).
Error NewValidationError(std::string description, std::string subject, const std::string& attribute);

class Errors : public Encodable {
 public:
  Errors() = default;
  Errors(std::initializer_list<Error> members) : members_(members) {}

  // A new list: the receiver's members, then each argument flattened.
  Errors Append(const Error& e) const;
  Errors Append(const Errors& e) const;
  // A foreign error: its tessary Error or Errors payload when it carries one, else a 500.
  Errors Append(const base::Error& e) const;
  // A new list whose members all carry the trace.
  Errors Trace(const std::string& trace) const;

  // The first member's code; -1 when empty.
  int64_t Code() const { return members_.empty() ? -1 : members_.front().Code; }
  // The members' texts joined by ", ".
  std::string String() const;

  bool empty() const { return members_.empty(); }
  size_t size() const { return members_.size(); }
  const Error& operator[](size_t i) const { return members_[i]; }
  Error& operator[](size_t i) { return members_[i]; }
  std::vector<Error>::const_iterator begin() const { return members_.begin(); }
  std::vector<Error>::const_iterator end() const { return members_.end(); }
  std::vector<Error>::iterator begin() { return members_.begin(); }
  std::vector<Error>::iterator end() { return members_.end(); }
  // In-place append used while gathering.
  void Add(const Error& e) { members_.push_back(e); }
  void Add(const Errors& e) { members_.insert(members_.end(), e.members_.begin(), e.members_.end()); }

  void EncodeValue(codec::Value& out, Format f) const override;
  base::Status DecodeValue(const codec::Value& in, Format f) override;

  bool operator==(const Errors& o) const { return members_ == o.members_; }

 private:
  std::vector<Error> members_;
};

// As base errors: the text form, with the Error or Errors reachable through base::As<>.
base::Error ToBaseError(const Error& e);
base::Error ToBaseError(const Errors& e);
// Success for an empty list, else the list as a base error.
base::Status ToStatus(const Errors& e);

// Prefixes the "attribute" entry of every member with "<path>/". Nothing happens for an empty
// path or for members without a text "attribute" entry.
void InjectAttributePath(Errors& errs, const std::string& path);
void InjectAttributePath(Error& err, const std::string& path);
// The same on a base error carrying an Error or Errors payload; gives the changed error (base
// errors are immutable values).
base::Error InjectAttributePath(const base::Error& err, const std::string& path);

}  // namespace corvane::tessary
