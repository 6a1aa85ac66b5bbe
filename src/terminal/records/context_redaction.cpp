#include "src/terminal/records/context_redaction.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/crypto.h"
#include "common/utf8.h"
#include "src/records/canonical_json.h"
#include "src/records/compact_text.h"

namespace tessaline::terminal::context_redaction {

namespace {

bool escaped_code_point(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_escape(SecretString& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::array<char, 8> escape{'\\',
                                   'u',
                                   '{',
                                   kDigits[(c >> 12) & 0xF],
                                   kDigits[(c >> 8) & 0xF],
                                   kDigits[(c >> 4) & 0xF],
                                   kDigits[c & 0xF],
                                   '}'};
  out.append(std::string_view(escape.data(), escape.size()));
}

}  // namespace

// ---- Patterns -------------------------------------------------------------
//
// PCRE2's own `\w` under UCP (letters, all numbers and "_") leaves out
// combining marks and connector punctuation and takes in other numbers such
// as superscripts, so a word boundary beside an accented letter written
// with a combining mark would fall inside the word. The patterns spell the
// Unicode classes out instead (word: Alphabetic, marks, decimal digits,
// connector punctuation, the two joiners; space: White_Space), and `\b`
// as the two lookarounds over that class; where the character beside the
// boundary is known to be a word character, the one lookaround that can
// still fail is enough.
//
// Two forms are rewritten for a backtracking engine so that its work stays
// linear in the text, with the same matches (the oracle tests hold them to
// a reference engine): the optional key prefix of the key-and-value
// pattern may start only where a run of word characters, "." and "-"
// starts (from inside a run, the run's own start would match first), so a
// long run is not rescanned from every one of its characters; and the
// quoted values repeat possessively, since their greedy repeat can only
// stop at the closing quote or at the end of the text.
namespace {

// clang-format off
#define TESSALINE_WORD_CLASS "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}"
#define TESSALINE_WORD "[" TESSALINE_WORD_CLASS "]"
#define TESSALINE_NOT_AFTER_WORD "(?<!" TESSALINE_WORD ")"
#define TESSALINE_BOUNDARY \
  "(?:(?<=" TESSALINE_WORD ")(?!" TESSALINE_WORD ")|" \
  "(?<!" TESSALINE_WORD ")(?=" TESSALINE_WORD "))"
#define TESSALINE_SPACE "\\p{White_Space}"

constexpr std::array<std::string_view, kRedactionPatternCount> kPatternTexts{
    // Private-key armour lines.
    "-----(?:BEGIN ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?)|"
    "END ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?))-----",
    // AWS access key ids, Google API keys, GitHub tokens and fine-grained
    // tokens, Slack tokens, OpenAI-style secret keys.
    TESSALINE_NOT_AFTER_WORD
    "(?:(?:AKIA|ASIA)[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{35}|gh[pousr]_[A-Za-z0-9_]{20,}|"
    "github_pat_[A-Za-z0-9_]{20,}|xox[baprs]-[A-Za-z0-9-]{10,}|sk-[A-Za-z0-9_-]{20,})"
    TESSALINE_BOUNDARY,
    // JSON Web Tokens.
    TESSALINE_NOT_AFTER_WORD
    "eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}" TESSALINE_BOUNDARY,
    // Bearer credentials.
    "(?i)" TESSALINE_NOT_AFTER_WORD "(Bearer" TESSALINE_SPACE "+)[A-Za-z0-9._~+/=-]+",
    // Key-and-value secrets.
    "(?i)([\"']?(?:(?<![" TESSALINE_WORD_CLASS ".-])[" TESSALINE_WORD_CLASS ".-]*[_-])?"
    "(?:password|passwd|pwd|secret|client[_-]?secret|api[_-]?key|access[_-]?(?:key|token)|"
    "refresh[_-]?token|private[_-]?key|token|credential|authorization)[\"']?"
    TESSALINE_SPACE "*[:=]" TESSALINE_SPACE "*)"
    "(?:\"(?:[^\"\\\\]++|\\\\(?s:.))*+(?:\"|\\\\?$)|'(?:[^'\\\\]++|\\\\(?s:.))*+(?:'|\\\\?$)|"
    "\\[REDACTED[A-Z ]*\\]|[^" TESSALINE_SPACE ",;&}]+)",
    // User name and password in a URL.
    "(?i)([a-z][a-z0-9+.-]{0,31}://)[^" TESSALINE_SPACE "/@:]+:[^" TESSALINE_SPACE "/@]+@",
};
// clang-format on

#undef TESSALINE_WORD_CLASS
#undef TESSALINE_WORD
#undef TESSALINE_NOT_AFTER_WORD
#undef TESSALINE_BOUNDARY
#undef TESSALINE_SPACE

constexpr std::array<std::string_view, kRedactionPatternCount> kReplacements{
    "[REDACTED PRIVATE KEY]", "[REDACTED TOKEN]", "[REDACTED JWT]", "[REDACTED]", "[REDACTED]",
    "[REDACTED CREDENTIALS]@"};
// Patterns whose replacement starts with capture group 1.
constexpr std::array<bool, kRedactionPatternCount> kKeepsGroupOne{false, false, false,
                                                                  true,  true,  true};

// The most groups of any pattern (the armour lines' two labels).
constexpr std::uint32_t kMostGroups = 2;

// One search state for all patterns of one redaction. The default bounds
// are far above what these patterns need on a 1 MiB text (a run is scanned
// at most twice from its start); only a text they cannot finish reaches
// them, and that text fails.
regex::Searcher make_searcher() {
  return regex::Searcher(kMostGroups, regex::Searcher::Limits{});
}

void wipe_string(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

const std::array<regex::Pattern, kRedactionPatternCount>& redaction_patterns() {
  // The texts are fixed: a pattern that does not compile is a defect of the
  // build, and the program stops rather than redact with fewer patterns.
  static const std::array<regex::Pattern, kRedactionPatternCount> patterns = [] {
    const auto build = [](std::size_t i) {
      Result<regex::Pattern> pattern = regex::Pattern::compile(kPatternTexts[i]);
      if (!pattern) {
        std::fprintf(stderr, "redaction pattern %zu does not compile: %s\n", i + 1,
                     pattern.error().message.c_str());
        std::abort();
      }
      return std::move(*pattern);
    };
    return std::array<regex::Pattern, kRedactionPatternCount>{build(0), build(1), build(2),
                                                              build(3), build(4), build(5)};
  }();
  return patterns;
}

Result<Redaction> deserialize_redaction(const Json& value) {
  return records::read_json_value<Redaction>(value);
}

Json serialize_redaction_to_value(const Redaction& redaction) {
  return records::write_json(redaction);
}

std::string serialize_redaction_json(const Redaction& redaction) {
  return records::write_compact_text(redaction);
}

Result<SecretString> escape_context_control_characters(std::string_view text) {
  // Unchanged text is copied a run at a time into one buffer sized for it,
  // not a code point at a time into a buffer that doubles. Nothing gets
  // shorter, so a text above the bound fails before it is read.
  if (text.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  SecretString out;
  out.reserve(text.size() + 64);
  std::size_t run = 0;  // start of the unchanged run not yet copied
  std::size_t i = 0;
  const auto copy_run = [&] {
    out.append(text.substr(run, i - run));
    return out.size() <= kProjectionLimit;
  };
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      ++i;
      continue;
    }
    std::uint32_t c = 0;
    const std::size_t width = decode_utf8(text, i, c);
    if (width != 0 && !escaped_code_point(c) && c != '\\') {
      i += width;
      continue;
    }
    if (!copy_run()) return fail(std::string(kSourceMemoryBudget));
    if (width == 0) {
      // Callers pass valid text; a stray byte still never passes unchanged.
      out.append(kUtf8Replacement);
      i += 1;
    } else if (c == '\\') {
      out.append("\\\\");
      i += width;
    } else {
      append_escape(out, c);
      i += width;
    }
    run = i;
    if (out.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  }
  if (!copy_run()) return fail(std::string(kSourceMemoryBudget));
  return out;
}

// ---- Unescaping -----------------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_code_point(SecretString& out, char32_t c) {
  std::array<char, 4> bytes{};
  std::size_t n = 0;
  if (c < 0x80) {
    bytes[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.append(std::string_view(bytes.data(), n));
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

// "u{" one to six hex digits "}" at text[i] (just after the backslash);
// the code point and the position after the brace.
bool read_code_point_escape(std::string_view text, std::size_t& i, char32_t& code_point) {
  if (i + 1 >= text.size() || text[i] != 'u' || text[i + 1] != '{') return false;
  std::size_t j = i + 2;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  while (j < text.size() && text[j] != '}') {
    const int digit = hex_value(text[j]);
    if (digit < 0 || ++digits > 6) return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    ++j;
  }
  if (j == text.size() || digits == 0) return false;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  code_point = value;
  i = j + 1;
  return true;
}

}  // namespace

Result<SecretString> unescape_context_projection(std::string_view escaped) {
  if (escaped.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  SecretString out;
  out.reserve(escaped.size());
  std::size_t run = 0;  // start of the plain bytes not yet copied
  std::size_t i = 0;
  while (i < escaped.size()) {
    if (escaped[i] != '\\') {
      ++i;
      continue;
    }
    out.append(escaped.substr(run, i - run));
    ++i;
    if (i < escaped.size() && escaped[i] == '\\') {
      out.append("\\");
      ++i;
    } else {
      char32_t code_point = 0;
      if (!read_code_point_escape(escaped, i, code_point))
        return fail(std::string(kSourceProjectionInvalid));
      append_code_point(out, code_point);
    }
    run = i;
  }
  out.append(escaped.substr(run));
  return out;
}

// ---- Redaction ------------------------------------------------------------

namespace {

using CodePoints = std::vector<char32_t, ZeroingAllocator<char32_t>>;

CodePoints decode_code_points(std::string_view text) {
  CodePoints points;
  points.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t c = 0;
    const std::size_t width = decode_utf8(text, i, c);
    if (width == 0) {
      // Only our own projections reach here, which are UTF-8; a stray byte
      // still never passes unchanged.
      points.push_back(0xFFFD);
      i += 1;
    } else {
      points.push_back(c);
      i += width;
    }
  }
  return points;
}

bool removed_alone(char32_t c) {
  return (c < 0x20 && c != 0x1B && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) ||
         c == 0x00AD || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// The end (exclusive) of a string control whose body starts at `from`: past
// the first string terminator (U+009C, or ESC "\"), or BEL when it may end
// the form; the end of the text without one.
std::size_t string_control_end(const CodePoints& points, std::size_t from, bool bel_ends) {
  for (std::size_t i = from; i < points.size(); ++i) {
    const char32_t c = points[i];
    if (c == 0x9C || (bel_ends && c == 0x07)) return i + 1;
    if (c == 0x1B && i + 1 < points.size() && points[i + 1] == '\\') return i + 2;
  }
  return points.size();
}

// The end (exclusive) of a control sequence whose parameters start at
// `from`: past the first final byte U+0040..U+007E, or the end of the text.
std::size_t control_sequence_end(const CodePoints& points, std::size_t from) {
  for (std::size_t i = from; i < points.size(); ++i)
    if (points[i] >= 0x40 && points[i] <= 0x7E) return i + 1;
  return points.size();
}

// The end (exclusive) of the control run that starts at `i`, or `i` when
// the code point there stays.
std::size_t control_run_end(const CodePoints& points, std::size_t i) {
  const char32_t c = points[i];
  const bool last = i + 1 == points.size();
  switch (c) {
    case 0x90:
    case 0x98:
    case 0x9D:
    case 0x9E:
    case 0x9F:
      return last ? i + 1 : string_control_end(points, i + 1, c == 0x9D);
    case 0x9B:
      return control_sequence_end(points, i + 1);
    case 0x1B: {
      if (last) return i + 1;
      const char32_t next = points[i + 1];
      if (next == 'P' || next == 'X' || next == ']' || next == '^' || next == '_')
        return string_control_end(points, i + 2, next == ']');
      if (next == '[') return control_sequence_end(points, i + 2);
      if (next >= 0x20 && next <= 0x2F) {
        std::size_t j = i + 2;
        while (j < points.size() && points[j] >= 0x20 && points[j] <= 0x2F) ++j;
        return j < points.size() ? j + 1 : j;
      }
      return i + 2;
    }
    default:
      return removed_alone(c) ? i + 1 : i;
  }
}

SecretString strip_controls(std::string_view text, std::uint64_t& removed) {
  CodePoints points = decode_code_points(text);
  SecretString out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < points.size()) {
    const std::size_t end = control_run_end(points, i);
    if (end == i) {
      append_code_point(out, points[i]);
      ++i;
    } else {
      removed += end - i;
      i = end;
    }
  }
  return out;
}

// A failed search is never taken for "nothing to mask".
constexpr auto kSearchFailed = kSourceMemoryBudget;

// Private-key blocks: a BEGIN armour line up to the END line with the same
// label, or to the end of the text when none closes it.
Result<void> mask_private_key_blocks(SecretString& text, regex::Searcher& searcher,
                                     std::uint64_t& masked_spans) {
  const regex::Pattern& armour = redaction_patterns()[0];
  const std::string_view view = text.view();
  SecretString out;
  std::size_t copied = 0;
  // The BEGIN line waiting for its END line, when `pending`.
  bool pending = false;
  regex::Span pending_line{};
  std::string_view pending_label;
  bool replaced = false;
  std::size_t from = 0;
  while (from <= view.size()) {
    const regex::SearchOutcome outcome = searcher.find(armour, view, from);
    if (outcome == regex::SearchOutcome::limit_exceeded) return fail(std::string(kSearchFailed));
    if (outcome == regex::SearchOutcome::none) break;
    const regex::Span line = searcher.match();
    const std::optional<regex::Span> begin_label = searcher.group(1);
    const std::optional<regex::Span> end_label = searcher.group(2);
    if (begin_label) {
      if (!pending) {
        pending = true;
        pending_line = line;
        pending_label = view.substr(begin_label->start, begin_label->end - begin_label->start);
      }
    } else if (end_label && pending &&
               view.substr(end_label->start, end_label->end - end_label->start) == pending_label) {
      out.append(view.substr(copied, pending_line.start - copied));
      out.append(kReplacements[0]);
      ++masked_spans;
      replaced = true;
      copied = line.end;
      pending = false;
    }
    from = line.end > line.start ? line.end : line.end + 1;
  }
  if (pending) {
    out.append(view.substr(copied, pending_line.start - copied));
    out.append(kReplacements[0]);
    ++masked_spans;
  } else if (replaced) {
    out.append(view.substr(copied));
  } else {
    return {};
  }
  text = std::move(out);
  return {};
}

// Every match of one of the other patterns replaced, left to right.
Result<void> mask_pattern(SecretString& text, std::size_t index, regex::Searcher& searcher,
                          std::uint64_t& masked_spans) {
  const regex::Pattern& pattern = redaction_patterns()[index];
  const std::string_view view = text.view();
  SecretString out;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (from <= view.size()) {
    const regex::SearchOutcome outcome = searcher.find(pattern, view, from);
    if (outcome == regex::SearchOutcome::limit_exceeded) return fail(std::string(kSearchFailed));
    if (outcome == regex::SearchOutcome::none) break;
    const regex::Span match = searcher.match();
    if (copied == 0 && out.empty()) out.reserve(view.size());
    out.append(view.substr(copied, match.start - copied));
    if (kKeepsGroupOne[index]) {
      if (const std::optional<regex::Span> group = searcher.group(1))
        out.append(view.substr(group->start, group->end - group->start));
    }
    out.append(kReplacements[index]);
    ++masked_spans;
    copied = match.end;
    // No pattern matches the empty text; step over one character if one did.
    from = match.end > match.start ? match.end : match.end + 1;
    while (from < view.size() && (static_cast<unsigned char>(view[from]) & 0xC0) == 0x80) ++from;
    if (out.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  }
  if (copied == 0 && out.empty()) return {};
  out.append(view.substr(copied));
  text = std::move(out);
  return {};
}

Result<SecretString> redact_with(std::string_view text, regex::Searcher& searcher,
                                 std::uint64_t& masked_spans,
                                 std::uint64_t& removed_control_characters) {
  if (text.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  SecretString redacted = strip_controls(text, removed_control_characters);
  TRY(mask_private_key_blocks(redacted, searcher, masked_spans));
  for (std::size_t i = 1; i < kRedactionPatternCount; ++i) {
    TRY(mask_pattern(redacted, i, searcher, masked_spans));
    if (redacted.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  }
  return redacted;
}

Result<void> redact_json_with(Json& value, regex::Searcher& searcher, std::uint64_t& masked_spans,
                              std::uint64_t& removed_control_characters) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    SecretString redacted =
        TRY(redact_with(text, searcher, masked_spans, removed_control_characters));
    wipe_string(text);
    text.assign(redacted.view());
    return {};
  }
  if (value.is_array()) {
    for (Json& element : value)
      TRY(redact_json_with(element, searcher, masked_spans, removed_control_characters));
  } else if (value.is_object()) {
    for (auto& member : value.items())
      TRY(redact_json_with(member.value(), searcher, masked_spans, removed_control_characters));
  }
  return {};
}

}  // namespace

Result<SecretString> redact_captured_output(std::string_view text, std::uint64_t& masked_spans,
                                            std::uint64_t& removed_control_characters) {
  if (text.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  regex::Searcher searcher = make_searcher();
  return redact_with(text, searcher, masked_spans, removed_control_characters);
}

Redaction describe_redaction(std::string_view projected, std::uint64_t masked_spans,
                             std::uint64_t removed_control_characters) {
  return Redaction{std::string(kRedactionProfile), masked_spans, removed_control_characters,
                   crypto::sha256_hex(projected), std::string(kRedactionCoverage)};
}

Result<RedactedText> redaction_summary(std::string_view text) {
  std::uint64_t masked_spans = 0;
  std::uint64_t removed_control_characters = 0;
  SecretString redacted =
      TRY(redact_captured_output(text, masked_spans, removed_control_characters));
  Redaction redaction =
      describe_redaction(redacted.view(), masked_spans, removed_control_characters);
  return RedactedText{std::move(redacted), std::move(redaction)};
}

// ---- Graph values ---------------------------------------------------------

Result<void> redact_json_strings(Json& value, std::uint64_t& masked_spans,
                                 std::uint64_t& removed_control_characters) {
  regex::Searcher searcher = make_searcher();
  return redact_json_with(value, searcher, masked_spans, removed_control_characters);
}

void zeroize_json_strings(Json& value) {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (Json& element : value) zeroize_json_strings(element);
  } else if (value.is_object()) {
    for (auto& member : value.items()) zeroize_json_strings(member.value());
  }
}

Result<SecretString> canonical_projection_text(const Json& value) {
  Result<std::string> text =
      terminal_identity::canonical_json_bounded(value, kGraphProjectionLimit);
  if (!text) return fail(std::string(kSourceProjectionInvalid));
  SecretString out(*text);
  wipe_string(*text);
  return out;
}

}  // namespace tessaline::terminal::context_redaction
