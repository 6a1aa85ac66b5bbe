// The recording allocator of the secret-wipe tests. This test program
// replaces the global operator new and delete (release_recorder_test.cpp);
// while a Watch is alive, every block handed back through operator delete is
// searched for the watched secret just before it returns to the heap, while
// it is still the program's memory, so nothing freed is ever read. A block
// that still holds the secret is an unwiped copy.
//
// Only memory that goes through operator new is seen: libcurl's and
// OpenSSL's C allocations are not.
//
// One Watch at a time; its counters may be read from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace tessaline::test_support {

class ReleaseWatch {
 public:
  // Watches the bytes of each secret (at most four, each at most 255 bytes;
  // copied into static storage).
  explicit ReleaseWatch(std::initializer_list<std::string_view> secrets);
  ~ReleaseWatch();
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // Blocks released since the watch began that still held a secret.
  std::size_t unwiped() const;
  // Blocks released since the watch began.
  std::size_t released() const;
};

}  // namespace tessaline::test_support
