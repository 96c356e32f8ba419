#include "daemon/internal/policy/glob.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::daemon::policy {

namespace {

// Parsing and compiling recurse once per level of braces; a bound keeps a pattern from the
// configuration from exhausting a small stack.
constexpr int kMaxNesting = 64;
// The automaton's tables grow with the square of its positions (the characters of the
// pattern between its literal prefix and suffix): a bound keeps one pattern from the gateway
// from taking gigabytes. Host names are at most 253 characters, so real rules stay far below.
constexpr std::size_t kMaxPositions = 4096;

struct Node;
using Seq = std::vector<Node>;

struct Node {
  enum Kind { kLiteral, kAny, kOne, kClass, kAlt } kind = kLiteral;
  char ch = 0;                                // kLiteral
  bool negated = false;                       // kClass
  std::vector<std::pair<char, char>> ranges;  // kClass, inclusive
  std::vector<Seq> alternatives;              // kAlt
};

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
          if (++depth_ > kMaxNesting) return base::Fail("alternatives nested too deeply");
          n.kind = Node::kAlt;
          for (;;) {
            auto alt = ParseSeq(true);
            if (!alt) return base::Fail(alt.error());
            n.alternatives.push_back(std::move(*alt));
            if (i_ >= p_.size()) return base::Fail("unclosed alternatives: missing '}'");
            if (p_[i_++] == '}') break;
          }
          --depth_;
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
  int depth_ = 0;
};

bool ClassHas(const Node& n, unsigned char c) {
  bool in = false;
  for (auto [lo, hi] : n.ranges) {
    if (c >= static_cast<unsigned char>(lo) && c <= static_cast<unsigned char>(hi)) {
      in = true;
      break;
    }
  }
  return in != n.negated;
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

// The automaton positions a sequence needs: one per character-consuming node.
std::size_t Positions(const Seq& seq) {
  std::size_t n = 0;
  for (const Node& node : seq) {
    if (node.kind != Node::kAlt) {
      ++n;
      continue;
    }
    for (const Seq& alt : node.alternatives) n += Positions(alt);
  }
  return n;
}

using CharSet = std::array<uint64_t, 4>;

void AddChar(CharSet& set, unsigned char c) { set[c >> 6] |= uint64_t{1} << (c & 63); }
bool HasChar(const CharSet& set, unsigned char c) { return (set[c >> 6] >> (c & 63)) & 1; }

// Builds the position automaton (Glushkov): one position per character-consuming node (a
// star is a position that follows itself), and for each position the positions that may
// come next.
class Builder {
 public:
  struct Info {
    bool nullable = true;  // matches the empty text
    std::vector<uint32_t> first;
    std::vector<uint32_t> last;
  };

  Info SeqInfo(const Seq& seq) {
    Info acc;
    for (const Node& node : seq) {
      Info n = NodeInfo(node);
      for (uint32_t p : acc.last) follow_[p].insert(follow_[p].end(), n.first.begin(), n.first.end());
      if (acc.nullable) acc.first.insert(acc.first.end(), n.first.begin(), n.first.end());
      if (n.nullable) n.last.insert(n.last.end(), acc.last.begin(), acc.last.end());
      acc.last = std::move(n.last);
      acc.nullable = acc.nullable && n.nullable;
    }
    return acc;
  }

  std::vector<CharSet> accepts_;
  std::vector<std::vector<uint32_t>> follow_;

 private:
  uint32_t NewPosition(const CharSet& accepts) {
    accepts_.push_back(accepts);
    follow_.emplace_back();
    return static_cast<uint32_t>(accepts_.size() - 1);
  }

  Info NodeInfo(const Node& n) {
    CharSet set{};
    switch (n.kind) {
      case Node::kLiteral:
        AddChar(set, static_cast<unsigned char>(n.ch));
        break;
      case Node::kOne:
      case Node::kAny:
        set.fill(~uint64_t{0});
        break;
      case Node::kClass:
        for (int c = 0; c < 256; ++c) {
          if (ClassHas(n, static_cast<unsigned char>(c))) AddChar(set, static_cast<unsigned char>(c));
        }
        break;
      case Node::kAlt: {
        Info out;
        out.nullable = false;
        for (const Seq& alt : n.alternatives) {
          Info a = SeqInfo(alt);
          out.nullable = out.nullable || a.nullable;
          out.first.insert(out.first.end(), a.first.begin(), a.first.end());
          out.last.insert(out.last.end(), a.last.begin(), a.last.end());
        }
        return out;
      }
    }
    uint32_t p = NewPosition(set);
    if (n.kind == Node::kAny) {
      follow_[p].push_back(p);
      return Info{true, {p}, {p}};
    }
    return Info{false, {p}, {p}};
  }
};

}  // namespace

struct Glob::Program {
  std::size_t words = 0;             // 64-bit words per set of positions
  std::vector<CharSet> accepts;      // per position: the characters it takes
  std::vector<uint64_t> follow;      // per position: `words` words, the positions after it
  std::vector<uint64_t> first;       // where a match starts
  std::vector<uint64_t> last;        // where a match may end
  bool nullable = false;

  static std::shared_ptr<const Program> Build(const Seq& seq) {
    Builder b;
    Builder::Info info = b.SeqInfo(seq);
    auto p = std::make_shared<Program>();
    const std::size_t n = b.accepts_.size();
    p->words = (n + 63) / 64;
    p->accepts = std::move(b.accepts_);
    p->follow.assign(n * p->words, 0);
    p->first.assign(p->words, 0);
    p->last.assign(p->words, 0);
    auto set = [](uint64_t* bits, uint32_t pos) { bits[pos / 64] |= uint64_t{1} << (pos % 64); };
    for (std::size_t q = 0; q < n; ++q) {
      for (uint32_t next : b.follow_[q]) set(&p->follow[q * p->words], next);
    }
    for (uint32_t q : info.first) set(p->first.data(), q);
    for (uint32_t q : info.last) set(p->last.data(), q);
    p->nullable = info.nullable;
    return p;
  }

  // One pass over the text with the set of positions that may take the next character.
  bool Run(std::string_view text) const {
    if (text.empty()) return nullable;
    const std::size_t w = words;
    uint64_t local[2 * 8];
    std::vector<uint64_t> heap;
    uint64_t* cand = local;  // positions that may take the next character
    if (w > 8) {
      heap.resize(2 * w);
      cand = heap.data();
    }
    uint64_t* took = cand + w;  // positions that took the last one
    std::copy(first.begin(), first.end(), cand);
    for (std::size_t i = 0;; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      bool any = false;
      for (std::size_t k = 0; k < w; ++k) {
        uint64_t keep = 0;
        for (uint64_t bits = cand[k]; bits; bits &= bits - 1) {
          const int b = __builtin_ctzll(bits);
          if (HasChar(accepts[k * 64 + static_cast<std::size_t>(b)], c)) keep |= uint64_t{1} << b;
        }
        took[k] = keep;
        any = any || keep;
      }
      if (!any) return false;
      if (i + 1 == text.size()) {
        for (std::size_t k = 0; k < w; ++k) {
          if (took[k] & last[k]) return true;
        }
        return false;
      }
      std::fill(cand, cand + w, 0);
      for (std::size_t k = 0; k < w; ++k) {
        for (uint64_t bits = took[k]; bits; bits &= bits - 1) {
          const uint64_t* row = &follow[(k * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))) * w];
          for (std::size_t j = 0; j < w; ++j) cand[j] |= row[j];
        }
      }
    }
  }
};

base::Result<Glob> Glob::Compile(std::string_view pattern) {
  Parser parser(pattern);
  auto seq = parser.ParseSeq(false);
  if (!seq) return base::Fail(seq.error());
  Glob g;
  const Seq& nodes = *seq;
  std::size_t i = 0;
  while (i < nodes.size() && nodes[i].kind == Node::kLiteral) g.prefix_ += nodes[i++].ch;
  std::size_t j = nodes.size();
  while (j > i && nodes[j - 1].kind == Node::kLiteral) --j;
  for (std::size_t k = j; k < nodes.size(); ++k) g.suffix_ += nodes[k].ch;
  g.min_len_ = MinLen(nodes);
  const Seq middle(nodes.begin() + static_cast<std::ptrdiff_t>(i), nodes.begin() + static_cast<std::ptrdiff_t>(j));
  g.middle_any_ =
      !middle.empty() && std::all_of(middle.begin(), middle.end(), [](const Node& n) { return n.kind == Node::kAny; });
  if (!middle.empty() && !g.middle_any_) {
    if (Positions(middle) > kMaxPositions) return base::Fail("pattern too large");
    g.middle_ = Program::Build(middle);
  }
  return g;
}

bool Glob::Match(std::string_view text) const {
  if (text.size() < min_len_ || !text.starts_with(prefix_) || !text.ends_with(suffix_)) return false;
  // min_len_ counts the prefix and the suffix, so they cannot overlap in the text here.
  std::string_view middle = text.substr(prefix_.size(), text.size() - prefix_.size() - suffix_.size());
  if (middle_) return middle_->Run(middle);
  return middle_any_ || middle.empty();
}

}  // namespace corvane::daemon::policy
