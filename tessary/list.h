// List types of records: an ordered list of shared records of one kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessary/model.h"

namespace corvane::tessary {

// T is a generated record or sparse twin; T::kIdentity gives the kind's identity.
template <class T>
class RecordList : public Identifiables {
 public:
  using value_type = std::shared_ptr<T>;

  RecordList() = default;
  explicit RecordList(std::vector<value_type> items) : items_(std::move(items)) {}

  tessary::Identity Identity() const override { return T::kIdentity(); }
  int64_t Version() const override { return 1; }
  std::vector<std::string> DefaultOrder() const { return {}; }

  // A new list holding the same records, in order.
  RecordList Copy() const { return RecordList(items_); }
  // A new list: these records, then the given ones; the receiver is not changed.
  RecordList Append(const std::vector<value_type>& more) const {
    RecordList out(items_);
    out.items_.insert(out.items_.end(), more.begin(), more.end());
    return out;
  }
  IdentifiablesList List() const override { return IdentifiablesList(items_.begin(), items_.end()); }

  // Each record's sparse twin with the named attributes (full lists only).
  auto ToSparse(const std::vector<std::string>& names = {}) const {
    RecordList<typename T::SparseType> out;
    for (const auto& item : items_) {
      if (item) out.push_back(std::make_shared<typename T::SparseType>(item->ToSparse(names)));
    }
    return out;
  }
  // Each sparse twin as a full record (sparse lists only).
  IdentifiablesList ToPlain() const {
    IdentifiablesList out;
    for (const auto& item : items_) {
      if (item) out.push_back(std::make_shared<typename T::PlainType>(item->ToPlain()));
    }
    return out;
  }

  const std::vector<value_type>& Items() const { return items_; }
  void push_back(value_type v) { items_.push_back(std::move(v)); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const value_type& operator[](size_t i) const { return items_[i]; }

 private:
  std::vector<value_type> items_;
};

}  // namespace corvane::tessary
