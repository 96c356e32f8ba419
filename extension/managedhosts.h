// The managed and excluded host patterns of the configuration in force, shared by the
// transparent proxy (which fills them) and the DNS proxy (which asks whether a name is
// managed). A version number rises with every change, so cached verdicts know when to go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "extension/hostpattern.h"

namespace corvane::extension {

// What the direct-address cache asks of the patterns.
class HostMatcher {
 public:
  virtual ~HostMatcher() = default;
  virtual bool HasManagedHosts() const = 0;
  virtual uint64_t CurrentVersion() const = 0;
  virtual bool Matches(std::string_view host) const = 0;
};

class ManagedHosts final : public HostMatcher {
 public:
  // Replaces both lists; the same patterns again (in any letter case) change nothing.
  void Update(const std::vector<std::string>& managed, const std::vector<std::string>& excluded);

  // A host some managed pattern matches and no excluded pattern does. Letter case and one
  // trailing dot of the host do not matter.
  bool Matches(std::string_view host) const override;
  bool HasManagedHosts() const override;
  uint64_t CurrentVersion() const override;

 private:
  struct Lists {
    std::vector<HostPattern> excluded;
    std::vector<HostPattern> managed;
  };
  mutable std::mutex mu_;
  uint64_t version_ = 1;
  // Replaced whole on a change, so readers match outside the lock on the lists they took.
  std::shared_ptr<const Lists> lists_ = std::make_shared<Lists>();
};

}  // namespace corvane::extension
