// UTF-8 (RFC 3629): the one encoder behind every reader that turns escapes
// (\uXXXX, \u{...}) or decoded legacy text into UTF-8, the one strict
// decoder and validator (no overlong forms, no encoded surrogates, nothing
// above U+10FFFF), and the one lossy decoder, which replaces each maximal
// ill-formed subpart by one U+FFFD as the WHATWG Encoding Standard (and
// Rust's from_utf8_lossy) do. Header-only, so that every reader and the
// fuzz targets built with another standard library share it; stateless and
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends `cp` (at most 0x10FFFF; callers check surrogates) as 1 to 4 bytes,
// to a std::string or to a string of another allocator (a wiping one).
template <class String = std::string>
inline void append_utf8(String& out, std::uint32_t cp) {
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

namespace utf8_detail {

// The bytes a lead byte announces (1 to 4), or 0 for a byte that cannot
// lead a well-formed sequence (a continuation byte, C0, C1, F5 to FF).
inline std::size_t announced_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range the second byte must fall in after `lead` (RFC 3629's table):
// it is what excludes overlong forms, surrogates and values above U+10FFFF.
inline bool second_byte_fits(unsigned char lead, unsigned char second) {
  if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
  return second >= 0x80 && second <= 0xBF;
}

inline bool is_continuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// The length of the well-formed prefix of a sequence at text[index] and
// whether it is the whole sequence.
struct Prefix {
  std::size_t length;
  bool complete;
};

inline Prefix well_formed_prefix(std::string_view text, std::size_t index) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[index + k]); };
  const std::size_t wanted = announced_length(byte(0));
  if (wanted == 0) return {1, false};
  if (wanted == 1) return {1, true};
  const std::size_t left = text.size() - index;
  if (left < 2 || !second_byte_fits(byte(0), byte(1))) return {1, false};
  std::size_t length = 2;
  while (length < wanted && length < left && is_continuation(byte(length))) ++length;
  return {length, length == wanted};
}

}  // namespace utf8_detail

// Decodes the sequence at text[index] (index < text.size()) into
// `code_point`; returns its length in bytes, or 0 when the bytes there are
// not a well-formed sequence (truncated, overlong, an encoded surrogate,
// above U+10FFFF, a stray continuation byte).
inline std::size_t decode_utf8(std::string_view text, std::size_t index,
                               std::uint32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[index]);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  const auto prefix = utf8_detail::well_formed_prefix(text, index);
  if (!prefix.complete) return 0;
  std::uint32_t value = lead & (0x7F >> prefix.length);
  for (std::size_t k = 1; k < prefix.length; ++k)
    value = (value << 6) | (static_cast<unsigned char>(text[index + k]) & 0x3F);
  code_point = value;
  return prefix.length;
}

// The length of the well-formed sequence at text[index], or 0.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t index) {
  const auto prefix = utf8_detail::well_formed_prefix(text, index);
  return prefix.complete ? prefix.length : 0;
}

inline bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The length of the text in UTF-16 code units (a character above U+FFFF
// counts two), or nothing when the text is not well-formed UTF-8.
inline std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, i, code_point);
    if (length == 0) return std::nullopt;
    units += code_point > 0xFFFF ? 2 : 1;
    i += length;
  }
  return units;
}

// Appends `bytes` to `out` (anything with append(std::string_view)), each
// maximal ill-formed subpart replaced by one U+FFFD; true when something was
// replaced. Runs of well-formed text go over in one piece.
template <class Out>
bool append_utf8_lossy(std::string_view bytes, Out& out) {
  bool replaced = false;
  std::size_t run = 0;  // start of the well-formed run not yet appended
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto prefix = utf8_detail::well_formed_prefix(bytes, i);
    if (prefix.complete) {
      i += prefix.length;
      continue;
    }
    if (i > run) out.append(bytes.substr(run, i - run));
    out.append(kUtf8Replacement);
    replaced = true;
    i += prefix.length;
    run = i;
  }
  if (i > run) out.append(bytes.substr(run, i - run));
  return replaced;
}

inline std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(bytes, out);
  return out;
}

}  // namespace tessaline
