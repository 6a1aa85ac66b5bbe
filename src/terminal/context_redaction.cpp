/*
 * Rewrites text so that control characters and bidirectional marks become plain ASCII escapes that
 * can be decoded again, and converts the redaction summary to and from JSON through its record
 * description. The two parts share no state.
 */
#include "src/terminal/context_redaction.h"

#include <array>

#include "common/utf8.h"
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
  SecretString out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t c = 0;
    const std::size_t width = decode_utf8(text, i, c);
    if (width == 0) {
      // Callers pass valid text; a stray byte still never passes unchanged.
      out.append(kUtf8Replacement);
      // Moves one byte on, so each undecodable byte gets its own replacement and the loop cannot
      // stall.
      i += 1;
    } else {
      if (escaped_code_point(c)) {
        append_escape(out, c);
      } else if (c == '\\') {
        out.append("\\\\");
      } else {
        out.append(text.substr(i, width));
      }
      i += width;
    }
    // Checked after every step, so the output passes the limit by a few bytes at most; exactly
    // 1,048,576 is accepted.
    if (out.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  }
  return out;
}

}  // namespace tessaline::terminal::context_redaction
