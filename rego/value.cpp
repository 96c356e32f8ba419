#include "rego/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

namespace corvane::rego {

struct Value::Rep {
  std::string str;
  std::vector<Value> elems;
  std::vector<Item> items;
};

namespace {

const std::string kEmptyString;
const std::vector<Value> kNoElems;
const std::vector<Item> kNoItems;

int Rank(Kind k) {
  switch (k) {
    case Kind::kUndefined: return 0;
    case Kind::kNull: return 1;
    case Kind::kBool: return 2;
    case Kind::kNumber: return 3;
    case Kind::kString: return 4;
    case Kind::kArray: return 5;
    case Kind::kObject: return 6;
    case Kind::kSet: return 7;
  }
  return 0;
}

void WriteJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void Write(std::string& out, const Value& v, bool json) {
  switch (v.kind()) {
    case Kind::kUndefined: out += "undefined"; return;
    case Kind::kNull: out += "null"; return;
    case Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::kNumber: out += v.AsNumber().ToString(); return;
    case Kind::kString: WriteJsonString(out, v.AsString()); return;
    case Kind::kArray:
    case Kind::kSet: {
      bool set = v.kind() == Kind::kSet && !json;
      if (set && v.Elements().empty()) {
        out += "set()";
        return;
      }
      out.push_back(set ? '{' : '[');
      bool first = true;
      for (const Value& e : v.Elements()) {
        if (!first) out += json ? "," : ", ";
        first = false;
        Write(out, e, json);
      }
      out.push_back(set ? '}' : ']');
      return;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.Items()) {
        if (!first) out += json ? "," : ", ";
        first = false;
        if (json && k.kind() != Kind::kString) {
          // JSON keys are texts: other keys are written as their own text.
          std::string key;
          Write(key, k, true);
          WriteJsonString(out, key);
        } else {
          Write(out, k, json);
        }
        out += json ? ":" : ": ";
        Write(out, e, json);
      }
      out.push_back('}');
      return;
    }
  }
}

// JSON nested deeper than this is refused: converting it would recurse too far.
constexpr int kMaxJsonDepth = 512;

struct TooDeep {};

Value FromJson(const nlohmann::json& j, int depth = 0) {
  if (depth > kMaxJsonDepth) throw TooDeep{};
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::Null();
    case nlohmann::json::value_t::boolean: return Value::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::Int(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::Int(static_cast<int64_t>(u));
      }
      return Value::Num(Number::Float(static_cast<double>(u)));
    }
    case nlohmann::json::value_t::number_float: return Value::Num(Number::Float(j.get<double>()));
    case nlohmann::json::value_t::string: return Value::String(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> elems;
      elems.reserve(j.size());
      for (const auto& e : j) elems.push_back(FromJson(e, depth + 1));
      return Value::Array(std::move(elems));
    }
    case nlohmann::json::value_t::object: {
      std::vector<Item> items;
      items.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        items.emplace_back(Value::String(it.key()), FromJson(it.value(), depth + 1));
      }
      return Value::Object(std::move(items));
    }
    default: return Value::Null();
  }
}

}  // namespace

Number Number::Float(double v) {
  Number n;
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
    n.is_int_ = true;
    n.i_ = static_cast<int64_t>(v);
    return n;
  }
  n.is_int_ = false;
  n.d_ = v;
  return n;
}

base::Result<Number> Number::Parse(std::string_view text) {
  if (text.empty()) return base::Fail("empty number");
  int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && p == text.data() + text.size()) return Int(i);
  std::string s(text);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return base::Fail(fmt::format("invalid number {}", s));
  if (!std::isfinite(d)) return base::Fail(fmt::format("number {} is out of range", s));
  return Float(d);
}

bool Number::ToInt(int64_t* out) const {
  if (is_int_) {
    *out = i_;
    return true;
  }
  return false;
}

int Number::Compare(const Number& o) const {
  if (is_int_ && o.is_int_) return i_ < o.i_ ? -1 : (i_ > o.i_ ? 1 : 0);
  double a = AsDouble(), b = o.AsDouble();
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string Number::ToString() const {
  if (is_int_) return std::to_string(i_);
  return fmt::format("{}", d_);
}

namespace {

// Integer arithmetic while it does not overflow, doubles after.
template <class IntOp, class FloatOp>
Number Checked(const Number& a, const Number& b, IntOp int_op, FloatOp float_op) {
  int64_t r;
  if (a.IsInt() && b.IsInt() && !int_op(a.AsInt(), b.AsInt(), &r)) return Number::Int(r);
  return Number::Float(float_op(a.AsDouble(), b.AsDouble()));
}

}  // namespace

base::Result<Number> Add(const Number& a, const Number& b) {
  return Checked(a, b, [](int64_t x, int64_t y, int64_t* r) { return __builtin_add_overflow(x, y, r); },
                 [](double x, double y) { return x + y; });
}

base::Result<Number> Sub(const Number& a, const Number& b) {
  return Checked(a, b, [](int64_t x, int64_t y, int64_t* r) { return __builtin_sub_overflow(x, y, r); },
                 [](double x, double y) { return x - y; });
}

base::Result<Number> Mul(const Number& a, const Number& b) {
  return Checked(a, b, [](int64_t x, int64_t y, int64_t* r) { return __builtin_mul_overflow(x, y, r); },
                 [](double x, double y) { return x * y; });
}

base::Result<Number> Div(const Number& a, const Number& b) {
  if (b.AsDouble() == 0) return base::Fail("divide by zero");
  if (a.IsInt() && b.IsInt() && b.AsInt() != -1 && a.AsInt() % b.AsInt() == 0) {
    return Number::Int(a.AsInt() / b.AsInt());
  }
  return Number::Float(a.AsDouble() / b.AsDouble());
}

base::Result<Number> Rem(const Number& a, const Number& b) {
  if (!a.IsInt() || !b.IsInt()) return base::Fail("modulo on floating-point number");
  if (b.AsInt() == 0) return base::Fail("modulo by zero");
  if (b.AsInt() == -1) return Number::Int(0);
  return Number::Int(a.AsInt() % b.AsInt());
}

Value Value::Null() {
  Value v;
  v.kind_ = Kind::kNull;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Num(Number n) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.n_ = n;
  return v;
}

Value Value::WithRep(Kind kind, Rep rep) {
  Value v;
  v.kind_ = kind;
  v.rep_ = std::make_shared<const Rep>(std::move(rep));
  return v;
}

Value Value::String(std::string s) { return WithRep(Kind::kString, Rep{std::move(s), {}, {}}); }

Value Value::Array(std::vector<Value> elems) { return WithRep(Kind::kArray, Rep{{}, std::move(elems), {}}); }

Value Value::Set(std::vector<Value> elems) {
  std::sort(elems.begin(), elems.end());
  elems.erase(std::unique(elems.begin(), elems.end()), elems.end());
  return WithRep(Kind::kSet, Rep{{}, std::move(elems), {}});
}

Value Value::Object(std::vector<Item> items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.first < b.first; });
  // Keep the last of repeated keys.
  std::vector<Item> out;
  out.reserve(items.size());
  for (auto& it : items) {
    if (!out.empty() && out.back().first == it.first) {
      out.back() = std::move(it);
    } else {
      out.push_back(std::move(it));
    }
  }
  return WithRep(Kind::kObject, Rep{{}, {}, std::move(out)});
}

const std::string& Value::AsString() const { return rep_ && kind_ == Kind::kString ? rep_->str : kEmptyString; }
const std::vector<Value>& Value::Elements() const {
  return rep_ && (kind_ == Kind::kArray || kind_ == Kind::kSet) ? rep_->elems : kNoElems;
}
const std::vector<Item>& Value::Items() const { return rep_ && kind_ == Kind::kObject ? rep_->items : kNoItems; }

size_t Value::Size() const {
  switch (kind_) {
    case Kind::kString: return DecodeUtf8(AsString()).size();
    case Kind::kArray:
    case Kind::kSet: return Elements().size();
    case Kind::kObject: return Items().size();
    default: return 0;
  }
}

const Value* Value::Find(const Value& key) const {
  switch (kind_) {
    case Kind::kObject: {
      const auto& items = Items();
      auto it = std::lower_bound(items.begin(), items.end(), key,
                                 [](const Item& a, const Value& k) { return a.first < k; });
      if (it != items.end() && it->first == key) return &it->second;
      return nullptr;
    }
    case Kind::kArray: {
      int64_t i;
      if (key.kind() != Kind::kNumber || !key.AsNumber().ToInt(&i)) return nullptr;
      const auto& elems = Elements();
      if (i < 0 || static_cast<size_t>(i) >= elems.size()) return nullptr;
      return &elems[static_cast<size_t>(i)];
    }
    case Kind::kSet: {
      const auto& elems = Elements();
      auto it = std::lower_bound(elems.begin(), elems.end(), key);
      if (it != elems.end() && *it == key) return &*it;
      return nullptr;
    }
    default: return nullptr;
  }
}

int Value::Compare(const Value& o) const {
  if (kind_ != o.kind_) return Rank(kind_) < Rank(o.kind_) ? -1 : 1;
  switch (kind_) {
    case Kind::kUndefined:
    case Kind::kNull: return 0;
    case Kind::kBool: return b_ == o.b_ ? 0 : (b_ ? 1 : -1);
    case Kind::kNumber: return n_.Compare(o.n_);
    case Kind::kString: return AsString().compare(o.AsString()) < 0 ? -1 : (AsString() == o.AsString() ? 0 : 1);
    case Kind::kArray:
    case Kind::kSet: {
      if (rep_ == o.rep_) return 0;
      const auto& a = Elements();
      const auto& b = o.Elements();
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int c = a[i].Compare(b[i]);
        if (c != 0) return c;
      }
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    case Kind::kObject: {
      if (rep_ == o.rep_) return 0;
      const auto& a = Items();
      const auto& b = o.Items();
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int c = a[i].first.Compare(b[i].first);
        if (c != 0) return c;
        c = a[i].second.Compare(b[i].second);
        if (c != 0) return c;
      }
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
  }
  return 0;
}

std::string Value::ToString() const {
  std::string out;
  Write(out, *this, false);
  return out;
}

std::string Value::ToJson() const {
  std::string out;
  Write(out, *this, true);
  return out;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kUndefined: return "undefined";
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kSet: return "set";
    case Kind::kObject: return "object";
  }
  return "undefined";
}

base::Result<Value> ValueFromJson(std::string_view text) {
  try {
    return FromJson(nlohmann::json::parse(text));
  } catch (const TooDeep&) {
    return base::Fail(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

std::vector<uint32_t> DecodeUtf8(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace corvane::rego
