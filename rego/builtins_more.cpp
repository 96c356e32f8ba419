// Units, networks and YAML.
#include <yaml-cpp/yaml.h>

#include "base/netaddr.h"
#include "rego/builtins_internal.h"

namespace corvane::rego::builtins {
namespace {

// Splits "10Ki" into "10" and "Ki": the amount takes digits, points, signs and an exponent
// (an "e" followed by a digit or a sign).
std::pair<std::string_view, std::string_view> SplitAmount(std::string_view s) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-') continue;
    if (c == 'e' || c == 'E') {
      if (i + 1 < s.size() && ((s[i + 1] >= '0' && s[i + 1] <= '9') || s[i + 1] == '+' || s[i + 1] == '-')) {
        if (s[i + 1] == '+' || s[i + 1] == '-') ++i;
        continue;
      }
    }
    break;
  }
  return {s.substr(0, i), s.substr(i)};
}

// The text of a units argument: one pair of surrounding quotes removed, no spaces allowed.
base::Result<std::string> UnitsText(Args a) {
  TRY(s, Str(a, 0));
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  if (s.find(' ') != std::string::npos) return base::Fail("spaces not allowed in resource strings");
  return s;
}

struct Unit {
  std::string_view name;
  uint64_t mult;
  int exp10;
};

constexpr uint64_t kKi = 1024;

R UnitsParse(Args a, const BuiltinContext&) {
  TRY(s, UnitsText(a));
  auto [amount, unit_text] = SplitAmount(s);
  if (amount.empty()) return base::Fail("no amount provided");
  // "m" (milli) and "M" (mega) differ by case; after the first letter case does not matter.
  std::string unit(unit_text);
  for (size_t i = 1; i < unit.size(); ++i) unit[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(unit[i])));
  static constexpr Unit kUnits[] = {
      {"", 1, 0},  {"m", 1, -3}, {"k", 1, 3},  {"K", 1, 3},  {"M", 1, 6},   {"g", 1, 9},   {"G", 1, 9},
      {"t", 1, 12}, {"T", 1, 12}, {"p", 1, 15}, {"P", 1, 15}, {"e", 1, 18},  {"E", 1, 18},
      {"ki", kKi, 0}, {"Ki", kKi, 0}, {"mi", kKi * kKi, 0}, {"Mi", kKi * kKi, 0},
      {"gi", kKi * kKi * kKi, 0}, {"Gi", kKi * kKi * kKi, 0}, {"ti", kKi * kKi * kKi * kKi, 0},
      {"Ti", kKi * kKi * kKi * kKi, 0}, {"pi", kKi * kKi * kKi * kKi * kKi, 0},
      {"Pi", kKi * kKi * kKi * kKi * kKi, 0}, {"ei", kKi * kKi * kKi * kKi * kKi * kKi, 0},
      {"Ei", kKi * kKi * kKi * kKi * kKi * kKi, 0}};
  for (const auto& u : kUnits) {
    if (u.name == unit) {
      TRY(n, ScaledDecimal(amount, u.mult, u.exp10, false));
      return N(n);
    }
  }
  return base::Fail(fmt::format("unit {} not recognized", unit_text));
}

R UnitsParseBytes(Args a, const BuiltinContext&) {
  TRY(s, UnitsText(a));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto [amount, unit] = SplitAmount(s);
  if (amount.empty()) return base::Fail("no byte amount provided");
  static constexpr Unit kUnits[] = {
      {"", 1, 0},     {"b", 1, 0},     {"k", 1, 3},      {"kb", 1, 3},    {"m", 1, 6},  {"mb", 1, 6},
      {"g", 1, 9},    {"gb", 1, 9},    {"t", 1, 12},     {"tb", 1, 12},   {"p", 1, 15}, {"pb", 1, 15},
      {"e", 1, 18},   {"eb", 1, 18},   {"ki", kKi, 0},   {"kib", kKi, 0}, {"mi", kKi * kKi, 0},
      {"mib", kKi * kKi, 0}, {"gi", kKi * kKi * kKi, 0}, {"gib", kKi * kKi * kKi, 0},
      {"ti", kKi * kKi * kKi * kKi, 0}, {"tib", kKi * kKi * kKi * kKi, 0},
      {"pi", kKi * kKi * kKi * kKi * kKi, 0}, {"pib", kKi * kKi * kKi * kKi * kKi, 0},
      {"ei", kKi * kKi * kKi * kKi * kKi * kKi, 0}, {"eib", kKi * kKi * kKi * kKi * kKi * kKi, 0}};
  for (const auto& u : kUnits) {
    if (u.name == unit) {
      TRY(n, ScaledDecimal(amount, u.mult, u.exp10, true));
      return N(n);
    }
  }
  return base::Fail(fmt::format("byte unit {} not recognized", unit));
}

R CidrContains(Args a, const BuiltinContext&) {
  TRY(net_text, Str(a, 0));
  TRY(what, Str(a, 1));
  auto net = base::ParseCidr(net_text);
  if (!net) return base::Fail(net.error());
  if (auto inner = base::ParseCidr(what)) return B(net->Contains(inner->First()) && net->Contains(inner->Last()));
  auto ip = base::ParseIp(what);
  if (!ip) return base::Fail(fmt::format("{} is not a valid textual representation of an IP address or CIDR", what));
  return B(net->Contains(*ip));
}

// The parser recurses once per level of nesting. A bound on the nesting (the indentation plus
// the markers that can open a level on one line, plus flow brackets) above this is refused
// before parsing, so deep documents cannot exhaust a task's stack.
constexpr int kMaxYamlNesting = 100;

int NestingBound(std::string_view s) {
  int flow = 0, max_flow = 0, max_line = 0;
  size_t i = 0;
  while (i < s.size()) {
    int indent = 0, markers = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i, ++indent;
    for (; i < s.size() && s[i] != '\n'; ++i) {
      char c = s[i];
      if (c == '-' || c == ':' || c == '?') ++markers;
      if (c == '[' || c == '{') max_flow = std::max(max_flow, ++flow);
      if ((c == ']' || c == '}') && flow > 0) --flow;
    }
    max_line = std::max(max_line, indent + markers);
    ++i;
  }
  return max_line + max_flow;
}

R YamlIsValid(Args a, const BuiltinContext&) {
  if (a[0].kind() != Kind::kString) return B(false);
  const std::string& s = a[0].AsString();
  if (NestingBound(s) > kMaxYamlNesting) return base::Fail("yaml: nested too deeply");
  try {
    YAML::Load(s);
    return B(true);
  } catch (...) {
    return B(false);
  }
}

const Builtin kMore[] = {
    {"units.parse", 1, UnitsParse},
    {"units.parse_bytes", 1, UnitsParseBytes},
    {"net.cidr_contains", 2, CidrContains},
    {"yaml.is_valid", 1, YamlIsValid},
};

}  // namespace

std::span<const Builtin> MoreBuiltins() { return kMore; }

}  // namespace corvane::rego::builtins
