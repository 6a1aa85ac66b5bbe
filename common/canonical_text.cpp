#include "common/canonical_text.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/utf8.h"

namespace tessaline::canonical_text {

namespace {

// 0: copy as is; 1: needs an escape; 2: first byte of a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> make_string_table() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}

constexpr auto kStringTable = make_string_table();
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::uint64_t kSafeLimit = 9007199254740991ULL;  // 2^53 - 1

constexpr std::size_t kShortString = 64;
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

// Lengthens the string without writing the new bytes: the sink writes
// every byte it keeps, and finish() cuts off the rest.
static void lengthen(std::string& text, std::size_t size) {
  text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

TextSink::TextSink(std::string& out) : out_(out), start_(out.size()) {
  const std::size_t size = out_.size();
  lengthen(out_, std::max<std::size_t>(out_.capacity(), size + 64));
  begin_ = out_.data() + start_;
  end_ = out_.data() + size;
  capacity_end_ = out_.data() + out_.size();
}

void TextSink::grow(std::size_t more) {
  const std::size_t used = static_cast<std::size_t>(end_ - out_.data());
  lengthen(out_, std::max(out_.size() * 2, used + more));
  begin_ = out_.data() + start_;
  end_ = out_.data() + used;
  capacity_end_ = out_.data() + out_.size();
}

void TextSink::discard() {
  out_.resize(start_);
  out_.shrink_to_fit();
  lengthen(out_, std::max<std::size_t>(out_.capacity(), start_ + 64));
  begin_ = out_.data() + start_;
  end_ = out_.data() + start_;
  capacity_end_ = out_.data() + out_.size();
}

void TextSink::finish() {
  out_.resize(static_cast<std::size_t>(end_ - out_.data()));
  begin_ = out_.data() + start_;
  end_ = capacity_end_ = out_.data() + out_.size();
}

WipedText::WipedText() {
  begin_ = end_ = new char[kInitialCapacity];
  capacity_end_ = begin_ + kInitialCapacity;
}

WipedText::WipedText(WipedText&& other) noexcept : begin_(other.begin_) {
  end_ = other.end_;
  capacity_end_ = other.capacity_end_;
  other.begin_ = other.end_ = other.capacity_end_ = nullptr;
}

WipedText& WipedText::operator=(WipedText&& other) noexcept {
  if (this != &other) {
    release();
    begin_ = other.begin_;
    end_ = other.end_;
    capacity_end_ = other.capacity_end_;
    other.begin_ = other.end_ = other.capacity_end_ = nullptr;
  }
  return *this;
}

void WipedText::wipe() noexcept {
  if (begin_ == nullptr) return;
  OPENSSL_cleanse(begin_, size());
  OPENSSL_cleanse(begin_, capacity());
  end_ = begin_;
}

void WipedText::release() noexcept {
  wipe();
  delete[] begin_;
  begin_ = end_ = capacity_end_ = nullptr;
}

void WipedText::grow(std::size_t more) {
  const std::size_t used = size();
  const std::size_t capacity = std::max(2 * this->capacity(), used + more);
  char* larger = new char[capacity];
  if (used != 0) std::memcpy(larger, begin_, used);
  release();
  begin_ = larger;
  end_ = larger + used;
  capacity_end_ = larger + capacity;
}

namespace {

template <class Sink>
bool append_string_to(Sink& out, std::string_view text) {
  // Most strings (ids, names, digests) hold nothing to escape and no byte
  // beyond ASCII: those are checked a word at a time and copied whole.
  if (text.size() <= kShortString) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (needs_attention(word)) break;
    }
    for (; i < text.size() && kStringTable[static_cast<unsigned char>(text[i])] == 0; ++i) {
    }
    if (i == text.size()) {
      char* at = out.claim(text.size() + 2);
      *at = '"';
      copy_text(at + 1, text.data(), text.size());
      at[text.size() + 1] = '"';
      out.commit(at + text.size() + 2);
      return true;
    }
  }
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
      case '"':
        out.put("\\\"", 2);
        break;
      case '\\':
        out.put("\\\\", 2);
        break;
      case '\b':
        out.put("\\b", 2);
        break;
      case '\t':
        out.put("\\t", 2);
        break;
      case '\n':
        out.put("\\n", 2);
        break;
      case '\f':
        out.put("\\f", 2);
        break;
      case '\r':
        out.put("\\r", 2);
        break;
      default: {
        const char escaped[6] = {
            '\\', 'u', '0', '0', kHexDigits[(c >> 4) & 0x0f], kHexDigits[c & 0x0f]};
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

}  // namespace

bool append_string(TextSink& out, std::string_view text) {
  return append_string_to(out, text);
}

bool append_string(WipedText& out, std::string_view text) {
  return append_string_to(out, text);
}

bool append_string(std::string& out, std::string_view text) {
  TextSink sink(out);
  return append_string(sink, text);
}

// At most 20 digits and a sign, written straight into the sink.
constexpr std::size_t kMostIntegerChars = 24;

void append_unsigned(TextSink& out, std::uint64_t value) {
  char* at = out.claim(kMostIntegerChars);
  out.commit(std::to_chars(at, at + kMostIntegerChars, value).ptr);
}

void append_unsigned(WipedText& out, std::uint64_t value) {
  char* at = out.claim(kMostIntegerChars);
  out.commit(std::to_chars(at, at + kMostIntegerChars, value).ptr);
}

void append_signed(TextSink& out, std::int64_t value) {
  char* at = out.claim(kMostIntegerChars);
  out.commit(std::to_chars(at, at + kMostIntegerChars, value).ptr);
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

namespace {

// The first eight bytes of a key as a big-endian number, zero-padded: two
// keys whose prefixes differ are in the order of their prefixes (a shorter
// key's padding sorts before any byte but zero), so most comparisons are one
// integer comparison on data already at hand. Only the key's own bytes are
// read.
std::uint64_t key_prefix(const std::string& key) {
  const char* data = key.data();
  const std::size_t size = key.size();
  std::uint64_t prefix = 0;
  if (size >= 8) {
    std::memcpy(&prefix, data, 8);
  } else if (size >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, data, 4);
    std::memcpy(&tail, data + size - 4, 4);
    prefix = head | (std::uint64_t{tail} << (8 * (size - 4)));
  } else if (size > 0) {
    const auto byte = [&](std::size_t i) {
      return std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
    };
    prefix = byte(0) | byte(size / 2) | byte(size - 1);
  }
  return __builtin_bswap64(prefix);
}

constexpr std::size_t kSmallObject = 16;

}  // namespace

void sort_members(const Json& object, const Member** sorted) {
  const Json::object_t& members = object.get_ref<const Json::object_t&>();
  const std::size_t count = members.size();
  const Member* source = members.data();
  // Keys are unique, so no two compare equal and any sort is stable.
  if (count <= kSmallObject) {
    // Insertion sort on the prefixes, held on the stack beside the members
    // (two plain arrays: a paired struct would be stored in halves and
    // reloaded whole, which stalls store forwarding).
    std::uint64_t prefixes[kSmallObject];
    for (std::size_t i = 0; i < count; ++i) {
      const Member* moving = &source[i];
      const std::uint64_t prefix = key_prefix(moving->first);
      std::size_t hole = i;
      for (; hole > 0; --hole) {
        const std::uint64_t other = prefixes[hole - 1];
        if (prefix > other ||
            (prefix == other && !key_less(moving->first, sorted[hole - 1]->first)))
          break;
        prefixes[hole] = other;
        sorted[hole] = sorted[hole - 1];
      }
      prefixes[hole] = prefix;
      sorted[hole] = moving;
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) sorted[i] = &source[i];
  std::sort(sorted, sorted + count,
            [](const Member* a, const Member* b) { return key_less(a->first, b->first); });
}

std::size_t push_sorted_members(const Json& object, std::vector<const Member*>& scratch) {
  const std::size_t start = scratch.size();
  scratch.resize(start + object.get_ref<const Json::object_t&>().size());
  sort_members(object, scratch.data() + start);
  return start;
}

namespace {

bool write_sorted(const Json& value, TextSink& out, std::vector<const Member*>& scratch) {
  switch (value.type()) {
    case Json::value_t::null:
      out.put("null", 4);
      return true;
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
