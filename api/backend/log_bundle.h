// The record in which the agent uploads a diagnostic log archive. Written by hand rather than
// generated: its archive bytes travel as base64 text in JSON and as a binary value in
// MessagePack, a field type the record generator does not have.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timetext.h"
#include "tessary/codec.h"
#include "tessary/errors.h"
#include "tessary/model.h"
#include "tessary/storage.h"

namespace corvane::backend {

// Values of LogBundle.Type; any text decodes, Validate checks the choice.
struct LogBundleTypeValue : std::string {
  using std::string::string;
  LogBundleTypeValue() = default;
  LogBundleTypeValue(std::string s) : std::string(std::move(s)) {}
};
inline const LogBundleTypeValue LogBundleTypeAgent{"Agent"};

class SparseLogBundle;

// Stores the log bundle uploading by a client.
class LogBundle : public tessary::PlainIdentifiable, public tessary::AttributeSpecifiable, public tessary::Encodable {
 public:
  using SparseType = SparseLogBundle;
  static tessary::Identity kIdentity();

  std::string ID{};
  base::Time CreateTime{};
  // Absent (written as null) or present, possibly empty.
  std::optional<tessary::Bytes> Data{};
  std::string Hostname{};
  std::string Name{};
  std::string Namespace{};
  LogBundleTypeValue Type{};
  base::Time UpdateTime{};
  int64_t ZHash = 0;
  int64_t Zone = 0;
  int64_t ModelVersion = 0;

  std::string Identifier() const override { return ID; }
  tessary::Identity Identity() const override { return kIdentity(); }
  void SetIdentifier(const std::string& id) override { ID = id; }
  int64_t Version() const override { return 1; }
  std::string BleveType() const { return "logbundle"; }
  std::string Doc() const { return "Stores the log bundle uploading by a client."; }
  std::vector<std::string> DefaultOrder() const { return {}; }
  std::string String() const { return "<" + kIdentity().Name + ":" + ID + ">"; }

  const base::Time& GetCreateTime() const { return CreateTime; }
  void SetCreateTime(base::Time v) { CreateTime = v; }
  const std::string& GetNamespace() const { return Namespace; }
  void SetNamespace(std::string v) { Namespace = std::move(v); }
  const base::Time& GetUpdateTime() const { return UpdateTime; }
  void SetUpdateTime(base::Time v) { UpdateTime = v; }

  // A twin holding copies of the named attributes (exposed names, "zHash", "zone"); all with
  // no names.
  SparseLogBundle ToSparse(const std::vector<std::string>& names = {}) const;
  std::unique_ptr<tessary::SparseIdentifiable> ToSparseIdentifiable(
      const std::vector<std::string>& names) const override;
  void Patch(const SparseLogBundle& sparse);
  void Patch(const tessary::SparseIdentifiable& sparse);

  base::Result<tessary::Bytes> GetBSON() const;
  base::Status SetBSON(const tessary::BSONRaw& raw);
  // Nothing is encrypted: both succeed at once.
  base::Status EncryptAttributes(tessary::AttributeEncrypter&) { return {}; }
  base::Status DecryptAttributes(tessary::AttributeEncrypter&) { return {}; }
  LogBundle DeepCopy() const { return *this; }
  void DeepCopyInto(LogBundle& target) const { target = *this; }

  base::Status Validate();

  const tessary::AttributeSpecificationMap& AttributeSpecifications() const override;
  tessary::AttributeSpecification SpecificationForAttribute(const std::string& name) const override;
  std::any ValueForAttribute(const std::string& name) const override;
  void ResetDefaultForZeroValues() override;

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

// A LogBundle with model version 1, an empty (present) byte list and the type "Agent".
LogBundle NewLogBundle();

// LogBundle with every attribute optional; absent attributes are not written.
class SparseLogBundle : public tessary::SparseIdentifiable, public tessary::Encodable {
 public:
  using PlainType = LogBundle;
  static tessary::Identity kIdentity() { return LogBundle::kIdentity(); }

  std::optional<std::string> ID;
  std::optional<base::Time> CreateTime;
  std::optional<std::optional<tessary::Bytes>> Data;
  std::optional<std::string> Hostname;
  std::optional<std::string> Name;
  std::optional<std::string> Namespace;
  std::optional<LogBundleTypeValue> Type;
  std::optional<base::Time> UpdateTime;
  std::optional<int64_t> ZHash;
  std::optional<int64_t> Zone;
  int64_t ModelVersion = 0;

  std::string Identifier() const override { return ID ? *ID : std::string(); }
  tessary::Identity Identity() const override { return kIdentity(); }
  // An empty identifier makes it absent.
  void SetIdentifier(const std::string& id) override;
  int64_t Version() const override { return 1; }

  base::Time GetCreateTime() const { return CreateTime.value_or(base::Time{}); }
  void SetCreateTime(base::Time v) { CreateTime = v; }
  std::string GetNamespace() const { return Namespace.value_or(""); }
  void SetNamespace(std::string v) { Namespace = std::move(v); }
  base::Time GetUpdateTime() const { return UpdateTime.value_or(base::Time{}); }
  void SetUpdateTime(base::Time v) { UpdateTime = v; }

  // NewLogBundle with every present attribute copied over it; the byte list is taken as is.
  LogBundle ToPlain() const;
  std::unique_ptr<tessary::PlainIdentifiable> ToPlainIdentifiable() const override;

  base::Result<tessary::Bytes> GetBSON() const;
  base::Status SetBSON(const tessary::BSONRaw& raw);
  base::Status EncryptAttributes(tessary::AttributeEncrypter&) { return {}; }
  base::Status DecryptAttributes(tessary::AttributeEncrypter&) { return {}; }
  SparseLogBundle DeepCopy() const { return *this; }
  void DeepCopyInto(SparseLogBundle& target) const { target = *this; }

  void EncodeValue(tessary::codec::Value& out, tessary::Format f) const override;
  base::Status DecodeValue(const tessary::codec::Value& in, tessary::Format f) override;
};

// Standard base64 with padding, and its strict reverse.
std::string Base64Encode(const tessary::Bytes& data);
base::Result<tessary::Bytes> Base64Decode(std::string_view text);

}  // namespace corvane::backend
