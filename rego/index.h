// Rule indexing: many definitions of one rule each require something of the input ("the
// host is one of these", "the host contains one of these"), directly or through a helper
// function called with constants. The index finds, for one input, the few definitions whose
// requirement can hold; the others cannot succeed and are not evaluated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rego/compiler.h"
#include "rego/value.h"

namespace corvane::rego {

struct RuleIndex {
  enum class Test { kEqual, kContains };

  // The definitions that require one input string to equal, or to contain, one of their
  // constants.
  struct Guard {
    std::vector<std::string> path;  // below input
    Test test = Test::kEqual;
    std::unordered_map<std::string, std::vector<uint32_t>> equal;
    // kContains: the needles by their first two bytes, and the shorter ones.
    struct Needle {
      std::string text;
      uint32_t def;
    };
    std::unordered_map<uint16_t, std::vector<Needle>> by_bigram;
    std::vector<Needle> short_needles;
    std::array<uint64_t, 1024> bigrams{};  // one bit per two-byte start present
  };

  size_t defs = 0;
  std::vector<Guard> guards;
  std::vector<uint32_t> always;  // definitions without a requirement the index knows
};

// The index of a rule set's definitions, or null when too few of them can be indexed to be
// worth it.
std::shared_ptr<const RuleIndex> BuildRuleIndex(const RuleSet& rs);

// Marks in selected (one byte per definition, cleared by the caller) the definitions that may
// succeed for this input (null when input is undefined).
void SelectDefinitions(const RuleIndex& index, const Value* input, std::vector<uint8_t>& selected);

}  // namespace corvane::rego
