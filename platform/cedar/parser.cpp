/*
 * Turns Cedar policy text into a PolicySet, and lone entity types or uids into checked values, by
 * recursive descent. The Parser pulls tokens from the Lexer through a small ring and appends
 * straight to flat vectors in the set, where nodes name their children by index, so children are
 * added before their parent. Names and strings are views into the source or into the set's texts,
 * and both must outlive whatever uses them. The first error ends the parse and is reported as
 * line:column: message.
 */
#include "platform/cedar/parser.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/hex.h"
#include "common/utf8.h"
#include "platform/cedar/extensions.h"

namespace tessaline::cedar {

namespace {

// Keywords have no kinds of their own: the lexer returns them as Ident and the parser compares the
// text, so a word can be a keyword in one place and a name in another. End comes first and is also
// Token's default, which is how the lexer signals the end of the text.
enum class Tok : std::uint8_t {
  End,
  Invalid,
  Ident,
  Int,
  Str,
  Slot,
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Comma,
  Semi,
  Dot,
  Colon,
  ColonColon,
  At,
  EqEq,
  NotEq,
  Lt,
  Le,
  Gt,
  Ge,
  AndAnd,
  OrOr,
  Bang,
  Minus,
  Plus,
  Star,
};

// The text is a view into the source, and escapes in a string body are still undecoded. The offset
// marks the token's first byte, which for a string is the opening quote and for a slot the
// question mark.
struct Token {
  Tok kind = Tok::End;
  std::string_view text;  // identifier, digits, or string body without quotes
  std::uint32_t offset = 0;
};

// Words that identifier() refuses as names. Words such as permit, when and principal are absent
// because they have meaning only by position, so they stay usable as attribute names and record
// keys.
constexpr std::array<std::string_view, 10> kReserved = {"true", "false", "if",   "then", "else",
                                                        "in",   "is",    "like", "has",  "__cedar"};

bool is_reserved(std::string_view word) {
  return std::find(kReserved.begin(), kReserved.end(), word) != kReserved.end();
}

// ASCII only and independent of the locale. A non-ASCII letter outside strings and comments
// therefore becomes an invalid token.
bool ident_start(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ident_char(char c) {
  return ident_start(c) || (c >= '0' && c <= '9');
}

// Both numbers start at 1, and the column counts bytes, so a multi-byte character advances it by
// more than one.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

// The byte length of a non-ASCII Unicode White_Space character at the
// start of `text`, or 0: the reference separates tokens by any of them.
std::size_t unicode_space_width(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // ASCII spaces are tested by the caller, so ordinary text leaves here before the table is
  // searched. The cast matters because plain char may be signed, and a byte above 0x7f would then
  // compare as negative.
  if (text.empty() || static_cast<unsigned char>(text[0]) < 0x80) return 0;
  for (std::string_view space : kSpaces)
    if (text.starts_with(space)) return space.size();
  return 0;
}

// Produces tokens on demand, so a parse holds only its lookahead and never
// a token array the size of the text.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The first character decides the token class, and identifiers and digit runs take as many
  // characters as they can. At the end of the text this returns End on every further call, with
  // the text size as its offset.
  Token next() {
    skip_space_and_comments();
    Token t;
    t.offset = static_cast<std::uint32_t>(i_);
    if (i_ >= text_.size()) return t;
    const char c = text_[i_];
    if (ident_start(c)) {
      std::size_t j = i_ + 1;
      while (j < text_.size() && ident_char(text_[j])) ++j;
      return take(t, Tok::Ident, i_, j - i_, j);
    }
    if (c >= '0' && c <= '9') {
      std::size_t j = i_ + 1;
      while (j < text_.size() && text_[j] >= '0' && text_[j] <= '9') ++j;
      return take(t, Tok::Int, i_, j - i_, j);
    }
    if (c == '"') {
      // A backslash skips two bytes, so an escaped quote does not close the string. Such a skip
      // can carry j one past the end of the text, which is why the check below uses >= rather than
      // ==.
      std::size_t j = i_ + 1;
      while (j < text_.size() && text_[j] != '"') j += text_[j] == '\\' ? 2 : 1;
      if (j >= text_.size()) return invalid(t);
      return take(t, Tok::Str, i_ + 1, j - i_ - 1, j + 1);
    }
    // Slots are recognised only so that the parser can refuse templates with a clear message. Any
    // other name after the question mark is invalid.
    if (c == '?') {
      std::size_t j = i_ + 1;
      while (j < text_.size() && ident_char(text_[j])) ++j;
      const std::string_view name = text_.substr(i_ + 1, j - i_ - 1);
      if (name != "principal" && name != "resource") return invalid(t);
      return take(t, Tok::Slot, i_ + 1, j - i_ - 1, j);
    }
    // A NUL stands in when no character follows, so the two-character operators need no bounds
    // check of their own; none of them has NUL as its second character.
    const char n = i_ + 1 < text_.size() ? text_[i_ + 1] : '\0';
    auto one = [&](Tok kind) { return take(t, kind, i_, 1, i_ + 1); };
    auto two = [&](Tok kind) { return take(t, kind, i_, 2, i_ + 2); };
    switch (c) {
      case '(':
        return one(Tok::LParen);
      case ')':
        return one(Tok::RParen);
      case '{':
        return one(Tok::LBrace);
      case '}':
        return one(Tok::RBrace);
      case '[':
        return one(Tok::LBracket);
      case ']':
        return one(Tok::RBracket);
      case ',':
        return one(Tok::Comma);
      case ';':
        return one(Tok::Semi);
      case '.':
        return one(Tok::Dot);
      case '@':
        return one(Tok::At);
      case '+':
        return one(Tok::Plus);
      case '-':
        return one(Tok::Minus);
      case '*':
        return one(Tok::Star);
      case ':':
        return n == ':' ? two(Tok::ColonColon) : one(Tok::Colon);
      case '=':
        return n == '=' ? two(Tok::EqEq) : invalid(t);
      case '!':
        return n == '=' ? two(Tok::NotEq) : one(Tok::Bang);
      case '<':
        return n == '=' ? two(Tok::Le) : one(Tok::Lt);
      case '>':
        return n == '=' ? two(Tok::Ge) : one(Tok::Gt);
      case '&':
        return n == '&' ? two(Tok::AndAnd) : invalid(t);
      case '|':
        return n == '|' ? two(Tok::OrOr) : invalid(t);
      default:
        return invalid(t);
    }
  }

 private:
  // Loops because spaces and comments can alternate freely. A comment stops before its newline,
  // which the next round consumes as a space. Two slashes inside a string never arrive here, since
  // next() reads a string whole.
  void skip_space_and_comments() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && i_ + 1 < text_.size() && text_[i_ + 1] == '/') {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
      } else if (std::size_t width = unicode_space_width(text_.substr(i_))) {
        i_ += width;
      } else {
        return;
      }
    }
  }

  // The text range and the resume point are separate because a string token drops its quotes. For
  // "ab" at offset 0, j is 3, so from is 1, length is 2 and scanning resumes at 4, behind the
  // closing quote.
  Token take(Token t, Tok kind, std::size_t from, std::size_t length, std::size_t resume) {
    t.kind = kind;
    t.text = text_.substr(from, length);
    i_ = resume;
    return t;
  }

  // Stops the token stream: everything after an invalid token is unread.
  Token invalid(Token t) {
    // The offset set by next() is kept, so the error message points at the character that could
    // not be read.
    t.kind = Tok::Invalid;
    i_ = text_.size();
    return t;
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

// Decodes one escape starting at body[i] == '\\'; advances i past it.
// `star` is set when the escape is \* (only valid inside patterns).
bool decode_escape(std::string_view body, std::size_t& i, std::string& out, bool pattern,
                   bool& star) {
  star = false;
  // A backslash needs a character after it. On success i ends behind the whole escape; on failure
  // its position has no meaning and the callers give up.
  if (i + 1 >= body.size()) return false;
  const char e = body[i + 1];
  i += 2;
  switch (e) {
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case '0':
      out.push_back('\0');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '\'':
      out.push_back('\'');
      return true;
    case '"':
      out.push_back('"');
      return true;
    case '*':
      // Outside patterns a star has no special meaning, so escaping it is an error rather than a
      // plain star.
      if (!pattern) return false;
      star = true;
      out.push_back('*');
      return true;
    // Exactly two hex digits, with the first at most 7, so the result is a single ASCII byte and
    // cannot break the UTF-8 of the text. For \x41 this gives 4 * 16 + 1 = 65, the letter A.
    case 'x': {
      if (i + 2 > body.size()) return false;
      const int hi = hex_digit_value(body[i]), lo = hex_digit_value(body[i + 1]);
      if (hi < 0 || lo < 0 || hi > 7) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      return true;
    }
    case 'u': {
      if (i >= body.size() || body[i] != '{') return false;
      ++i;
      std::uint32_t cp = 0;
      int digits = 0;
      while (i < body.size() && body[i] != '}') {
        const int d = hex_digit_value(body[i]);
        // Counting before the multiplication keeps cp to six hex digits, at most 0xffffff, so the
        // 32-bit value cannot overflow however long the digit run is.
        if (d < 0 || ++digits > 6) return false;
        cp = cp * 16 + static_cast<std::uint32_t>(d);
        ++i;
      }
      if (i >= body.size() || digits == 0) return false;
      ++i;
      // Surrogates and values above the Unicode maximum are not characters and have no valid UTF-8
      // encoding.
      if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
      append_utf8(out, cp);
      return true;
    }
    default:
      return false;
  }
}

class Parser {
 public:
  // Neither argument is copied: the text must outlive the views taken from it, and the set must
  // outlive the parser. The lexer gets the same text as text_, so token offsets can be turned into
  // positions directly.
  Parser(std::string_view text, PolicySet& out) : text_(text), lexer_(text), set_(out) {}

  // Empty text, or text of only spaces and comments, gives a set without policies. An invalid
  // token cannot make the loop spin, because policy() fails on it.
  Result<void> policies() {
    depths_.reserve(set_.nodes.capacity());
    while (peek().kind != Tok::End) {
      TRY(policy());
      // Checked between policies rather than in add(), which returns a plain index and has no way
      // to fail.
      if (too_deep_) return error("expression nests too deeply");
    }
    return {};
  }

  // The returned name may live in the set's texts, when it has several components, so it is valid
  // only as long as that set.
  Result<std::string_view> entity_type_only() {
    const std::string_view name = TRY(path_to_end());
    if (peek().kind != Tok::End) return error("unexpected token");
    return name;
  }

  Result<Value> entity_uid_only() {
    if (peek().kind != Tok::Ident) return error("expected an entity reference");
    const Value v = TRY(entity_literal());
    if (peek().kind != Tok::End) return error("unexpected token");
    return v;
  }

 private:
  // ---- token access: a ring of up to kLookahead tokens read ahead.
  static constexpr std::size_t kLookahead = 4;

  // Fills the ring just far enough to see the token asked for. The argument must stay below
  // kLookahead, or unread tokens would be overwritten. The reference is good only until the slot
  // is reused, so callers that go on reading copy the token.
  const Token& peek(std::size_t ahead = 0) {
    while (buffered_ <= ahead) {
      ring_[(head_ + buffered_) % kLookahead] = lexer_.next();
      ++buffered_;
    }
    return ring_[(head_ + ahead) % kLookahead];
  }
  Token next() {
    const Token t = peek();
    // End and Invalid are never consumed, so every later peek sees them again and an error raised
    // afterwards still has a token to point at.
    if (t.kind != Tok::End && t.kind != Tok::Invalid) {
      head_ = (head_ + 1) % kLookahead;
      --buffered_;
    }
    return t;
  }
  bool accept(Tok kind) {
    if (peek().kind != kind) return false;
    next();
    return true;
  }
  bool peek_word(std::string_view word, std::size_t ahead = 0) {
    return peek(ahead).kind == Tok::Ident && peek(ahead).text == word;
  }

  // Reports at the current token. An invalid token replaces the caller's message, since what was
  // expected there matters less than the unreadable text.
  std::unexpected<Error> error(std::string_view what) {
    const Token& t = peek();
    return error_at(t.offset, t.kind == Tok::Invalid ? std::string_view("invalid token") : what);
  }
  std::unexpected<Error> error_at(std::uint32_t offset, std::string_view what) const {
    const Position p = position_of(text_, offset);
    return fail(std::to_string(p.line) + ":" + std::to_string(p.column) + ": " + std::string(what));
  }

  Result<void> expect(Tok kind, std::string_view what) {
    if (!accept(kind)) return error(std::string("expected ") + std::string(what));
    return {};
  }

  // ---- storage
  std::string_view store(std::string text) {
    // Views returned earlier must survive later calls, so texts has to be a container that leaves
    // its strings in place as it grows.
    set_.texts.push_back(std::move(text));
    return set_.texts.back();
  }

  // Every node records its depth; a tree deeper than kMaxDepth is refused
  // once the text is read, which bounds the evaluator's recursion.
  static constexpr std::uint16_t kMaxDepth = 400;

  // The single place where nodes are appended, which keeps depths_ parallel to set_.nodes.
  // Children must have been added already, because their depths are looked up by index.
  NodeIndex add(Node node) {
    std::uint16_t depth = 0;
    auto deeper = [&](NodeIndex child) {
      if (child != kNoNode) depth = std::max(depth, depths_[child]);
    };
    deeper(node.a);
    deeper(node.b);
    deeper(node.c);
    // These are the operators whose operands sit in set_.lists; the others are covered by a, b and
    // c above. A new operator with a list has to be named here, or its children would escape the
    // depth limit.
    if (node.op == Op::Set || node.op == Op::Record || node.op == Op::ExtCall ||
        node.op == Op::And || node.op == Op::Or)
      for (std::uint32_t i = 0; i < node.list_size; ++i) deeper(set_.lists[node.list_begin + i]);
    if (depth >= kMaxDepth) too_deep_ = true;
    // A leaf gets 1 and a parent one more than its deepest child. A child at 399 gives 400, which
    // is allowed; a child at 400 sets too_deep_ and the stored value stays at 400, so it cannot
    // wrap however long the text goes on.
    depths_.push_back(static_cast<std::uint16_t>(std::min<int>(depth + 1, kMaxDepth)));
    set_.nodes.push_back(node);
    return static_cast<NodeIndex>(set_.nodes.size() - 1);
  }
  NodeIndex unary(Op op, NodeIndex a) {
    Node n;
    n.op = op;
    n.a = a;
    return add(n);
  }
  NodeIndex binary(Op op, NodeIndex a, NodeIndex b) {
    Node n;
    n.op = op;
    n.a = a;
    n.b = b;
    return add(n);
  }
  NodeIndex literal(Value v) {
    set_.literals.push_back(std::move(v));
    Node n;
    n.op = Op::Literal;
    n.index = static_cast<std::uint32_t>(set_.literals.size() - 1);
    return add(n);
  }
  NodeIndex variable(Variable v) {
    Node n;
    n.op = Op::Var;
    n.variable = v;
    return add(n);
  }
  NodeIndex list_node(Op op, const std::vector<NodeIndex>& children) {
    Node n;
    n.op = op;
    // The children are complete before this point, so any lists nested in them are already stored
    // and this run stays contiguous.
    n.list_begin = static_cast<std::uint32_t>(set_.lists.size());
    n.list_size = static_cast<std::uint32_t>(children.size());
    set_.lists.insert(set_.lists.end(), children.begin(), children.end());
    return add(n);
  }

  // ---- texts
  Result<std::string_view> string_body(const Token& t) {
    // Without escapes the source bytes are the value, so the view is returned without a copy. Only
    // a body that changes in decoding is stored.
    if (t.text.find('\\') == std::string_view::npos) return t.text;
    std::string out;
    std::size_t i = 0;
    while (i < t.text.size()) {
      if (t.text[i] != '\\') {
        out.push_back(t.text[i++]);
        continue;
      }
      bool star = false;
      if (!decode_escape(t.text, i, out, false, star))
        return error_at(t.offset, "invalid escape in string literal");
    }
    return store(std::move(out));
  }

  // Splits the pattern into literal runs and wildcards. For a**b\* the parts are the run a, one
  // wildcard and the run b*: the second star finds a wildcard last and adds nothing, and the
  // escaped star is an ordinary character of the run. An empty pattern gives no parts.
  Result<std::uint32_t> pattern_body(const Token& t) {
    std::vector<PatternPart> parts;
    std::string run;
    auto flush = [&] {
      if (!run.empty()) {
        parts.push_back({false, store(std::move(run))});
        // A moved-from string has unspecified content, so it is cleared before the next run is
        // collected.
        run.clear();
      }
    };
    std::size_t i = 0;
    while (i < t.text.size()) {
      const char c = t.text[i];
      if (c == '*') {
        flush();
        if (parts.empty() || !parts.back().wildcard) parts.push_back({true, {}});
        ++i;
      } else if (c == '\\') {
        bool star = false;
        if (!decode_escape(t.text, i, run, true, star))
          return error_at(t.offset, "invalid escape in pattern");
      } else {
        run.push_back(c);
        ++i;
      }
    }
    flush();
    set_.patterns.push_back(std::move(parts));
    return static_cast<std::uint32_t>(set_.patterns.size() - 1);
  }

  // For names the policy author chooses. The token is consumed before the reserved check, so the
  // error uses its saved offset instead of the current position.
  Result<std::string_view> identifier(std::string_view what) {
    if (peek().kind != Tok::Ident) return error(std::string("expected ") + std::string(what));
    const Token t = next();
    if (is_reserved(t.text))
      return error_at(t.offset, "this identifier is reserved: " + std::string(t.text));
    return t.text;
  }

  // A path of identifiers joined by ::, stopping before `::"`.
  Result<std::string_view> path_components(std::vector<std::string_view>& parts) {
    const std::uint32_t start = peek().offset;
    parts.push_back(TRY(identifier("a name")));
    // Two tokens of lookahead are needed: the separator may also introduce the quoted id of an
    // entity, and then it has to be left for the caller.
    while (peek().kind == Tok::ColonColon && peek(1).kind == Tok::Ident) {
      next();
      parts.push_back(TRY(identifier("a name")));
    }
    for (std::string_view part : parts)
      if (part == "__cedar")
        return error_at(start, "the name contains `__cedar`, which is reserved");
    if (parts.size() == 1) return parts[0];
    // Joining the components removes spaces and comments around the separators, so A :: B is
    // stored as A::B and equal types compare equal as text. A single component needs no joining
    // and stays a view into the source.
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) joined += "::";
      joined += parts[i];
    }
    return store(std::move(joined));
  }

  Result<std::string_view> path_to_end() {
    std::vector<std::string_view> parts;
    return path_components(parts);
  }

  // Path "::" string
  Result<Value> entity_literal() {
    std::vector<std::string_view> parts;
    const std::string_view type = TRY(path_components(parts));
    if (!accept(Tok::ColonColon) || peek().kind != Tok::Str)
      return error("expected an entity reference");
    const std::string_view id = TRY(string_body(next()));
    return Value::entity(type, id);
  }

  // ---- policies
  Result<void> policy() {
    // Annotations are checked and then dropped: names must be unique within the policy, and a
    // value is optional but must be a well-formed string. Reserved words are accepted as names
    // here because only the token kind is tested.
    std::vector<std::string_view> annotations;
    while (accept(Tok::At)) {
      if (peek().kind != Tok::Ident) return error("expected an annotation name");
      const Token key = next();
      if (std::find(annotations.begin(), annotations.end(), key.text) != annotations.end())
        return error_at(key.offset, "duplicate annotation: @" + std::string(key.text));
      annotations.push_back(key.text);
      if (accept(Tok::LParen)) {
        if (peek().kind != Tok::Str) return error("expected an annotation value");
        TRY(string_body(next()));
        TRY(expect(Tok::RParen, "`)`"));
      }
    }
    Policy p;
    if (peek_word("permit")) {
      p.effect = Effect::Permit;
    } else if (peek_word("forbid")) {
      p.effect = Effect::Forbid;
    } else {
      return error("expected `permit` or `forbid`");
    }
    next();
    TRY(expect(Tok::LParen, "`(`"));
    std::vector<NodeIndex> parts;
    // The loop index is cast to Variable below, so this order must match the first three values of
    // that enum.
    static constexpr std::string_view kVariables[] = {"principal", "action", "resource"};
    for (int i = 0; i < 3; ++i) {
      if (i > 0) TRY(expect(Tok::Comma, "`,`"));
      if (!peek_word(kVariables[i]))
        return error("expected the variable `" + std::string(kVariables[i]) + "`");
      next();
      if (auto constraint = TRY(scope_constraint(static_cast<Variable>(i))); constraint != kNoNode)
        parts.push_back(constraint);
    }
    // One trailing comma after the resource is optional, so the result is ignored on purpose.
    accept(Tok::Comma);
    TRY(expect(Tok::RParen, "`)`"));
    while (peek_word("when") || peek_word("unless")) {
      const bool when = next().text == "when";
      TRY(expect(Tok::LBrace, "`{`"));
      if (peek().kind == Tok::RBrace) return error("condition clause cannot be empty");
      const NodeIndex body = TRY(expression());
      TRY(expect(Tok::RBrace, "`}`"));
      // An unless clause is stored as the negation of its body, so all parts can be joined by one
      // And.
      parts.push_back(when ? body : unary(Op::Not, body));
    }
    TRY(expect(Tok::Semi, "`;`"));
    // Scope constraints come first, then the clauses in source order. A policy with neither gets
    // kNoNode instead of a node.
    p.condition = parts.empty() ? kNoNode : junction(Op::And, parts);
    // The id is the position in the set, counted from 0, so the first policy is policy0.
    p.id = "policy" + std::to_string(set_.policies.size());
    set_.policies.push_back(std::move(p));
    return {};
  }

  Result<Value> scope_entity(Variable var) {
    if (peek().kind == Tok::Slot) return error("templates are not accepted in a static policy set");
    if (peek().kind != Tok::Ident) return error("expected an entity reference");
    // Saved before the literal is consumed, so a wrong action type is reported at the start of the
    // reference.
    const std::uint32_t at = peek().offset;
    Value v = TRY(entity_literal());
    if (var == Variable::Action) {
      const std::string_view type = v.entity_type();
      // The suffix is eight characters long, so the size test asks for a namespace in front of it.
      // Action and Shop::Action pass, while MyAction does not.
      if (type != "Action" && !(type.size() > 8 && type.ends_with("::Action")))
        return error_at(at, "expected an entity uid with type `Action`");
    }
    return v;
  }

  // Builds the test for one scope variable, or returns kNoNode when the variable stands alone and
  // matches anything.
  Result<NodeIndex> scope_constraint(Variable var) {
    if (accept(Tok::EqEq)) {
      const Value v = TRY(scope_entity(var));
      return binary(Op::Eq, variable(var), literal(v));
    }
    if (peek_word("in")) {
      next();
      // The bracketed list is allowed for actions only. It becomes a single literal set, so the
      // test stays one In node whatever its length; an empty list and a trailing comma are
      // accepted.
      if (var == Variable::Action && accept(Tok::LBracket)) {
        SetElements elements;
        while (peek().kind != Tok::RBracket) {
          elements.push_back(TRY(scope_entity(var)));
          if (!accept(Tok::Comma)) break;
        }
        TRY(expect(Tok::RBracket, "`]`"));
        return binary(Op::In, variable(var), literal(Value::set(std::move(elements))));
      }
      const Value v = TRY(scope_entity(var));
      return binary(Op::In, variable(var), literal(v));
    }
    if (peek_word("is")) {
      if (var == Variable::Action) return error("`is` cannot appear in the action scope");
      next();
      Node n;
      n.op = Op::Is;
      n.a = variable(var);
      n.name = TRY(path_to_end());
      if (peek_word("in")) {
        next();
        n.b = literal(TRY(scope_entity(var)));
      }
      return add(n);
    }
    return kNoNode;
  }

  // ---- expressions
  // Nesting beyond this is refused rather than recursed into, so no text
  // can exhaust the stack of the parser or of the evaluator after it. The
  // reference engine itself fails well before this depth.
  static constexpr int kMaxNesting = 256;

  // Every recursive route through the grammar, such as parentheses, lists, records, call arguments
  // and the branches of an if, comes back here. Long chains such as 1 + 1 + 1 or a.b.c are built
  // by loops and do not count here, though they deepen the tree; the depth kept by add() covers
  // them.
  Result<NodeIndex> expression() {
    if (nesting_ >= kMaxNesting) return error("expression nests too deeply");
    ++nesting_;
    // Held in a variable rather than unwrapped with TRY, so the counter is restored on failure
    // too.
    auto result = unnested_expression();
    --nesting_;
    return result;
  }

  Result<NodeIndex> unnested_expression() {
    // An if is recognised only at the start of an expression. As an operand, as in 1 + if, it has
    // to be parenthesised, because elsewhere the word is refused as reserved.
    if (peek_word("if")) {
      next();
      Node n;
      n.op = Op::If;
      n.a = TRY(expression());
      if (!peek_word("then")) return error("expected `then`");
      next();
      n.b = TRY(expression());
      if (!peek_word("else")) return error("expected `else`");
      next();
      n.c = TRY(expression());
      return add(n);
    }
    return or_expression();
  }

  // Chains of && and of || become one node with a list of operands, so a
  // long chain is evaluated by a loop, not by recursion.
  Result<NodeIndex> or_expression() {
    std::vector<NodeIndex> operands{TRY(and_expression())};
    while (accept(Tok::OrOr)) operands.push_back(TRY(and_expression()));
    return junction(Op::Or, operands);
  }

  Result<NodeIndex> and_expression() {
    std::vector<NodeIndex> operands{TRY(relation())};
    while (accept(Tok::AndAnd)) operands.push_back(TRY(relation()));
    return junction(Op::And, operands);
  }

  NodeIndex junction(Op op, const std::vector<NodeIndex>& operands) {
    // A single operand is returned as it is, so an expression without && or || gains no wrapper
    // nodes. The list must not be empty.
    return operands.size() == 1 ? operands[0] : list_node(op, operands);
  }

  // Looks without consuming, so at_relation_word() can use it as a plain test and relation()
  // advances by itself.
  std::optional<Op> relational_operator() {
    switch (peek().kind) {
      case Tok::EqEq:
        return Op::Eq;
      case Tok::NotEq:
        return Op::Ne;
      case Tok::Lt:
        return Op::Lt;
      case Tok::Le:
        return Op::Le;
      case Tok::Gt:
        return Op::Gt;
      case Tok::Ge:
        return Op::Ge;
      default:
        break;
    }
    if (peek_word("in")) return Op::In;
    return std::nullopt;
  }

  bool at_relation_word() {
    return relational_operator().has_value() || peek_word("has") || peek_word("like") ||
           peek_word("is");
  }

  // Both sides are additive expressions, so a + 1 < b compares the sum. At most one relation is
  // taken per call.
  Result<NodeIndex> relation() {
    const NodeIndex left = TRY(additive());
    NodeIndex result = left;
    if (auto op = relational_operator()) {
      next();
      result = binary(*op, left, TRY(additive()));
    } else if (peek_word("has")) {
      next();
      result = TRY(has_chain(left));
    } else if (peek_word("like")) {
      next();
      if (peek().kind != Tok::Str) return error("expected a pattern string after `like`");
      Node n;
      n.op = Op::Like;
      n.a = left;
      n.index = TRY(pattern_body(next()));
      result = add(n);
    } else if (peek_word("is")) {
      next();
      Node n;
      n.op = Op::Is;
      n.a = left;
      n.name = TRY(path_to_end());
      if (peek_word("in")) {
        next();
        n.b = TRY(additive());
      }
      result = add(n);
    } else {
      return result;
    }
    // Catches a == b == c, and also mixed forms such as a has b == c, with a message that names
    // the remedy.
    if (at_relation_word())
      return error("relational operators must be parenthesised to be chained");
    return result;
  }

  // `e has a.b.c` means `e has a && e.a has b && e.a.b has c`.
  Result<NodeIndex> has_chain(NodeIndex subject) {
    std::vector<std::string_view> names;
    // A quoted name can be any string, including a reserved word, but it stands for one attribute
    // and cannot be continued with dots.
    if (peek().kind == Tok::Str) {
      names.push_back(TRY(string_body(next())));
    } else {
      names.push_back(TRY(identifier("an attribute name")));
      while (peek().kind == Tok::Dot && peek(1).kind == Tok::Ident) {
        next();
        names.push_back(TRY(identifier("an attribute name")));
      }
    }
    std::vector<NodeIndex> tests;
    // The node that reads a prefix is shared between the next test and the next read, so a.b.c
    // needs three HasAttr nodes and two GetAttr nodes. Sharing works because nodes refer to each
    // other by index and are not changed here.
    NodeIndex target = subject;
    for (std::size_t i = 0; i < names.size(); ++i) {
      Node test;
      test.op = Op::HasAttr;
      test.a = target;
      test.name = names[i];
      tests.push_back(add(test));
      if (i + 1 < names.size()) {
        Node get;
        get.op = Op::GetAttr;
        get.a = target;
        get.name = names[i];
        target = add(get);
      }
    }
    return junction(Op::And, tests);
  }

  // The loop makes the operators left-associative: 10 - 3 - 2 becomes Sub(Sub(10, 3), 2), which is
  // 5.
  Result<NodeIndex> additive() {
    NodeIndex left = TRY(multiplicative());
    while (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
      const Op op = next().kind == Tok::Plus ? Op::Add : Op::Sub;
      left = binary(op, left, TRY(multiplicative()));
    }
    return left;
  }

  Result<NodeIndex> multiplicative() {
    NodeIndex left = TRY(unary_expression());
    while (accept(Tok::Star)) left = binary(Op::Mul, left, TRY(unary_expression()));
    return left;
  }

  // Accepts up to four equal prefix operators. Mixing them, as in !-x, is refused. Attribute and
  // method access bind tighter, so !a.b negates the value of a.b.
  Result<NodeIndex> unary_expression() {
    const Tok kind = peek().kind;
    if (kind != Tok::Bang && kind != Tok::Minus) return member();
    int count = 0;
    while (peek().kind == kind) {
      next();
      if (++count > 4) return error("too many unary operators");
    }
    if (peek().kind == Tok::Bang || peek().kind == Tok::Minus) return error("unexpected token");
    if (kind == Tok::Bang) {
      NodeIndex inner = TRY(member());
      for (int i = 0; i < count; ++i) inner = unary(Op::Not, inner);
      return inner;
    }
    NodeIndex inner = kNoNode;
    if (peek().kind == Tok::Int) {
      // The first minus belongs to the literal, so the smallest long is writable.
      const Token t = next();
      const std::int64_t value = TRY(integer_literal(t, true));
      // Accesses apply to the negative literal itself. For --5 the count is 2: one minus goes into
      // the literal -5 and the other remains as a Neg node around it. A parenthesised number takes
      // the other branch, so its minus is always a Neg node.
      inner = TRY(accesses(literal(Value::long_value(value))));
      --count;
    } else {
      inner = TRY(member());
    }
    for (int i = 0; i < count; ++i) inner = unary(Op::Neg, inner);
    return inner;
  }

  Result<std::int64_t> integer_literal(const Token& t, bool negative) {
    std::uint64_t magnitude = 0;
    for (char c : t.text) {
      // Catches digit runs too long even for 64 unsigned bits; the signed limit is tested
      // afterwards. Leading zeros are harmless, so 007 is 7.
      if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude))
        return error_at(t.offset, "integer literal is too large");
    }
    const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    if (magnitude > limit) return error_at(t.offset, "integer literal is too large");
    // The magnitude 2^63 has no positive counterpart as a signed value, so INT64_MIN is returned
    // directly and only smaller magnitudes are negated.
    if (negative) return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
  }

  Result<NodeIndex> member() { return accesses(TRY(primary())); }

  // Called after the opening bracket. The loop tests for the closing token again after each comma,
  // so an empty list and one trailing comma are accepted, but a lone comma is not.
  Result<std::vector<NodeIndex>> expression_list(Tok close) {
    std::vector<NodeIndex> items;
    while (peek().kind != close) {
      items.push_back(TRY(expression()));
      if (!accept(Tok::Comma)) break;
    }
    if (!accept(close)) return error("expected the end of the list");
    return items;
  }

  // Each round wraps the subject in another node, so a.b.c becomes a read of c from a read of b
  // from a.
  Result<NodeIndex> accesses(NodeIndex subject) {
    for (;;) {
      if (accept(Tok::Dot)) {
        if (peek().kind != Tok::Ident) return error("expected an attribute or method name");
        const Token name = next();
        if (accept(Tok::LParen)) {
          std::vector<NodeIndex> args = TRY(expression_list(Tok::RParen));
          subject = TRY(method_call(name, subject, std::move(args)));
          continue;
        }
        // Tested only once no parenthesis follows, because a method name is looked up in
        // method_call() instead. An attribute with a reserved name is still reachable through the
        // index form, which yields the same kind of node.
        if (is_reserved(name.text))
          return error_at(name.offset, "this identifier is reserved: " + std::string(name.text));
        Node get;
        get.op = Op::GetAttr;
        get.a = subject;
        get.name = name.text;
        subject = add(get);
      } else if (peek().kind == Tok::LBracket) {
        next();
        if (peek().kind != Tok::Str) return error("expected a string index");
        Node get;
        get.op = Op::GetAttr;
        get.a = subject;
        get.name = TRY(string_body(next()));
        TRY(expect(Tok::RBracket, "`]`"));
        subject = add(get);
      } else {
        return subject;
      }
    }
  }

  Result<NodeIndex> method_call(const Token& name, NodeIndex receiver,
                                std::vector<NodeIndex> args) {
    struct Builtin {
      std::string_view name;
      Op op;
      // Counts the arguments without the receiver, unlike ExtensionInfo::arity, which includes it.
      // Values other than 0 and 1 would need more than the unary and binary nodes built below.
      std::size_t arity;
    };
    static constexpr Builtin kBuiltins[] = {
        {"contains", Op::Contains, 1},       {"containsAll", Op::ContainsAll, 1},
        {"containsAny", Op::ContainsAny, 1}, {"isEmpty", Op::IsEmpty, 0},
        {"getTag", Op::GetTag, 1},           {"hasTag", Op::HasTag, 1},
    };
    for (const Builtin& builtin : kBuiltins) {
      if (builtin.name != name.text) continue;
      if (args.size() != builtin.arity)
        return error_at(name.offset, "call to `" + std::string(name.text) +
                                         "` has the wrong number of arguments");
      return builtin.arity == 0 ? unary(builtin.op, receiver)
                                : binary(builtin.op, receiver, args[0]);
    }
    auto extension = find_extension(name.text);
    if (!extension)
      return error_at(name.offset, "`" + std::string(name.text) + "` is not a valid method");
    if (!extension->is_method)
      return error_at(name.offset, "`" + std::string(name.text) + "` is a function, not a method");
    // Extensions expect the receiver as their first argument. The number of arguments is not
    // checked here; call_extension treats a wrong count as an error.
    args.insert(args.begin(), receiver);
    Node n;
    n.function = extension->function;
    return extension_node(n, args);
  }

  NodeIndex extension_node(Node n, const std::vector<NodeIndex>& args) {
    // list_node() has no parameter for the function, so it is filled in once the node exists. Only
    // the function field of n is used.
    const NodeIndex index = list_node(Op::ExtCall, args);
    set_.nodes[index].function = n.function;
    return index;
  }

  Result<NodeIndex> primary() {
    // A copy, because next() frees the ring slot and later lookahead may overwrite it.
    const Token t = peek();
    switch (t.kind) {
      case Tok::Int:
        next();
        return literal(Value::long_value(TRY(integer_literal(t, false))));
      case Tok::Str:
        next();
        return literal(Value::string(TRY(string_body(t))));
      case Tok::Slot:
        return error("templates are not accepted in a static policy set");
      case Tok::LParen: {
        next();
        const NodeIndex inner = TRY(expression());
        TRY(expect(Tok::RParen, "`)`"));
        return inner;
      }
      case Tok::LBracket: {
        next();
        // A list in an expression stays a node with operands, since its elements can be any
        // expression and need not be constants.
        return list_node(Op::Set, TRY(expression_list(Tok::RBracket)));
      }
      case Tok::LBrace:
        next();
        return record_literal();
      case Tok::Ident:
        break;
      default:
        return error("unexpected token");
    }
    if (t.text == "true" || t.text == "false") {
      next();
      return literal(Value::boolean(t.text == "true"));
    }
    // A variable name followed by :: starts a path instead, so an entity type may be called
    // principal or context.
    if (peek(1).kind != Tok::ColonColon) {
      static constexpr std::pair<std::string_view, Variable> kVariables[] = {
          {"principal", Variable::Principal},
          {"action", Variable::Action},
          {"resource", Variable::Resource},
          {"context", Variable::Context}};
      for (const auto& [word, var] : kVariables) {
        if (t.text == word) {
          next();
          return variable(var);
        }
      }
    }
    // An entity reference or a function call.
    const std::uint32_t at = t.offset;
    std::vector<std::string_view> parts;
    const std::string_view path = TRY(path_components(parts));
    if (accept(Tok::ColonColon)) {
      if (peek().kind != Tok::Str) return error("expected an entity identifier string");
      const std::string_view id = TRY(string_body(next()));
      return literal(Value::entity(path, id));
    }
    if (accept(Tok::LParen)) {
      std::vector<NodeIndex> args = TRY(expression_list(Tok::RParen));
      // Extension functions have no namespace, so a name with several components is never looked
      // up and is reported as not a valid function.
      auto extension = parts.size() == 1 ? find_extension(path) : std::nullopt;
      if (!extension) return error_at(at, "`" + std::string(path) + "` is not a valid function");
      if (extension->is_method)
        return error_at(at, "`" + std::string(path) + "` is a method, not a function");
      Node n;
      n.function = extension->function;
      return extension_node(n, args);
    }
    return error_at(at, "unexpected identifier `" + std::string(path) + "`");
  }

  Result<NodeIndex> record_literal() {
    // Keys are compared after decoding, so a and "a" count as duplicates.
    std::vector<std::pair<std::string_view, NodeIndex>> fields;
    while (peek().kind != Tok::RBrace) {
      std::string_view key;
      if (peek().kind == Tok::Str) {
        key = TRY(string_body(next()));
      } else {
        key = TRY(identifier("a record key"));
      }
      TRY(expect(Tok::Colon, "`:`"));
      const NodeIndex value = TRY(expression());
      for (const auto& field : fields)
        if (field.first == key)
          return error("duplicate key `" + std::string(key) + "` in record literal");
      fields.emplace_back(key, value);
      if (!accept(Tok::Comma)) break;
    }
    TRY(expect(Tok::RBrace, "`}`"));
    // Fields are kept in byte order of their keys, so {b: 1, a: 2} is stored as a, b. The value
    // nodes themselves were still created in source order.
    std::sort(fields.begin(), fields.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    Node n;
    n.op = Op::Record;
    // Read only after all values are parsed, because lists nested in them go into the same vector.
    // In {a: [1, 2]} the inner set takes entries 0 and 1, so the record starts at 2 and
    // record_names is padded to size 2 before the key is added.
    n.list_begin = static_cast<std::uint32_t>(set_.lists.size());
    n.list_size = static_cast<std::uint32_t>(fields.size());
    // record_names runs parallel to lists, so pad it up to the same start.
    set_.record_names.resize(set_.lists.size());
    for (const auto& [key, value] : fields) {
      set_.lists.push_back(value);
      set_.record_names.push_back(key);
    }
    return add(n);
  }

  std::string_view text_;
  Lexer lexer_;
  std::array<Token, kLookahead> ring_{};
  std::size_t head_ = 0;
  std::size_t buffered_ = 0;
  int nesting_ = 0;
  std::vector<std::uint16_t> depths_;  // parallel to set_.nodes
  // Once set it stays set, and policies() turns it into an error after the current policy.
  bool too_deep_ = false;
  PolicySet& set_;
};

}  // namespace

Result<PolicySet> parse_policy_set(std::string_view text) {
  PolicySet set;
  // The text is copied into the set first and only the copy is parsed, so the views in the result
  // do not depend on the caller's buffer.
  set.texts.emplace_back(text);
  const std::string_view source = set.texts.back();
  // About one node per eight bytes of policy text.
  set.nodes.reserve(source.size() / 8 + 8);
  // An estimate that only saves reallocations: 800 bytes of text reserve 108 nodes and 29
  // literals, and both still grow if needed.
  set.literals.reserve(source.size() / 32 + 4);
  Parser parser(source, set);
  TRY(parser.policies());
  return set;
}

Result<std::string_view> parse_entity_type(std::string_view text) {
  // The scratch set only holds strings built during the parse and is gone on return.
  PolicySet scratch;
  Parser parser(text, scratch);
  const std::string_view name = TRY(parser.entity_type_only());
  // A type written as data must already be in its normal form: no spaces
  // or comments around the separators.
  if (name != text)
    return fail("the entity type `" + std::string(text) + "` is not in normal form");
  // Returns the caller's text and not name, which may point into scratch. The two are equal by
  // now.
  return text;
}

Result<Value> parse_entity_uid(std::string_view text, std::deque<std::string>& storage) {
  PolicySet scratch;
  Parser parser(text, scratch);
  const Value v = TRY(parser.entity_uid_only());
  // The parsed strings may lie in the input or in scratch, so both are copied into the caller's
  // storage, which must outlive the value. Adding to the end of a deque leaves existing elements
  // in place, so the type view stays valid when the id is added.
  storage.emplace_back(v.entity_type());
  const std::string_view type = storage.back();
  storage.emplace_back(v.entity_id());
  return Value::entity(type, storage.back());
}

}  // namespace tessaline::cedar
