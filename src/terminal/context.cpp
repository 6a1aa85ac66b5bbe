#include "src/terminal/context.h"

#include <array>

#include "common/json.h"
#include "common/utf8.h"
#include "src/terminal/context_live.h"
#include "src/terminal/session.h"

namespace tessaline::terminal::context {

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

bool binding_matches_requester(const RequesterIdentity& requester,
                               const capture_records::WrapBinding& binding) {
  return binding.origin == requester.origin && binding.owner_id == requester.owner_id &&
         binding.tenant_id == requester.tenant_id && binding.workspace_id == requester.workspace_id;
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
    if (out.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  }
  return out;
}

Result<SecretString> encode_live_capture_tuple(const session::Binding& binding,
                                               const context_live::LiveCitation& citation,
                                               std::span<const std::uint8_t> bytes) {
  SecretString text;
  try {
    text.append("[");
    text.append(session::serialize_binding_to_value(binding).dump());
    text.append(",");
    text.append(std::to_string(binding.account_generation));
    text.append(",");
    text.append(context_live::live_citation_to_value(citation).dump());
    text.append(",[");
    // Written by hand: up to 32 KiB of bytes as numbers would otherwise be
    // a value tree of that many nodes.
    char number[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      std::size_t length = 0;
      const unsigned value = bytes[i];
      if (i != 0) number[length++] = ',';
      if (value >= 100) number[length++] = static_cast<char>('0' + value / 100);
      if (value >= 10) number[length++] = static_cast<char>('0' + value / 10 % 10);
      number[length++] = static_cast<char>('0' + value % 10);
      text.append(std::string_view(number, length));
      if (text.size() > kEncodedLimit) break;
    }
    text.append("]]");
  } catch (const Json::exception&) {
    return fail("Context encoding failed.");
  }
  if (text.size() > kEncodedLimit) return fail("Context exceeds local memory limit.");
  return text;
}

}  // namespace tessaline::terminal::context
