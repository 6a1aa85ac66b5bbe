// The pieces every canonical JSON text is made of, shared by the canonical
// writer (messages, key-length rule), the canonical bytes of records and the
// policy library's record bytes, so that all of them write identical bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tessaline::canonical_text {

using Member = Json::object_t::value_type;

// Appends to a std::string through raw pointers: canonical texts are built
// from many tiny pieces, and a bounds-checked append per piece costs more
// than the copying. The string is sized ahead and cut back by finish() (or
// the destructor); between the two its tail holds unwritten bytes.
class TextSink {
 public:
  explicit TextSink(std::string& out);
  ~TextSink() { finish(); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  void put(char c) {
    if (end_ == capacity_end_) grow(1);
    *end_++ = c;
  }
  void put(const char* data, std::size_t size) {
    if (static_cast<std::size_t>(capacity_end_ - end_) < size) grow(size);
    std::memcpy(end_, data, size);
    end_ += size;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }

  // Bytes written through this sink (not counting what `out` held before).
  std::size_t size() const { return static_cast<std::size_t>(end_ - out_.data()) - start_; }
  // Drops what this sink wrote and releases the memory.
  void discard();
  void finish();

 private:
  void grow(std::size_t more);

  std::string& out_;
  std::size_t start_;
  char* end_;
  char* capacity_end_;
};

// The 66 key characters: 0-9, A-Z, a-z, "-", ".", ":" and "_".
bool is_key_byte(unsigned char byte);
bool is_key_alphabet(std::string_view key);

// Appends the JSON string form: quotes; \" \\ \b \t \n \f \r; other bytes
// below 0x20 as \u00xx (lower-case hex); everything else as its UTF-8 bytes.
// Returns false (leaving `out` partly written) when the text is not valid
// UTF-8, which no canonical text may carry.
bool append_string(std::string& out, std::string_view text);
bool append_string(TextSink& out, std::string_view text);

// Whether the text is valid UTF-8 (RFC 3629).
bool is_utf8(std::string_view text);

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);
void append_unsigned(TextSink& out, std::uint64_t value);
void append_signed(TextSink& out, std::int64_t value);

// Magnitude below 2^53, integer form only.
bool is_safe_integer(const Json& number);

// Pushes pointers to the object's members onto `scratch` and sorts that tail
// by key in unsigned byte order (a prefix first). Returns the tail's start.
std::size_t push_sorted_members(const Json& object, std::vector<const Member*>& scratch);

// Writes a value that already keeps the canonical limits: sorted members at
// every level, compact. Returns false for a string that is not UTF-8 and
// for a member name outside the key alphabet (callers check the limits
// first; the writer refuses rather than copy such a name raw).
bool write_sorted_compact(const Json& value, std::string& out);

}  // namespace tessaline::canonical_text
