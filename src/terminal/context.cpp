#include "src/terminal/context.h"

#include <array>

namespace tessaline::terminal::context {

namespace {

// The width of the UTF-8 sequence a lead byte starts, 0 for a byte that
// cannot lead one.
int sequence_width(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte after a lead (RFC 3629 table).
bool second_byte_fits(std::uint8_t lead, std::uint8_t second) {
  if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
  return second >= 0x80 && second <= 0xBF;
}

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

bool decode_utf8_lossy(std::span<const std::uint8_t> bytes, SecretString& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  bool replaced = false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII go over in one piece.
    std::size_t run = i;
    while (run < bytes.size() && bytes[run] < 0x80) ++run;
    if (run > i) {
      out.append(std::string_view(reinterpret_cast<const char*>(bytes.data() + i), run - i));
      i = run;
      continue;
    }
    const int width = sequence_width(bytes[i]);
    std::size_t valid = 1;  // bytes of the maximal well-formed prefix
    if (width > 1 && i + 1 < bytes.size() && second_byte_fits(bytes[i], bytes[i + 1])) {
      valid = 2;
      while (static_cast<int>(valid) < width && i + valid < bytes.size() &&
             bytes[i + valid] >= 0x80 && bytes[i + valid] <= 0xBF)
        ++valid;
    }
    if (width > 1 && static_cast<int>(valid) == width) {
      out.append(std::string_view(reinterpret_cast<const char*>(bytes.data() + i), valid));
    } else {
      // A lone byte that cannot lead, or a truncated sequence: one U+FFFD
      // for the maximal prefix of a sequence, as the WHATWG decoder does.
      out.append(kReplacement);
      replaced = true;
    }
    i += valid;
  }
  return replaced;
}

Result<SecretString> escape_context_control_characters(std::string_view text) {
  SecretString out;
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < text.size()) {
    const std::uint8_t lead = bytes[i];
    const int width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = width == 1   ? lead
                 : width == 2 ? lead & 0x1F
                 : width == 3 ? lead & 0x0F
                              : lead & 0x07;
    for (int k = 1; k < width && i + k < text.size(); ++k) c = (c << 6) | (bytes[i + k] & 0x3F);
    if (escaped_code_point(c)) {
      append_escape(out, c);
    } else if (c == '\\') {
      out.append("\\\\");
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(width)));
    }
    i += static_cast<std::size_t>(width);
    if (out.size() > kProjectionLimit) return fail(std::string(kSourceMemoryBudget));
  }
  return out;
}

}  // namespace tessaline::terminal::context
