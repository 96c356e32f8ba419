/*
 * Turns Rego source text into a Module, or a query into a Body. The Lexer first scans the whole
 * text into tokens, each recording its line, column and whether a line break came before it. The
 * Parser then walks that token vector by recursive descent, with one method per precedence level
 * from membership down to primary terms and reference tails. A line break ends a literal or a rule
 * head unless it falls inside brackets (depth_). Whether in, every, contains and if count as
 * keywords depends on the version and on imports already read, which is why every import must come
 * before the first rule.
 */
#include "rego/parser.h"

#include <cctype>
#include <string>
#include <vector>

namespace corvane::rego {
namespace {

// kEof is always the last token Run emits, and Peek relies on that when it looks past the end.
enum class Tok { kIdent, kString, kNumber, kPunct, kEof };

// line and col are 1-based and give the token's first character; nl_before is set when a line
// break (blank or comment lines included) came between this token and the one before it.
struct Token {
  Tok kind = Tok::kEof;
  std::string text;  // identifier, punctuation, number literal or decoded string
  int line = 0;
  int col = 0;
  bool nl_before = false;
};

// Thrown by both the lexer and the parser; caught only in ParseModule, ParseQuery and the
// lookahead in ParseTermIn.
struct ParseError {
  int line;
  std::string message;
};

// Deep nesting is refused rather than exhausting the stack.
constexpr int kMaxDepth = 200;

// Tokenizes the whole source in one pass; src_ is a view, so the text must outlive Run.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> Run() {
    std::vector<Token> out;
    bool nl = false;
    while (true) {
      // Whitespace and comments.
      while (pos_ < src_.size()) {
        char c = src_[pos_];
        // Resetting line_start_ to the character after the break makes columns count from the new
        // line.
        if (c == '\n') {
          nl = true;
          ++line_;
          ++pos_;
          line_start_ = pos_;
        } else if (c == ' ' || c == '\t' || c == '\r') {
          ++pos_;
        } else if (c == '#') {
          while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
        } else {
          break;
        }
      }
      Token t;
      t.line = line_;
      t.col = static_cast<int>(pos_ - line_start_) + 1;
      t.nl_before = nl;
      // Only the first token after a line break carries the flag.
      nl = false;
      // The final EOF token keeps any pending line-break flag.
      if (pos_ >= src_.size()) {
        t.kind = Tok::kEof;
        out.push_back(std::move(t));
        return out;
      }
      char c = src_[pos_];
      // Keywords are not told apart here: the parser decides, because the keyword set depends on
      // imports.
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t start = pos_;
        while (pos_ < src_.size() &&
               (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) {
          ++pos_;
        }
        t.kind = Tok::kIdent;
        t.text = std::string(src_.substr(start, pos_ - start));
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && pos_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
        t.kind = Tok::kNumber;
        t.text = Number_();
      } else if (c == '"') {
        t.kind = Tok::kString;
        t.text = String_();
      } else if (c == '`') {
        t.kind = Tok::kString;
        size_t start = ++pos_;
        while (pos_ < src_.size() && src_[pos_] != '`') {
          if (src_[pos_] == '\n') {
            ++line_;
            line_start_ = pos_ + 1;
          }
          ++pos_;
        }
        // The error names the line where the raw string began, not the end of the text.
        if (pos_ >= src_.size()) throw ParseError{t.line, "non-terminated raw string"};
        t.text = std::string(src_.substr(start, pos_ - start));
        ++pos_;
      } else {
        // Two-character operators are tried first so that ":=" is not split into ':' and '='.
        static const char* kTwo[] = {":=", "==", "!=", "<=", ">="};
        t.kind = Tok::kPunct;
        for (const char* two : kTwo) {
          if (src_.substr(pos_, 2) == two) {
            t.text = two;
            break;
          }
        }
        if (t.text.empty()) {
          // Any other character is an error; a '!' not followed by '=' fails here.
          if (std::string_view("{}[]().,;:=<>+-*/%|&").find(c) == std::string_view::npos) {
            throw ParseError{line_, fmt::format("illegal token '{}'", c)};
          }
          t.text = std::string(1, c);
        }
        // Advances by one or two characters, matching the operator found.
        pos_ += t.text.size();
      }
      out.push_back(std::move(t));
    }
  }

 private:
  // Returns the literal text unconverted; Number::Parse turns it into a value later. "1.5e-3" is
  // taken whole, "1e" fails for a missing exponent, and because a '.' after digits always joins
  // the number, "1.x" fails as an invalid number.
  std::string Number_() {
    size_t start = pos_;
    auto digits = [&] {
      while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
    };
    digits();
    if (pos_ < src_.size() && src_[pos_] == '.') {
      ++pos_;
      digits();
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      size_t d = pos_;
      digits();
      if (d == pos_) throw ParseError{line_, "invalid number exponent"};
    }
    if (pos_ < src_.size() && (std::isalpha(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) {
      throw ParseError{line_, "invalid number"};
    }
    return std::string(src_.substr(start, pos_ - start));
  }

  // Called on the opening quote and returns the decoded text. A line break before the closing
  // quote is an error, so double-quoted strings stay on one line.
  std::string String_() {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') throw ParseError{line_, "non-terminated string"};
      char c = src_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash that ends the text is reported as an unterminated string, not as a bad escape.
      if (pos_ >= src_.size()) throw ParseError{line_, "non-terminated string"};
      if (!DecodeEscape(src_, pos_, out)) throw ParseError{line_, "illegal escape sequence"};
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
};

// Consumes the token vector through pos_. depth_ counts brackets open within the current term and
// makes line breaks insignificant there. nesting_ counts recursion for kMaxDepth. no_or_ stops '|'
// being read as "or", so that it can begin a comprehension body.
class Parser {
 public:
  // Version 1 or all_future_keywords turns on all four keywords; otherwise only imports turn them
  // on.
  Parser(std::string file, std::vector<Token> toks, const ParseOptions& opts)
      : file_(std::move(file)), toks_(std::move(toks)), v1_(opts.version == RegoVersion::kV1) {
    bool all = v1_ || opts.all_future_keywords;
    kw_in_ = kw_every_ = kw_contains_ = kw_if_ = all;
  }

  std::shared_ptr<Module> ParseModuleBody() {
    auto m = std::make_shared<Module>();
    m->file = file_;
    m->v1 = v1_;
    m->loc = Loc();
    if (!IsIdent("package")) Fail("expected package clause");
    Next();
    // The package path may use ["name"] segments as well as dots.
    m->package = ParseDottedPath(/*allow_brackets=*/true);
    if (m->package.empty()) Fail("invalid package path");
    while (IsIdent("import")) ParseImport(*m);
    while (Peek().kind != Tok::kEof) {
      if (IsIdent("import")) Fail("imports must come before rules");
      if (IsIdent("package")) Fail("unexpected package clause");
      ParseRule(*m);
    }
    return m;
  }

  // Literals are separated by ';' or line breaks; an empty query is an error.
  std::shared_ptr<Body> ParseQueryText() {
    auto body = std::make_shared<Body>();
    ParseLiterals(*body, "");
    if (Peek().kind != Tok::kEof) Fail(fmt::format("unexpected {}", Describe(Peek())));
    if (body->exprs.empty()) Fail("empty query");
    return body;
  }

  // The error is reported at the line of the token not yet consumed.
  [[noreturn]] void Fail(const std::string& msg) { throw ParseError{Peek().line, msg}; }

 private:
  // Past the end it returns the last token, which is always EOF, so lookahead never indexes out of
  // range.
  const Token& Peek(size_t ahead = 0) const {
    size_t i = pos_ + ahead;
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  // Stays on the EOF token, so calling Next again at the end keeps returning EOF.
  Token Next() {
    Token t = Peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  Location Loc() const { return Location{file_, Peek().line, Peek().col}; }
  bool IsPunct(std::string_view p, size_t ahead = 0) const {
    return Peek(ahead).kind == Tok::kPunct && Peek(ahead).text == p;
  }
  bool IsIdent(std::string_view id) const { return Peek().kind == Tok::kIdent && Peek().text == id; }
  // A token continues the current line: the same line, or anywhere inside brackets of a term.
  bool SameLine() const { return !Peek().nl_before || depth_ > 0; }
  void Expect(std::string_view p) {
    if (!IsPunct(p)) Fail(fmt::format("expected {} but got {}", p, Describe(Peek())));
    Next();
  }
  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEof: return "end of input";
      case Tok::kString: return "string";
      default: return fmt::format("'{}'", t.text);
    }
  }
  // The four optional keywords count only once enabled, so without them in and contains are
  // ordinary names.
  bool IsKeyword(const std::string& s) const {
    if (s == "in") return kw_in_;
    if (s == "every") return kw_every_;
    if (s == "contains") return kw_contains_;
    if (s == "if") return kw_if_;
    return s == "package" || s == "import" || s == "not" || s == "with" || s == "as" || s == "some" ||
           s == "default" || s == "else" || s == "true" || s == "false" || s == "null";
  }
  std::string ExpectVarName() {
    if (Peek().kind != Tok::kIdent || IsKeyword(Peek().text)) {
      Fail(fmt::format("expected identifier but got {}", Describe(Peek())));
    }
    return Next().text;
  }

  // Counts one level per ParseLiteral and per ParseUnary, the points every recursion passes
  // through. Example: "x := [[1]]" peaks at 4: the literal, the outer array, the inner array and
  // the 1. The destructor undoes the count even when Fail throws.
  struct DepthGuard {
    explicit DepthGuard(Parser* p) : p_(p) {
      if (++p_->nesting_ > kMaxDepth) p_->Fail("nesting too deep");
    }
    ~DepthGuard() { --p_->nesting_; }
    Parser* p_;
  };

  // A segment continues the path only on the same line.
  std::vector<std::string> ParseDottedPath(bool allow_brackets) {
    std::vector<std::string> path;
    path.push_back(ExpectVarName());
    while (true) {
      if (IsPunct(".") && !Peek().nl_before) {
        Next();
        if (Peek().kind != Tok::kIdent) Fail("expected identifier after '.'");
        path.push_back(Next().text);
      } else if (allow_brackets && IsPunct("[") && !Peek().nl_before) {
        Next();
        if (Peek().kind != Tok::kString) Fail("expected string in path");
        path.push_back(Next().text);
        Expect("]");
      } else {
        return path;
      }
    }
  }

  // future and rego imports only change the keyword flags for the rest of the parse; they are not
  // added to m.imports.
  void ParseImport(Module& m) {
    Location loc = Loc();
    Next();
    std::vector<std::string> path = ParseDottedPath(true);
    std::string alias;
    if (IsIdent("as") && !Peek().nl_before) {
      Next();
      alias = ExpectVarName();
    }
    if (path[0] == "future") {
      if (path.size() < 2 || path[1] != "keywords" || path.size() > 3) Fail("invalid import of future keywords");
      // Version 1 has every keyword already: importing one changes nothing.
      if (v1_) return;
      if (path.size() == 2) {
        kw_in_ = kw_every_ = kw_contains_ = kw_if_ = true;
      } else if (path[2] == "in") {
        kw_in_ = true;
      } else if (path[2] == "every") {
        // "every x in xs" needs in, so importing every enables both.
        kw_every_ = kw_in_ = true;
      } else if (path[2] == "contains") {
        kw_contains_ = true;
      } else if (path[2] == "if") {
        kw_if_ = true;
      } else {
        Fail(fmt::format("unexpected keyword {} in import", path[2]));
      }
      return;
    }
    if (path[0] == "rego") {
      if (path.size() != 2 || path[1] != "v1") Fail("invalid import, must be rego.v1");
      kw_in_ = kw_every_ = kw_contains_ = kw_if_ = true;
      return;
    }
    if (path[0] != "data" && path[0] != "input") Fail("invalid import path, must begin with input or data");
    // A bare "data" import needs an alias, while a bare "input" import is accepted.
    if (alias.empty() && path.size() == 1 && path[0] == "data") Fail("invalid import, data is not allowed");
    m.imports.push_back(Import{loc, std::move(path), std::move(alias)});
  }

  // ---- rules ----

  void ParseRule(Module& m) {
    // Reads the head up to the first token on a new line. The name and any string segments before
    // the first variable segment go into path; everything from that segment on goes into ref_tail.
    // Example: p.q["r"][x].s gives path p, q, r and tail x, "s".
    auto rule = std::make_shared<Rule>();
    rule->loc = Loc();
    rule->module = &m;
    if (IsIdent("default")) {
      Next();
      rule->is_default = true;
    }
    if (Peek().kind != Tok::kIdent || IsKeyword(Peek().text)) Fail(fmt::format("unexpected {}", Describe(Peek())));
    rule->path.push_back(Next().text);
    bool has_args = false;
    auto& tail = rule->ref_tail;
    while (!Peek().nl_before) {
      if (IsPunct(".")) {
        Location l = Loc();
        Next();
        if (Peek().kind != Tok::kIdent) Fail("expected identifier after '.'");
        if (tail.empty()) {
          rule->path.push_back(Next().text);
        } else {
          // Once the tail has begun, dotted names become string scalars in it so the reference
          // keeps its order.
          auto s = Scalar(l);
          s->value = Value::String(Next().text);
          tail.push_back(s);
        }
      } else if (IsPunct("[")) {
        Next();
        ++depth_;
        TermPtr t = ParseTermIn(false);
        --depth_;
        Expect("]");
        // A constant string in brackets extends path only while the tail is still empty.
        if (tail.empty() && t->kind == TermKind::kScalar && t->value.kind() == Kind::kString) {
          rule->path.push_back(t->value.AsString());
        } else {
          tail.push_back(t);
        }
      } else {
        break;
      }
    }
    // Arguments are allowed only after a plain path, so p[x](y) fails.
    if (IsPunct("(") && !Peek().nl_before) {
      if (!tail.empty()) Fail("function name must be a path");
      has_args = true;
      Next();
      ++depth_;
      if (!IsPunct(")")) {
        while (true) {
          rule->args.push_back(ParseTermIn(false));
          if (!IsPunct(",")) break;
          Next();
        }
      }
      --depth_;
      Expect(")");
    }
    bool is_set = false;
    if (kw_contains_ && IsIdent("contains") && !Peek().nl_before) {
      if (has_args) Fail("invalid contains rule head");
      Next();
      rule->key = ParseTermIn(false);
      is_set = true;
    } else if ((IsPunct(":=") || IsPunct("=")) && !Peek().nl_before) {
      Next();
      // The value is parsed with key_val on, so "k, v in xs" after := is a membership test.
      rule->value = ParseTermIn(true);
    }
    // A default rule gets an empty body and returns here, so it takes no else branches and no
    // further bodies.
    if (rule->is_default) {
      if (!rule->value) Fail("default rule must have a value");
      if (!tail.empty()) Fail("default rules must not have a variable in their head");
      rule->kind = has_args ? RuleKind::kFunction : RuleKind::kComplete;
      rule->body = std::make_shared<Body>();
      m.rules.push_back(rule);
      return;
    }
    // In version 0 a single bracketed head term without a value, such as p[x], is a set rule.
    if (!v1_ && !is_set && !rule->value && !has_args && tail.size() == 1) {
      // Version 0: "p[x] { ... }" is a set of x.
      rule->key = tail[0];
      tail.clear();
      is_set = true;
    }
    bool has_value = rule->value != nullptr;
    if (has_args) {
      rule->kind = RuleKind::kFunction;
    } else if (!tail.empty()) {
      rule->kind = RuleKind::kPartialObject;
    } else if (is_set) {
      rule->kind = RuleKind::kPartialSet;
    } else {
      rule->kind = RuleKind::kComplete;
    }
    // A body is required only when the head gives nothing else: no value, not a set and no tail.
    rule->body = ParseRuleBody(/*required=*/!has_value && !is_set && tail.empty());
    std::shared_ptr<Rule> prev = rule;
    while (IsIdent("else")) {
      if (rule->kind != RuleKind::kComplete && rule->kind != RuleKind::kFunction) {
        Fail("else keyword cannot be used on rules with variables in head");
      }
      // Each else branch copies the head (path, args, kind) and replaces the value and body. Its
      // value is parsed with key_val off.
      auto e = std::make_shared<Rule>(*rule);
      e->loc = Loc();
      e->else_rule = nullptr;
      e->value = nullptr;
      Next();
      if ((IsPunct(":=") || IsPunct("=")) && !Peek().nl_before) {
        Next();
        e->value = ParseTermIn(false);
      }
      e->body = ParseRuleBody(/*required=*/false);
      prev->else_rule = e;
      prev = e;
    }
    m.rules.push_back(rule);
    // Version 0: "p { a } { b }" defines p twice, once for each body.
    while (!v1_ && IsPunct("{") && !rule->body->exprs.empty()) {
      auto more = std::make_shared<Rule>(*rule);
      more->loc = Loc();
      more->else_rule = nullptr;
      more->body = ParseRuleBody(/*required=*/true);
      m.rules.push_back(more);
    }
  }

  // After the head: [ "if" ] ( "{" query "}" | literal ), or nothing.
  std::shared_ptr<Body> ParseRuleBody(bool required) {
    auto body = std::make_shared<Body>();
    bool has_if = false;
    if (kw_if_ && IsIdent("if") && !Peek().nl_before) {
      Next();
      has_if = true;
    }
    // After if, the '{' may be on the next line; without if it must be on the same line. In
    // version 1 a braced body without if is an error.
    if (IsPunct("{") && (has_if || !Peek().nl_before)) {
      if (!has_if && v1_) Fail("`if` keyword is required before rule body");
      Next();
      int saved = depth_;
      depth_ = 0;
      ParseLiterals(*body, "}");
      depth_ = saved;
      Expect("}");
      if (body->exprs.empty()) Fail("found empty body");
      return body;
    }
    // "p if x > 1" gives a body of exactly one literal.
    if (has_if) {
      body->exprs.push_back(ParseLiteral());
      return body;
    }
    if (required && v1_) Fail("rule must have a value or a body");
    if (required && !v1_) Fail("rule must have a value or a body");
    return body;
  }

  // ---- queries ----

  void ParseLiterals(Body& body, std::string_view closer) {
    // Returns at EOF or at closer without consuming closer; the caller expects it.
    while (true) {
      while (IsPunct(";")) Next();
      if (Peek().kind == Tok::kEof || (!closer.empty() && IsPunct(closer))) return;
      // Two literals on one line, as in "x y", need a ';' between them.
      if (!body.exprs.empty() && !Peek().nl_before && !IsPunct(";")) {
        // The previous literal must end with a new line or ";".
        if (toks_[pos_ - 1].kind != Tok::kPunct || toks_[pos_ - 1].text != ";") {
          Fail(fmt::format("unexpected {}", Describe(Peek())));
        }
      }
      body.exprs.push_back(ParseLiteral());
    }
  }

  Expr ParseLiteral() {
    DepthGuard g(this);
    Expr e;
    e.loc = Loc();
    if (IsIdent("some")) {
      Next();
      std::vector<TermPtr> terms;
      while (true) {
        terms.push_back(ParseTermOr());
        if (!IsPunct(",")) break;
        Next();
      }
      // "some k, v in xs" sets a to k and b to v; "some x in xs" sets only b.
      if (kw_in_ && IsIdent("in")) {
        Next();
        // The count is checked only once in is seen, so "some a, b, c" without in is still a plain
        // declaration.
        if (terms.size() > 2) Fail("unexpected , in some declaration");
        e.kind = ExprKind::kSomeIn;
        if (terms.size() == 2) {
          e.a = terms[0];
          e.b = terms[1];
        } else {
          e.b = terms[0];
        }
        e.domain = ParseTermOr();
      } else {
        // A declaration without in may name only variables.
        for (auto& t : terms) {
          if (t->kind != TermKind::kVar) Fail("expected var in some declaration");
        }
        e.kind = ExprKind::kSome;
        e.vars = std::move(terms);
      }
    } else if (kw_every_ && IsIdent("every")) {
      Next();
      e.kind = ExprKind::kEvery;
      std::vector<TermPtr> vars;
      while (true) {
        Location l = Loc();
        auto v = std::make_shared<Term>();
        v->kind = TermKind::kVar;
        v->loc = l;
        v->name = ExpectVarName();
        // Each _ gets its own $wN name, so two wildcards never bind together; an identifier the
        // lexer reads cannot begin with '$', so these never clash with user names.
        if (v->name == "_") v->name = fmt::format("$w{}", wildcard_++);
        vars.push_back(v);
        if (!IsPunct(",")) break;
        Next();
      }
      if (vars.size() > 2) Fail("too many variables in every");
      if (!IsIdent("in")) Fail("expected in after every variables");
      Next();
      if (vars.size() == 2) {
        e.a = vars[0];
        e.b = vars[1];
      } else {
        e.b = vars[0];
      }
      e.domain = ParseTermOr();
      Expect("{");
      e.body = std::make_shared<Body>();
      // depth_ is reset so that line breaks separate literals in the every body even when the
      // every itself sits inside brackets.
      int saved = depth_;
      depth_ = 0;
      ParseLiterals(*e.body, "}");
      depth_ = saved;
      Expect("}");
    } else {
      if (IsIdent("not")) {
        Next();
        e.negated = true;
      }
      TermPtr lhs = ParseTermIn(true);
      if ((IsPunct(":=") || IsPunct("=")) && SameLine()) {
        e.kind = IsPunct(":=") ? ExprKind::kAssign : ExprKind::kUnify;
        Next();
        e.a = lhs;
        e.b = ParseTermIn(true);
      } else {
        e.kind = ExprKind::kTerm;
        e.a = lhs;
      }
    }
    // "with" cannot begin a literal, so it continues this one even on a new line.
    while (IsIdent("with")) {
      Next();
      With w;
      w.target = ParseTermOr();
      if (!IsIdent("as")) Fail("expected as in with modifier");
      Next();
      w.value = ParseTermOr();
      e.withs.push_back(std::move(w));
    }
    return e;
  }

  // ---- terms, by precedence ----

  TermPtr Call(std::string name, std::vector<TermPtr> args, const Location& loc) {
    // Operators become calls by name, e.g. a + b becomes plus(a, b), placed at the left operand.
    auto t = std::make_shared<Term>();
    t->kind = TermKind::kCall;
    t->loc = loc;
    t->name = std::move(name);
    t->items = std::move(args);
    return t;
  }

  // Membership, the loosest binding: "x in xs", chained left to right ("a in b in c"). Where
  // key_val allows, "k, v in xs" tests for a key with its value; elsewhere the comma separates.
  TermPtr ParseTermIn(bool key_val) {
    TermPtr lhs = ParseTermRelation();
    if (!kw_in_) return lhs;
    // Parses "k, v in xs" speculatively as internal.member_3(k, v, xs). If no in follows, or
    // parsing fails, pos_ is rewound so the comma acts as an ordinary separator.
    if (key_val && IsPunct(",") && SameLine()) {
      size_t save = pos_;
      int saved_nesting = nesting_;
      try {
        Next();
        TermPtr mhs = ParseTermRelation();
        if (IsIdent("in") && SameLine()) {
          Location loc = lhs->loc;
          Next();
          TermPtr rhs = ParseTermRelation();
          lhs = Call("internal.member_3", {lhs, mhs, rhs}, loc);
        } else {
          pos_ = save;
        }
      } catch (const ParseError&) {
        pos_ = save;
        nesting_ = saved_nesting;
      }
    }
    // Chains from the left: "a in b in c" becomes member_2(member_2(a, b), c).
    while (IsIdent("in") && SameLine()) {
      Location loc = lhs->loc;
      Next();
      TermPtr rhs = ParseTermRelation();
      lhs = Call("internal.member_2", {lhs, rhs}, loc);
    }
    return lhs;
  }

  // Comparisons also chain from the left, so a == b == c becomes equal(equal(a, b), c); any other
  // punctuation ends the loop.
  TermPtr ParseTermRelation() {
    TermPtr lhs = ParseTermOr();
    while (Peek().kind == Tok::kPunct && SameLine()) {
      const std::string& p = Peek().text;
      const char* op = p == "==" ? "equal" : p == "!=" ? "neq" : p == "<" ? "lt" : p == "<=" ? "lte"
                     : p == ">" ? "gt" : p == ">=" ? "gte" : nullptr;
      if (!op) break;
      Next();
      lhs = Call(op, {lhs, ParseTermOr()}, lhs->loc);
    }
    return lhs;
  }

  TermPtr ParseTermOr() {
    TermPtr lhs = ParseTermAnd();
    // Skipped while no_or_ is set, so in {x | ...} the bar starts the comprehension body.
    while (!no_or_ && IsPunct("|") && SameLine()) {
      Next();
      lhs = Call("or", {lhs, ParseTermAnd()}, lhs->loc);
    }
    return lhs;
  }

  TermPtr ParseTermAnd() {
    TermPtr lhs = ParseTermArith();
    while (IsPunct("&") && SameLine()) {
      Next();
      lhs = Call("and", {lhs, ParseTermArith()}, lhs->loc);
    }
    return lhs;
  }

  TermPtr ParseTermArith() {
    TermPtr lhs = ParseTermFactor();
    while ((IsPunct("+") || IsPunct("-")) && SameLine()) {
      const char* op = IsPunct("+") ? "plus" : "minus";
      Next();
      lhs = Call(op, {lhs, ParseTermFactor()}, lhs->loc);
    }
    return lhs;
  }

  TermPtr ParseTermFactor() {
    TermPtr lhs = ParseUnary();
    while ((IsPunct("*") || IsPunct("/") || IsPunct("%")) && SameLine()) {
      const char* op = IsPunct("*") ? "mul" : IsPunct("/") ? "div" : "rem";
      Next();
      lhs = Call(op, {lhs, ParseUnary()}, lhs->loc);
    }
    return lhs;
  }

  // A '-' directly before a number literal is folded into a negative constant ("-3"); any other
  // operand becomes minus(0, operand), so -x is minus(0, x).
  TermPtr ParseUnary() {
    DepthGuard g(this);
    if (IsPunct("-")) {
      Location loc = Loc();
      Next();
      if (Peek().kind == Tok::kNumber && !Peek().nl_before) {
        auto t = Scalar(Loc());
        auto n = Number::Parse("-" + Next().text);
        if (!n) Fail(n.error().Message());
        t->value = Value::Num(*n);
        // ParseRefTail attaches nothing to a number, so a negative literal comes back unchanged.
        return ParseRefTail(t);
      }
      TermPtr operand = ParseUnary();
      auto zero = Scalar(loc);
      zero->value = Value::Int(0);
      return Call("minus", {zero, operand}, loc);
    }
    return ParsePrimary();
  }

  TermPtr Scalar(const Location& loc) {
    auto t = std::make_shared<Term>();
    t->kind = TermKind::kScalar;
    t->loc = loc;
    return t;
  }

  // Sets no_or_ so that a '|' after the first item starts a comprehension: [a | b] is an array
  // comprehension, and only [(a | b)] is an or.
  TermPtr ParseCollectionItem() {
    bool saved = no_or_;
    no_or_ = true;
    TermPtr t = ParseTermIn(false);
    no_or_ = saved;
    return t;
  }

  // Resets depth_ so line breaks separate the comprehension's literals, and clears no_or_. The
  // caller then consumes the closing bracket.
  TermPtr ParseBracedQueryInto(TermPtr t, std::string_view closer) {
    // After "|" of a comprehension: the query up to the closing bracket.
    t->body = std::make_shared<Body>();
    int saved = depth_;
    bool saved_or = no_or_;
    depth_ = 0;
    no_or_ = false;
    ParseLiterals(*t->body, closer);
    depth_ = saved;
    no_or_ = saved_or;
    if (t->body->exprs.empty()) Fail("empty comprehension body");
    return t;
  }

  TermPtr ParsePrimary() {
    Location loc = Loc();
    const Token& tok = Peek();
    TermPtr t;
    if (tok.kind == Tok::kNumber) {
      t = Scalar(loc);
      auto n = Number::Parse(Next().text);
      if (!n) Fail(n.error().Message());
      t->value = Value::Num(*n);
    } else if (tok.kind == Tok::kString) {
      t = Scalar(loc);
      t->value = Value::String(Next().text);
    } else if (tok.kind == Tok::kIdent) {
      if (tok.text == "true" || tok.text == "false") {
        t = Scalar(loc);
        t->value = Value::Bool(Next().text == "true");
      } else if (tok.text == "null") {
        Next();
        t = Scalar(loc);
        t->value = Value::Null();
      } else if (tok.text == "set" && IsPunct("(", 1) && IsPunct(")", 2)) {
        Next();
        Next();
        Next();
        t = std::make_shared<Term>();
        t->kind = TermKind::kSet;
        t->loc = loc;
      } else {
        // "contains" stays usable as the name of the built-in function.
        bool call_of_contains = tok.text == "contains" && IsPunct("(", 1);
        if (IsKeyword(tok.text) && !call_of_contains) Fail(fmt::format("unexpected keyword {}", tok.text));
        t = std::make_shared<Term>();
        t->kind = TermKind::kVar;
        t->loc = loc;
        t->name = Next().text;
        if (t->name == "_") t->name = fmt::format("$w{}", wildcard_++);
        // A call: name{.name}(args).
        size_t save = pos_;
        std::string name = t->name;
        // A wildcard never starts a dotted name or a call.
        bool dotted_ok = t->name[0] != '$';
        // Gathers a dotted name speculatively: a.b.c(x) calls "a.b.c". Without a '(', pos_ is
        // rewound and ParseRefTail builds the reference a.b.c instead.
        while (dotted_ok && IsPunct(".") && !Peek().nl_before && Peek(1).kind == Tok::kIdent) {
          Next();
          name += "." + Next().text;
        }
        if (dotted_ok && IsPunct("(") && !Peek().nl_before) {
          Next();
          ++depth_;
          std::vector<TermPtr> args;
          bool saved_or = no_or_;
          no_or_ = false;
          if (!IsPunct(")")) {
            while (true) {
              args.push_back(ParseTermIn(false));
              if (!IsPunct(",")) break;
              Next();
              // A trailing comma is accepted: f(a, b,).
              if (IsPunct(")")) break;
            }
          }
          no_or_ = saved_or;
          --depth_;
          Expect(")");
          t = Call(name, std::move(args), loc);
        } else {
          pos_ = save;
        }
      }
    } else if (IsPunct("(")) {
      Next();
      ++depth_;
      bool saved_or = no_or_;
      no_or_ = false;
      // Inside parentheses, key_val is on and '|' means or again.
      t = ParseTermIn(true);
      no_or_ = saved_or;
      --depth_;
      Expect(")");
    } else if (IsPunct("[")) {
      Next();
      ++depth_;
      t = std::make_shared<Term>();
      t->loc = loc;
      t->kind = TermKind::kArray;
      if (!IsPunct("]")) {
        TermPtr first = ParseCollectionItem();
        if (IsPunct("|")) {
          Next();
          t->kind = TermKind::kArrayCompr;
          t->items.push_back(first);
          ParseBracedQueryInto(t, "]");
        } else {
          t->items.push_back(first);
          while (IsPunct(",")) {
            Next();
            // A trailing comma before ']' is accepted.
            if (IsPunct("]")) break;
            t->items.push_back(ParseCollectionItem());
          }
        }
      }
      --depth_;
      Expect("]");
    } else if (IsPunct("{")) {
      Next();
      ++depth_;
      t = std::make_shared<Term>();
      t->loc = loc;
      t->kind = TermKind::kObject;
      if (!IsPunct("}")) {
        TermPtr first = ParseCollectionItem();
        // The token after the first item decides the kind: ':' makes an object, '|' a set
        // comprehension, anything else a set. {} stays an empty object.
        if (IsPunct(":")) {
          Next();
          TermPtr val = ParseCollectionItem();
          // Object entries are stored flat as key, value, key, value.
          t->items = {first, val};
          if (IsPunct("|")) {
            Next();
            t->kind = TermKind::kObjectCompr;
            ParseBracedQueryInto(t, "}");
          } else {
            while (IsPunct(",")) {
              Next();
              if (IsPunct("}")) break;
              t->items.push_back(ParseCollectionItem());
              Expect(":");
              t->items.push_back(ParseCollectionItem());
            }
          }
        } else if (IsPunct("|")) {
          Next();
          t->kind = TermKind::kSetCompr;
          t->items.push_back(first);
          ParseBracedQueryInto(t, "}");
        } else {
          t->kind = TermKind::kSet;
          t->items.push_back(first);
          while (IsPunct(",")) {
            Next();
            if (IsPunct("}")) break;
            t->items.push_back(ParseCollectionItem());
          }
        }
      }
      --depth_;
      Expect("}");
    } else {
      Fail(fmt::format("unexpected {}", Describe(tok)));
    }
    return ParseRefTail(t);
  }

  // A reference continues only on the same line. Numbers, booleans and null take no tail, so the
  // ".x" in true.x is left for the caller, which then fails; strings can be indexed.
  TermPtr ParseRefTail(TermPtr head) {
    TermPtr ref;
    while (!Peek().nl_before && (IsPunct(".") || IsPunct("["))) {
      if (!ref) {
        if (head->kind == TermKind::kScalar && head->value.kind() != Kind::kString) break;
        ref = std::make_shared<Term>();
        ref->kind = TermKind::kRef;
        ref->loc = head->loc;
        ref->items.push_back(head);
      }
      if (IsPunct(".")) {
        Next();
        if (Peek().kind != Tok::kIdent) Fail("expected identifier after '.'");
        auto s = Scalar(Loc());
        s->value = Value::String(Next().text);
        ref->items.push_back(s);
      } else {
        Next();
        ++depth_;
        bool saved_or = no_or_;
        no_or_ = false;
        ref->items.push_back(ParseTermIn(false));
        no_or_ = saved_or;
        --depth_;
        Expect("]");
      }
    }
    return ref ? ref : head;
  }

  std::string file_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  bool v1_;
  // Set from the version or options in the constructor, and turned on by imports.
  bool kw_in_, kw_every_, kw_contains_, kw_if_;
  // Open brackets within the current term; saved and reset to 0 around bodies.
  int depth_ = 0;
  // Current recursion level, checked by DepthGuard against kMaxDepth.
  int nesting_ = 0;
  bool no_or_ = false;
  // Counts per parser, so $wN names are unique within one module or query.
  int wildcard_ = 0;
};

// Formats the error as file:line: rego_parse_error: message.
base::Error ToError(const std::string& file, const ParseError& e) {
  return base::MakeError(fmt::format("{}:{}: rego_parse_error: {}", file, e.line, e.message));
}

}  // namespace

// Lexing runs inside the try, so lexer errors come back as results in the same form. Any other
// std::exception is reported without a line.
base::Result<std::shared_ptr<Module>> ParseModule(std::string_view file, std::string_view text,
                                                  const ParseOptions& options) {
  std::string f(file);
  try {
    Parser p(f, Lexer(text).Run(), options);
    return p.ParseModuleBody();
  } catch (const ParseError& e) {
    return base::Fail(ToError(f, e));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("{}: rego_parse_error: {}", f, e.what()));
  }
}

// Errors carry "query" where a file name would go.
base::Result<std::shared_ptr<Body>> ParseQuery(std::string_view text, const ParseOptions& options) {
  try {
    Parser p("query", Lexer(text).Run(), options);
    return p.ParseQueryText();
  } catch (const ParseError& e) {
    return base::Fail(ToError("query", e));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("query: rego_parse_error: {}", e.what()));
  }
}

}  // namespace corvane::rego
