// The pieces every canonical JSON text is made of, shared by the canonical
// writer (messages, key-length rule), the canonical bytes of records and the
// policy library's record bytes, so that all of them write identical bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tessaline::canonical_text {

using Member = Json::object_t::value_type;

// Copies `size` bytes. Most pieces of a canonical text are a few bytes
// (keys, digits, punctuation): those are copied inline with at most two
// overlapping loads and stores, where a call to memcpy costs more than the
// copy.
inline void copy_text(char* to, const char* from, std::size_t size) {
  if (size >= 8) {
    if (size > 16) {
      std::memcpy(to, from, size);
      return;
    }
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + size - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + size - 8, &tail, 8);
  } else if (size >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + size - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + size - 4, &tail, 4);
  } else if (size > 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

// The raw appends of a text buffer: canonical texts are built from many
// tiny pieces, and a bounds-checked append per piece costs more than the
// copying. `Buffer` provides grow(more), which makes room for `more` bytes
// past end_ and resets both pointers.
template <class Buffer>
class RawAppends {
 public:
  void put(char c) {
    if (end_ == capacity_end_) buffer().grow(1);
    *end_++ = c;
  }
  void put(const char* data, std::size_t size) {
    if (static_cast<std::size_t>(capacity_end_ - end_) < size) buffer().grow(size);
    copy_text(end_, data, size);
    end_ += size;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }
  // Room for at least `size` more bytes: write them from the returned
  // pointer, then hand the new end to commit(). For writers that store whole
  // words and let a store run past the text it keeps.
  char* claim(std::size_t size) {
    if (static_cast<std::size_t>(capacity_end_ - end_) < size) buffer().grow(size);
    return end_;
  }
  void commit(char* end) { end_ = end; }

 protected:
  char* end_ = nullptr;
  char* capacity_end_ = nullptr;

 private:
  Buffer& buffer() { return static_cast<Buffer&>(*this); }
};

// Appends to a std::string. The string is sized ahead and cut back by
// finish() (or the destructor); between the two its tail holds unwritten
// bytes.
class TextSink : public RawAppends<TextSink> {
 public:
  explicit TextSink(std::string& out);
  ~TextSink() { finish(); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  // Bytes written through this sink (not counting what `out` held before).
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  // Drops what this sink wrote and releases the memory.
  void discard();
  void finish();

 private:
  friend class RawAppends<TextSink>;
  void grow(std::size_t more);

  std::string& out_;
  std::size_t start_;
  char* begin_;  // out_.data() + start_, kept at hand for size()
};

// The same appends into a buffer of its own for plaintext context and the
// texts digested from it: it starts with room for 128 bytes, doubles as it
// fills, and every buffer it lets go (on growth, wipe and destruction) is
// overwritten with zeros first, the written bytes and then the whole
// capacity, so no copy of the text outlives it.
class WipedText : public RawAppends<WipedText> {
 public:
  static constexpr std::size_t kInitialCapacity = 128;

  WipedText();
  ~WipedText() { release(); }
  WipedText(WipedText&& other) noexcept;
  WipedText& operator=(WipedText&& other) noexcept;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;

  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  std::size_t capacity() const { return static_cast<std::size_t>(capacity_end_ - begin_); }
  std::string_view view() const { return {begin_, size()}; }
  // Zeros over the written bytes and then the whole buffer; the text is
  // empty afterwards and keeps its buffer.
  void wipe() noexcept;

 private:
  friend class RawAppends<WipedText>;
  void grow(std::size_t more);
  void release() noexcept;

  char* begin_ = nullptr;
};

// The 66 key characters: 0-9, A-Z, a-z, "-", ".", ":" and "_".
inline constexpr std::array<bool, 256> kKeyBytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  table['-'] = table['.'] = table[':'] = table['_'] = true;
  return table;
}();
inline bool is_key_byte(unsigned char byte) {
  return kKeyBytes[byte];
}
inline bool is_key_alphabet(std::string_view key) {
  for (const unsigned char byte : key)
    if (!kKeyBytes[byte]) return false;
  return true;
}

// Appends the JSON string form: quotes; \" \\ \b \t \n \f \r; other bytes
// below 0x20 as \u00xx (lower-case hex); everything else as its UTF-8 bytes.
// Returns false (leaving `out` partly written) when the text is not valid
// UTF-8, which no canonical text may carry.
bool append_string(std::string& out, std::string_view text);
bool append_string(TextSink& out, std::string_view text);
bool append_string(WipedText& out, std::string_view text);

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);
void append_unsigned(TextSink& out, std::uint64_t value);
void append_signed(TextSink& out, std::int64_t value);
void append_unsigned(WipedText& out, std::uint64_t value);

// Magnitude below 2^53, integer form only.
bool is_safe_integer(const Json& number);

// Writes pointers to the object's members to `sorted` (room for one per
// member), sorted by key in unsigned byte order (a prefix first).
void sort_members(const Json& object, const Member** sorted);

// Pushes pointers to the object's members onto `scratch` and sorts that tail
// by key in unsigned byte order (a prefix first). Returns the tail's start.
std::size_t push_sorted_members(const Json& object, std::vector<const Member*>& scratch);

// Writes a value that already keeps the canonical limits: sorted members at
// every level, compact. Returns false for a string that is not UTF-8 and
// for a member name outside the key alphabet (callers check the limits
// first; the writer refuses rather than copy such a name raw).
bool write_sorted_compact(const Json& value, std::string& out);

}  // namespace tessaline::canonical_text
