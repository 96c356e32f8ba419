#include "daemon/internal/policy/glob.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace corvane::daemon::policy {

struct Glob::Node {
  enum Kind { kLiteral, kAny, kOne, kClass, kAlt } kind = kLiteral;
  char ch = 0;                                       // kLiteral
  bool negated = false;                              // kClass
  std::vector<std::pair<char, char>> ranges;         // kClass, inclusive
  std::vector<Seq> alternatives;                     // kAlt
};

namespace {

using Node = Glob::Node;
using Seq = Glob::Seq;

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  // Parses until the end, or (inside braces) until a ',' or '}' that the caller consumes.
  base::Result<Seq> ParseSeq(bool in_alt) {
    Seq seq;
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (in_alt && (c == ',' || c == '}')) return seq;
      ++i_;
      Node n;
      switch (c) {
        case '*':
          // Runs of stars mean the same as one and would only slow matching.
          if (!seq.empty() && seq.back().kind == Node::kAny) continue;
          n.kind = Node::kAny;
          break;
        case '?':
          n.kind = Node::kOne;
          break;
        case '\\':
          if (i_ >= p_.size()) return base::Fail("unexpected end of pattern after escape");
          n.ch = p_[i_++];
          break;
        case '[': {
          auto cls = ParseClass();
          if (!cls) return base::Fail(cls.error());
          n = std::move(*cls);
          break;
        }
        case '{': {
          n.kind = Node::kAlt;
          for (;;) {
            auto alt = ParseSeq(true);
            if (!alt) return base::Fail(alt.error());
            n.alternatives.push_back(std::move(*alt));
            if (i_ >= p_.size()) return base::Fail("unclosed alternatives: missing '}'");
            if (p_[i_++] == '}') break;
          }
          break;
        }
        default:
          n.ch = c;
      }
      seq.push_back(std::move(n));
    }
    return seq;
  }

 private:
  base::Result<Node> ParseClass() {
    Node n;
    n.kind = Node::kClass;
    if (i_ < p_.size() && p_[i_] == '!') {
      n.negated = true;
      ++i_;
    }
    for (;;) {
      if (i_ >= p_.size()) return base::Fail("unclosed character class: missing ']'");
      char c = p_[i_++];
      if (c == ']') break;
      if (c == '\\') {
        if (i_ >= p_.size()) return base::Fail("unexpected end of pattern after escape");
        c = p_[i_++];
      }
      char hi = c;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        hi = p_[i_ + 1];
        i_ += 2;
        if (hi < c) return base::Fail(base::Errorf("invalid range {}-{} in character class", c, hi));
      }
      n.ranges.emplace_back(c, hi);
    }
    if (n.ranges.empty()) return base::Fail("empty character class");
    return n;
  }

  std::string_view p_;
  std::size_t i_ = 0;
};

// What follows the sequence being matched: an intrusive list on the stack, so matching
// allocates nothing.
struct Cont {
  const Seq* seq;
  std::size_t idx;
  const Cont* next;
};

bool ClassHas(const Node& n, char c) {
  bool in = false;
  for (auto [lo, hi] : n.ranges) {
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi)) {
      in = true;
      break;
    }
  }
  return in != n.negated;
}

bool MatchAt(const Seq& seq, std::size_t idx, std::string_view s, std::size_t pos, const Cont* cont) {
  for (; idx < seq.size(); ++idx) {
    const Node& n = seq[idx];
    switch (n.kind) {
      case Node::kLiteral:
        if (pos >= s.size() || s[pos] != n.ch) return false;
        ++pos;
        break;
      case Node::kOne:
        if (pos >= s.size()) return false;
        ++pos;
        break;
      case Node::kClass:
        if (pos >= s.size() || !ClassHas(n, s[pos])) return false;
        ++pos;
        break;
      case Node::kAny:
        for (std::size_t p = s.size() + 1; p-- > pos;) {
          if (MatchAt(seq, idx + 1, s, p, cont)) return true;
        }
        return false;
      case Node::kAlt: {
        Cont rest{&seq, idx + 1, cont};
        for (const Seq& alt : n.alternatives) {
          if (MatchAt(alt, 0, s, pos, &rest)) return true;
        }
        return false;
      }
    }
  }
  if (cont) return MatchAt(*cont->seq, cont->idx, s, pos, cont->next);
  return pos == s.size();
}

// The fewest characters any match takes.
std::size_t MinLen(const Seq& seq) {
  std::size_t n = 0;
  for (const Node& node : seq) {
    if (node.kind == Node::kAny) continue;
    if (node.kind != Node::kAlt) {
      ++n;
      continue;
    }
    std::size_t least = SIZE_MAX;
    for (const Seq& alt : node.alternatives) least = std::min(least, MinLen(alt));
    n += least == SIZE_MAX ? 0 : least;
  }
  return n;
}

}  // namespace

base::Result<Glob> Glob::Compile(std::string_view pattern) {
  Parser parser(pattern);
  auto seq = parser.ParseSeq(false);
  if (!seq) return base::Fail(seq.error());
  Glob g;
  const Seq& nodes = *seq;
  std::size_t i = 0;
  while (i < nodes.size() && nodes[i].kind == Node::kLiteral) g.prefix_ += nodes[i++].ch;
  if (i == nodes.size()) {
    g.suffix_.clear();  // all literal: the prefix is the whole pattern
  } else {
    std::size_t j = nodes.size();
    while (j > i && nodes[j - 1].kind == Node::kLiteral) --j;
    for (std::size_t k = j; k < nodes.size(); ++k) g.suffix_ += nodes[k].ch;
  }
  g.min_len_ = MinLen(nodes);
  g.seq_ = std::make_shared<const Seq>(std::move(*seq));
  return g;
}

bool Glob::Match(std::string_view text) const {
  if (!seq_) return false;
  if (text.size() < min_len_ || !text.starts_with(prefix_) || !text.ends_with(suffix_)) return false;
  return MatchAt(*seq_, 0, text, 0, nullptr);
}

}  // namespace corvane::daemon::policy
