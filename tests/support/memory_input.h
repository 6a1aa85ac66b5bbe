// A file descriptor that reads back a text the test gives, for the headless
// runner's input: an anonymous memory file (memfd_create) rewound to its
// start, so the text never passes through a stream buffer of the test's and
// the reader sees it whole, then the end of input.
//
// Not thread-safe; closed when it goes.
#pragma once

#include <string_view>

namespace tessaline::test_support {

class MemoryInput {
 public:
  explicit MemoryInput(std::string_view text);
  ~MemoryInput();
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;

  int fd() const { return fd_; }  // -1 when it could not be made

 private:
  int fd_ = -1;
};

}  // namespace tessaline::test_support
