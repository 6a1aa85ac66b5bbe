/*
 * Decodes an item's escaped text in one pass, dropping and counting control characters, then
 * records the redaction summary and replaces the text. Every check comes before the item is
 * changed, so a failed call leaves it as it was.
 */
#include "src/terminal/context_projection.h"

#include "common/crypto.h"
#include "common/utf8.h"

namespace tessaline::terminal::context_projection {

namespace {

constexpr std::string_view kProjectionInvalid = "source_projection_invalid";
constexpr std::string_view kRedactionProfile = "varex-context-redaction-1";
constexpr std::string_view kCoverage = "heuristic_not_complete";

bool removed_control(std::uint32_t cp) {
  return (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F);
}

// "\\u{" hex digits "}" at text[i]: the code point and the escape's length.
std::size_t read_code_point_escape(std::string_view text, std::size_t i, std::uint32_t& cp) {
  if (text.substr(i, 3) != "\\u{") return 0;
  std::size_t j = i + 3;
  cp = 0;
  std::size_t digits = 0;
  while (j < text.size() && text[j] != '}') {
    const char c = text[j];
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    // Uppercase hex digits keep the value at -1 and are refused, as is a seventh digit, which also
    // keeps cp from overflowing.
    if (value < 0 || ++digits > 6) return 0;
    cp = cp * 16 + static_cast<std::uint32_t>(value);
    ++j;
  }
  if (j >= text.size() || digits < 4 || cp > 0x10FFFF) return 0;
  return j + 1 - i;
}

}  // namespace

Result<void> project_redacted_source(context::ContextItem& item) {
  // A second pass would take backslashes in the plain text for escapes.
  if (item.redaction) return fail(std::string(kProjectionInvalid));
  const std::string_view text = item.text.view();
  SecretString plain;
  plain.reserve(text.size());
  std::uint64_t removed = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\') {
      if (text.substr(i, 2) == "\\\\") {
        plain.append("\\");
        i += 2;
        continue;
      }
      std::uint32_t cp = 0;
      const std::size_t length = read_code_point_escape(text, i, cp);
      if (length == 0) return fail(std::string(kProjectionInvalid));
      // Tab, line feed and bidirectional marks come back as text; other controls only raise the
      // count.
      if (removed_control(cp)) {
        removed += 1;
      } else {
        std::string encoded;
        append_utf8(encoded, cp);
        plain.append(encoded);
      }
      i += length;
      continue;
    }
    plain.append(text.substr(i, 1));
    ++i;
  }
  if (plain.size() > context_redaction::kProjectionLimit)
    return fail(std::string(context_redaction::kSourceMemoryBudget));
  if (plain.empty()) return fail("no_output");
  // The digest covers the plain text, so it must be taken before the move below.
  item.redaction = context_redaction::Redaction{std::string(kRedactionProfile), 0, removed,
                                                crypto::sha256_hex(plain.view()),
                                                std::string(kCoverage)};
  item.text = std::move(plain);
  return {};
}

}  // namespace tessaline::terminal::context_projection
