#include "common/canonical_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace tessaline::canonical_text {

namespace {

constexpr std::array<bool, 256> make_key_table() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  table['-'] = table['.'] = table[':'] = table['_'] = true;
  return table;
}

// 0: copy as is; 1: needs an escape; 2: first byte of a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> make_string_table() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}

constexpr auto kKeyTable = make_key_table();
constexpr auto kStringTable = make_string_table();
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::uint64_t kSafeLimit = 9007199254740991ULL;  // 2^53 - 1

// Length of the valid UTF-8 sequence starting at text[i], or 0 (RFC 3629:
// no overlongs, no surrogates, nothing above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  const std::size_t left = text.size() - i;
  const auto continuation = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(i + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(i + 1) || !continuation(i + 2)) return 0;
    const unsigned char second = byte(i + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;
    if (lead == 0xED && second > 0x9F) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    const unsigned char second = byte(i + 1);
    if (lead == 0xF0 && second < 0x90) return 0;
    if (lead == 0xF4 && second > 0x8F) return 0;
    return 4;
  }
  return 0;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any byte of the word is below 0x20, is '"' or '\\', or has its
// high bit set (classic SWAR zero-byte tests).
inline bool needs_attention(std::uint64_t word) {
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) |
          (word & kHighBits)) != 0;
}

}  // namespace

TextSink::TextSink(std::string& out) : out_(out), start_(out.size()) {
  const std::size_t size = out_.size();
  out_.resize(std::max<std::size_t>(out_.capacity(), size + 64));
  end_ = out_.data() + size;
  capacity_end_ = out_.data() + out_.size();
}

void TextSink::grow(std::size_t more) {
  const std::size_t used = static_cast<std::size_t>(end_ - out_.data());
  out_.resize(std::max(out_.size() * 2, used + more));
  end_ = out_.data() + used;
  capacity_end_ = out_.data() + out_.size();
}

void TextSink::discard() {
  out_.resize(start_);
  out_.shrink_to_fit();
  out_.resize(std::max<std::size_t>(out_.capacity(), start_ + 64));
  end_ = out_.data() + start_;
  capacity_end_ = out_.data() + out_.size();
}

void TextSink::finish() {
  out_.resize(static_cast<std::size_t>(end_ - out_.data()));
  end_ = capacity_end_ = out_.data() + out_.size();
}

bool is_key_byte(unsigned char byte) { return kKeyTable[byte]; }

bool is_key_alphabet(std::string_view key) {
  for (unsigned char byte : key)
    if (!kKeyTable[byte]) return false;
  return true;
}

bool append_string(TextSink& out, std::string_view text) {
  out.put('"');
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip eight plain bytes at a time: no control byte, quote, backslash
    // or non-ASCII byte among them.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (needs_attention(word)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const std::uint8_t kind = kStringTable[static_cast<unsigned char>(text[i])];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) return false;
      i += length;
      continue;
    }
    out.put(text.data() + run_start, i - run_start);
    const char c = text[i];
    switch (c) {
      case '"': out.put("\\\"", 2); break;
      case '\\': out.put("\\\\", 2); break;
      case '\b': out.put("\\b", 2); break;
      case '\t': out.put("\\t", 2); break;
      case '\n': out.put("\\n", 2); break;
      case '\f': out.put("\\f", 2); break;
      case '\r': out.put("\\r", 2); break;
      default: {
        const char escaped[6] = {'\\', 'u', '0', '0', kHexDigits[(c >> 4) & 0x0f],
                                 kHexDigits[c & 0x0f]};
        out.put(escaped, 6);
      }
    }
    ++i;
    run_start = i;
  }
  out.put(text.data() + run_start, text.size() - run_start);
  out.put('"');
  return true;
}

bool append_string(std::string& out, std::string_view text) {
  TextSink sink(out);
  return append_string(sink, text);
}

bool is_utf8(std::string_view text) {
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

void append_unsigned(TextSink& out, std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.put(digits, static_cast<std::size_t>(result.ptr - digits));
}

void append_signed(TextSink& out, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.put(digits, static_cast<std::size_t>(result.ptr - digits));
}

void append_unsigned(std::string& out, std::uint64_t value) {
  TextSink sink(out);
  append_unsigned(sink, value);
}

void append_signed(std::string& out, std::int64_t value) {
  TextSink sink(out);
  append_signed(sink, value);
}

bool is_safe_integer(const Json& number) {
  switch (number.type()) {
    case Json::value_t::number_unsigned:
      return number.get_ref<const Json::number_unsigned_t&>() <= kSafeLimit;
    case Json::value_t::number_integer: {
      const std::int64_t value = number.get_ref<const Json::number_integer_t&>();
      return value >= -static_cast<std::int64_t>(kSafeLimit) &&
             value <= static_cast<std::int64_t>(kSafeLimit);
    }
    default:
      return false;
  }
}

namespace {

// Unsigned byte order with a prefix first. Most keys differ in their first
// byte, so that byte is compared before calling memcmp.
inline bool key_less(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  const std::size_t common = std::min(a.size(), b.size());
  const int order = std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

}  // namespace

std::size_t push_sorted_members(const Json& object, std::vector<const Member*>& scratch) {
  const Json::object_t& members = object.get_ref<const Json::object_t&>();
  const std::size_t start = scratch.size();
  scratch.resize(start + members.size());
  const Member** first = scratch.data() + start;
  const Member** last = first + members.size();
  const Member* source = members.data();
  for (const Member** slot = first; slot != last; ++slot) *slot = source++;
  // Keys are unique, so no two compare equal and any sort is stable.
  const auto by_key = [](const Member* a, const Member* b) { return key_less(a->first, b->first); };
  if (last - first <= 16) {
    for (const Member** it = first + 1; it < last; ++it) {
      const Member* moving = *it;
      const Member** hole = it;
      for (; hole > first && by_key(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = moving;
    }
  } else {
    std::sort(first, last, by_key);
  }
  return start;
}

namespace {

bool write_sorted(const Json& value, TextSink& out, std::vector<const Member*>& scratch) {
  switch (value.type()) {
    case Json::value_t::null: out.put("null", 4); return true;
    case Json::value_t::boolean:
      if (value.get_ref<const Json::boolean_t&>())
        out.put("true", 4);
      else
        out.put("false", 5);
      return true;
    case Json::value_t::number_unsigned:
      append_unsigned(out, value.get_ref<const Json::number_unsigned_t&>());
      return true;
    case Json::value_t::number_integer:
      append_signed(out, value.get_ref<const Json::number_integer_t&>());
      return true;
    case Json::value_t::string:
      return append_string(out, value.get_ref<const Json::string_t&>());
    case Json::value_t::array: {
      out.put('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.put(',');
        first = false;
        if (!write_sorted(element, out, scratch)) return false;
      }
      out.put(']');
      return true;
    }
    case Json::value_t::object: {
      const std::size_t start = push_sorted_members(value, scratch);
      out.put('{');
      for (std::size_t i = start; i < scratch.size(); ++i) {
        if (i != start) out.put(',');
        const Member* member = scratch[i];
        // Names are written unescaped, so only the key alphabet may pass: a
        // quote in a name would end it and write members of its own.
        if (!is_key_alphabet(member->first)) return false;
        out.put('"');
        out.put(member->first);
        out.put("\":", 2);
        if (!write_sorted(member->second, out, scratch)) return false;
      }
      out.put('}');
      scratch.resize(start);
      return true;
    }
    default:
      // Floating point, binary and discarded values never pass the limits.
      return false;
  }
}

}  // namespace

bool write_sorted_compact(const Json& value, std::string& out) {
  std::vector<const Member*> scratch;
  scratch.reserve(64);
  TextSink sink(out);
  return write_sorted(value, sink, scratch);
}

}  // namespace tessaline::canonical_text
