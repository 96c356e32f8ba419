/*
 * Tests RecordList with the smallest record type and sparse twin it accepts: Append must leave the
 * receiver alone, Copy must share the same record objects, and a record must survive the trip to
 * its sparse twin and back. Probe and SparseProbe name each other, so SparseProbe's conversions
 * are declared inside it and defined only once Probe is complete.
 */
#include "tessary/list.h"

#include <gtest/gtest.h>

namespace corvane::tessary {
namespace {

// Declared ahead so that SparseProbe can name Probe as its PlainType and declare ToPlain returning
// it.
struct Probe;

// The smallest pair of record and sparse twin that a list needs.
struct SparseProbe : SparseIdentifiable {
  using PlainType = Probe;
  static tessary::Identity kIdentity() { return {"osprobe", "osprobes"}; }
  std::optional<std::string> Name;
  std::string Identifier() const override { return ""; }
  tessary::Identity Identity() const override { return kIdentity(); }
  void SetIdentifier(const std::string&) override {}
  int64_t Version() const override { return 1; }
  Probe ToPlain() const;
  std::unique_ptr<PlainIdentifiable> ToPlainIdentifiable() const override;
};

struct Probe : PlainIdentifiable {
  using SparseType = SparseProbe;
  static tessary::Identity kIdentity() { return SparseProbe::kIdentity(); }
  std::string Name;
  std::string Identifier() const override { return ""; }
  tessary::Identity Identity() const override { return kIdentity(); }
  void SetIdentifier(const std::string&) override {}
  int64_t Version() const override { return 1; }
  SparseProbe ToSparse(const std::vector<std::string>& names) const {
    SparseProbe s;
    // An empty name list keeps every attribute; otherwise only the first name is looked at, so
    // {"other"} leaves Name unset.
    if (names.empty() || names[0] == "name") s.Name = Name;
    return s;
  }
  std::unique_ptr<SparseIdentifiable> ToSparseIdentifiable(const std::vector<std::string>& names) const override {
    return std::make_unique<SparseProbe>(ToSparse(names));
  }
};

Probe SparseProbe::ToPlain() const {
  Probe p;
  // An absent Name comes back as the empty string.
  p.Name = Name.value_or("");
  return p;
}
std::unique_ptr<PlainIdentifiable> SparseProbe::ToPlainIdentifiable() const {
  return std::make_unique<Probe>(ToPlain());
}

std::shared_ptr<Probe> Named(const std::string& n) {
  auto p = std::make_shared<Probe>();
  p->Name = n;
  return p;
}

TEST(RecordListTest, AppendCopyAndTwins) {
  RecordList<Probe> list({Named("a")});
  RecordList<Probe> more = list.Append({Named("b"), Named("c")});
  EXPECT_EQ(list.size(), 1u);  // the receiver is unchanged
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[2]->Name, "c");
  EXPECT_EQ(more.Identity().String(), "<Identity osprobe|osprobes>");
  EXPECT_EQ(more.Version(), 1);
  EXPECT_TRUE(more.DefaultOrder().empty());
  EXPECT_EQ(more.List().size(), 3u);
  // The shared pointers are compared, so equality means the very same object.
  EXPECT_EQ(more.Copy()[0], more[0]);  // same records, not copies
  EXPECT_TRUE(RecordList<Probe>().Copy().empty());

  // "other" is not "name", so no twin gets a Name.
  RecordList<SparseProbe> sparse = more.ToSparse({"other"});
  ASSERT_EQ(sparse.size(), 3u);
  EXPECT_FALSE(sparse[0]->Name.has_value());
  // ToSparse with no names keeps every Name; ToPlain yields base pointers, hence the dynamic_cast
  // below, which throws std::bad_cast if the object is not a Probe.
  IdentifiablesList plain = more.ToSparse().ToPlain();
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(dynamic_cast<Probe&>(*plain[1]).Name, "b");
}

}  // namespace
}  // namespace corvane::tessary
