// The identity of a record kind: its singular and plural names.
#pragma once

#include <string>

namespace corvane::tessary {

struct Identity {
  std::string Name;      // "policyref"
  std::string Category;  // "policyrefs"
  bool Private = false;  // never written
  std::string Package;   // owning backend service; never written, never compared

  // "<Identity policyref|policyrefs>"
  std::string String() const { return "<Identity " + Name + "|" + Category + ">"; }
  bool IsEmpty() const { return Name.empty() && Category.empty(); }
  bool IsEqual(const Identity& o) const { return Name == o.Name && Category == o.Category; }
};

// Detached records report this one.
inline const Identity& EmptyIdentity() {
  static const Identity empty;
  return empty;
}

}  // namespace corvane::tessary
