#include "platform/shell/json_scan.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/canonical_text.h"
#include "common/json.h"
#include "common/json_members.h"
#include "common/utf8.h"

namespace tessaline::shell::json_scan {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A value that runs into the end of the text is cut short rather than
// malformed: the reader of a request line says which.
Result<std::size_t> invalid(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return fail(std::string(kTruncated));
  return fail("invalid JSON at byte " + std::to_string(pos));
}

Result<std::size_t> skip_string(std::string_view text, std::size_t pos) {
  // pos is at the opening quote.
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return invalid(text, i);
    if (c == '\\') {
      if (i + 1 >= text.size()) return invalid(text, i + 1);
      const char e = text[i + 1];
      if (e == 'u') {
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          if (k >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[k])))
            return invalid(text, k);
        }
        i += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return invalid(text, i);
      i += 2;
      continue;
    }
    ++i;
  }
  return invalid(text, i);
}

// Four hexadecimal digits at `at`.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (!std::isxdigit(c)) return std::nullopt;
    value =
        value * 16 + static_cast<std::uint32_t>(std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// One JSON string (quotes included) with escapes, decoded to UTF-8: a
// surrogate pair is one code point, a lone surrogate is refused, and the
// result must be UTF-8. The output is sized once and never copied on the
// way, since the string may be a passphrase.
std::optional<std::string> decode_escaped(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  const std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(body.size());
  // A refusal can come after part of the text was decoded (an escape, then
  // a malformed tail): that part is wiped before the buffer is released.
  struct WipeUnlessKept {
    std::string& text;
    bool kept = false;
    ~WipeUnlessKept() {
      if (!kept) OPENSSL_cleanse(text.data(), text.size());
    }
  } wipe{out};
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    const char escape = body[i];
    if (escape != 'u') {
      const std::size_t at = std::string_view("\"\\/bfnrt").find(escape);
      if (at == std::string_view::npos) return std::nullopt;
      out.push_back("\"\\/\b\f\n\r\t"[at]);
      continue;
    }
    std::optional<std::uint32_t> unit = hex4(body, i + 1);
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
    i += 4;
    std::uint32_t code_point = *unit;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (i + 2 >= body.size() || body[i + 1] != '\\' || body[i + 2] != 'u') return std::nullopt;
      const std::optional<std::uint32_t> low = hex4(body, i + 3);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      i += 6;
    }
    append_utf8(out, code_point);
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  wipe.kept = true;
  return out;
}

Result<std::size_t> skip_number(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !is_digit(text[i])) return invalid(text, i);
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size() || !is_digit(text[i])) return invalid(text, i);
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !is_digit(text[i])) return invalid(text, i);
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  return i;
}

Result<std::size_t> skip_literal(std::string_view text, std::size_t pos, std::string_view word) {
  const std::string_view found = text.substr(pos, word.size());
  if (found == word) return pos + word.size();
  if (found.size() < word.size() && word.starts_with(found)) return fail(std::string(kTruncated));
  return invalid(text, pos);
}

Result<std::size_t> skip_at_depth(std::string_view text, std::size_t pos, std::size_t depth) {
  pos = skip_whitespace(text, pos);
  if (pos >= text.size()) return invalid(text, pos);
  if (depth > kMaxDepth) return fail(std::string(kTooDeep));
  const char c = text[pos];
  switch (c) {
    case '"':
      return skip_string(text, pos);
    case 't':
      return skip_literal(text, pos, "true");
    case 'f':
      return skip_literal(text, pos, "false");
    case 'n':
      return skip_literal(text, pos, "null");
    case '[': {
      std::size_t i = skip_whitespace(text, pos + 1);
      if (i < text.size() && text[i] == ']') return i + 1;
      while (true) {
        i = TRY(skip_at_depth(text, i, depth + 1));
        i = skip_whitespace(text, i);
        if (i >= text.size()) return invalid(text, i);
        if (text[i] == ']') return i + 1;
        if (text[i] != ',') return invalid(text, i);
        ++i;
      }
    }
    case '{': {
      std::size_t i = skip_whitespace(text, pos + 1);
      if (i < text.size() && text[i] == '}') return i + 1;
      while (true) {
        i = skip_whitespace(text, i);
        if (i >= text.size() || text[i] != '"') return invalid(text, i);
        i = TRY(skip_string(text, i));
        i = skip_whitespace(text, i);
        if (i >= text.size() || text[i] != ':') return invalid(text, i);
        i = TRY(skip_at_depth(text, i + 1, depth + 1));
        i = skip_whitespace(text, i);
        if (i >= text.size()) return invalid(text, i);
        if (text[i] == '}') return i + 1;
        if (text[i] != ',') return invalid(text, i);
        ++i;
      }
    }
    default:
      if (c == '-' || is_digit(c)) return skip_number(text, pos);
      return invalid(text, pos);
  }
}

// Builds the value tree from the parser's events. The tree keeps members in
// their order, and its own insertion looks a name up by walking the
// members, so an object of n members costs n^2 / 2 comparisons: 12 s for
// 100,000 header names. Here a large object gets an index of its names.
// Repeated names end as the tree's own insertion leaves them: at the first
// position, with the last value.
constexpr int kNumberOutOfRangeError = 406;

class TreeBuilder {
 public:
  explicit TreeBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_id_ = error.id;
    return false;
  }
  // The library's number for the refusal (406: a number out of range), 0
  // while there is none.
  int error_id() const { return error_id_; }

  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    frame.member = &json_member_slot(*frame.container, frame.index, std::move(name));
    return true;
  }

 private:
  struct Frame {
    Json* container;
    Json* member = nullptr;  // the object member the next value fills
    JsonMemberIndex index;   // name to position, once large
  };

  // Where the next value goes. A container's address stays put while it is
  // open: its parent gains no element until it is closed.
  Json* slot() {
    if (frames_.empty()) return &root_;
    Frame& frame = frames_.back();
    if (frame.container->is_object()) return frame.member;
    auto& elements = *frame.container->get_ptr<Json::array_t*>();
    elements.emplace_back();
    return &elements.back();
  }
  bool put(Json value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(Json container) {
    Json* target = slot();
    *target = std::move(container);
    frames_.push_back(Frame{target, nullptr, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> frames_;
  int error_id_ = 0;
};

}  // namespace

Result<Json> read_value(std::string_view text) {
  Json root;
  TreeBuilder builder(root);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text, &builder);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (parsed) return root;
  TRY(check_document(text));
  // A grammatical UTF-8 text is refused only for a number beyond the range
  // of a double or for an escape of half a surrogate pair.
  if (builder.error_id() == kNumberOutOfRangeError) return fail(std::string(kNumberOutOfRange));
  return fail(std::string(kLoneSurrogate));
}

Result<Json> parse_value(std::string_view text) {
  auto value = read_value(text);
  if (!value) return fail("invalid JSON value");
  return value;
}

std::size_t skip_whitespace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

Result<std::size_t> skip_value(std::string_view text, std::size_t pos) {
  return skip_at_depth(text, pos, 0);
}

bool is_single_value(std::string_view text) {
  auto end = skip_value(text, 0);
  return end && skip_whitespace(text, *end) == text.size();
}

Result<void> check_grammar(std::string_view text) {
  const std::size_t end = TRY(skip_value(text, 0));
  const std::size_t rest = skip_whitespace(text, end);
  if (rest != text.size()) return fail("trailing characters at byte " + std::to_string(rest));
  return {};
}

Result<void> check_document(std::string_view text) {
  TRY(check_grammar(text));
  // Outside strings the grammar admits only ASCII, so one pass over the
  // whole text checks exactly the strings' bytes.
  if (!is_valid_utf8(text)) return fail(std::string(kInvalidUtf8));
  return {};
}

Result<std::string> decode_string(std::string_view string_text) {
  if (string_text.find('\\') == std::string_view::npos && string_text.size() >= 2) {
    // The escape-free text is taken as it stands, so its bytes are checked
    // here as the JSON reader checks those of an escaped one.
    const std::string_view body = string_text.substr(1, string_text.size() - 2);
    if (!is_valid_utf8(body)) return fail("invalid JSON string");
    return std::string(body);
  }
  std::optional<std::string> decoded = decode_escaped(string_text);
  if (!decoded) return fail("invalid JSON string");
  return std::move(*decoded);
}

std::optional<std::string_view> plain_string(std::string_view value_text) {
  if (value_text.size() < 2 || value_text.front() != '"' || value_text.back() != '"')
    return std::nullopt;
  const std::string_view body = value_text.substr(1, value_text.size() - 2);
  for (const char c : body) {
    if (c < 0x20 || c > 0x7e || c == '\\' || c == '"') return std::nullopt;
  }
  return body;
}

std::optional<std::uint64_t> plain_unsigned(std::string_view value_text) {
  // Twenty digits may already pass 2^64; nineteen never do.
  if (value_text.empty() || value_text.size() > 19) return std::nullopt;
  if (value_text.size() > 1 && value_text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : value_text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool exact_members(std::string_view object_text, std::span<const std::string_view> keys,
                   std::span<std::string_view> values) {
  if (keys.size() != values.size() || keys.size() > 64) return false;
  std::uint64_t seen = 0;
  std::size_t i = skip_whitespace(object_text, 0);
  if (i >= object_text.size() || object_text[i] != '{') return false;
  i = skip_whitespace(object_text, i + 1);
  if (i < object_text.size() && object_text[i] == '}') return keys.empty();
  while (true) {
    i = skip_whitespace(object_text, i);
    if (i >= object_text.size() || object_text[i] != '"') return false;
    const auto name_end = skip_string(object_text, i);
    if (!name_end) return false;
    const auto name = plain_string(object_text.substr(i, *name_end - i));
    if (!name) return false;
    std::size_t which = 0;
    while (which < keys.size() && keys[which] != *name) ++which;
    if (which == keys.size() || (seen & (std::uint64_t{1} << which)) != 0) return false;
    seen |= std::uint64_t{1} << which;
    i = skip_whitespace(object_text, *name_end);
    if (i >= object_text.size() || object_text[i] != ':') return false;
    const std::size_t value_start = skip_whitespace(object_text, i + 1);
    const auto value_end = skip_value(object_text, value_start);
    if (!value_end) return false;
    values[which] = object_text.substr(value_start, *value_end - value_start);
    i = skip_whitespace(object_text, *value_end);
    if (i >= object_text.size()) return false;
    if (object_text[i] == '}') break;
    if (object_text[i] != ',') return false;
    ++i;
  }
  return seen == (keys.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << keys.size()) - 1);
}

Result<std::optional<std::string_view>> find_member(std::string_view object_text,
                                                    std::string_view key) {
  std::size_t i = skip_whitespace(object_text, 0);
  if (i >= object_text.size() || object_text[i] != '{') return fail("not a JSON object");
  std::optional<std::string_view> found;
  i = skip_whitespace(object_text, i + 1);
  if (i < object_text.size() && object_text[i] == '}') return found;
  while (true) {
    i = skip_whitespace(object_text, i);
    if (i >= object_text.size() || object_text[i] != '"') return fail("not a JSON object");
    const std::size_t name_end = TRY(skip_string(object_text, i));
    // A name without escapes is compared where it stands; only one with
    // escapes is decoded (into a text of its own) first.
    const std::string_view raw = object_text.substr(i, name_end - i);
    bool matches = false;
    if (const auto plain = plain_string(raw)) {
      matches = *plain == key;
    } else {
      matches = TRY(decode_string(raw)) == key;
    }
    i = skip_whitespace(object_text, name_end);
    if (i >= object_text.size() || object_text[i] != ':') return fail("not a JSON object");
    const std::size_t value_start = skip_whitespace(object_text, i + 1);
    const std::size_t value_end = TRY(skip_value(object_text, value_start));
    if (matches) found = object_text.substr(value_start, value_end - value_start);
    i = skip_whitespace(object_text, value_end);
    if (i >= object_text.size()) return fail("not a JSON object");
    if (object_text[i] == '}') return found;
    if (object_text[i] != ',') return fail("not a JSON object");
    ++i;
  }
}

std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  auto found = find_member(object_text, key);
  if (!found) return std::nullopt;
  return *found;
}

std::string describe_found(std::string_view value_text) {
  const std::size_t start = skip_whitespace(value_text, 0);
  if (start >= value_text.size()) return "unit";
  switch (value_text[start]) {
    case '{':
      return "map";
    case '[':
      return "sequence";
    case 'n':
      return "null";
    case 't':
      return "boolean `true`";
    case 'f':
      return "boolean `false`";
    case '"': {
      // The scanner takes any bytes between quotes (a headless request line
      // need not be UTF-8); the description must not throw on them.
      // A string that does not decode (not UTF-8) is shown as its raw bytes,
      // each byte that is not UTF-8 as U+FFFD.
      auto decoded = decode_string(value_text.substr(start));
      std::string shown;
      if (decoded) {
        shown = std::move(*decoded);
      } else {
        std::string_view raw = value_text.substr(start + 1);
        while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
        if (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
        shown.assign(raw);
      }
      return "string " +
             Json(std::move(shown)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    default:
      break;
  }
  try {
    const Json number = Json::parse(value_text);
    if (number.is_number_unsigned())
      return "integer `" + std::to_string(number.get<std::uint64_t>()) + "`";
    if (number.is_number_integer())
      return "integer `" + std::to_string(number.get<std::int64_t>()) + "`";
    return "floating point `" + number.dump() + "`";
  } catch (const std::exception&) {
    return "unit";
  }
}

}  // namespace tessaline::shell::json_scan
