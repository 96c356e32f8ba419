// Rule indexing: many definitions of one rule each require something of the input ("the
// host is one of these", "the host contains one of these"), directly or through a helper
// function called with constants. The index finds, for one input, the few definitions whose
// requirement can hold; the others cannot succeed and are not evaluated.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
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
    // kContains: the needles grouped by length, each group by a rolling hash of its needles,
    // so one pass over the input per length finds every needle it contains.
    struct Needle {
      std::string text;
      uint32_t def;
    };
    struct Length {
      size_t len = 0;
      uint64_t top = 1;  // kHashBase^(len-1): the weight of the byte leaving the window
      std::unordered_map<uint64_t, std::vector<Needle>> by_hash;
    };
    std::vector<Length> lengths;
    std::vector<uint32_t> empty_needles;  // "" is in every string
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
void SelectDefinitions(const RuleIndex& index, const Value* input, std::span<uint8_t> selected);

}  // namespace corvane::rego
