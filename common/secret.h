// Buffers for keys, secrets and plaintext: their memory is overwritten with
// zeros (OPENSSL_cleanse, which the optimiser may not drop) whenever the
// buffer releases it, including on growth and on destruction.
//
// Not thread-safe beyond what std::vector and std::basic_string promise.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaline {

template <class T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A std::string whose heap buffers are wiped whenever they are released (for
// readers that fill a string themselves, std::getline for one); its inline
// buffer is not, so hand the text on to a SecretString.
using SecretText = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// std::basic_string keeps short texts inline (small-string optimisation), out
// of the allocator's reach; SecretString wipes that inline storage too, on
// release and when the text outgrows it.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  // Takes over the text's buffer; what the moved-from string keeps inline is
  // wiped.
  static SecretString take(SecretText&& text) noexcept {
    SecretString out;
    out.text_ = std::move(text);
    OPENSSL_cleanse(text.data(), text.capacity());
    return out;
  }
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const noexcept { return text_; }
  const char* data() const noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  void append(std::string_view more) {
    if (more.size() > text_.capacity() - text_.size()) grow(text_.size() + more.size());
    text_.append(more);
  }
  // Room for `capacity` bytes, so that appends up to it never reallocate.
  void reserve(std::size_t capacity) {
    if (capacity > text_.capacity()) grow(capacity);
  }
  void wipe() noexcept {
    OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
  }
  // Zeroes the bytes in use and empties the text, keeping its buffer for
  // the next text: for a buffer reused many times, where wiping the whole
  // capacity each time would cost more than the text itself.
  void clear() noexcept {
    OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
  }

 private:
  using Text = SecretText;

  // Moves the text into a larger buffer. The string's own growth would
  // leave the tail of the inline buffer in place when a short text moves to
  // the heap (the capacity field overwrites only its head), so the old
  // storage is wiped here, whole, before the new buffer takes its place.
  void grow(std::size_t capacity) {
    Text larger;
    larger.reserve(std::max(capacity, 2 * text_.capacity()));
    larger.assign(text_);
    wipe();
    text_ = std::move(larger);
  }

  Text text_;
};

}  // namespace tessaline
