/*
 * Copies the text into the memory file in as many writes as it takes, then rewinds it.
 */
#include "tests/support/memory_input.h"

#include <sys/mman.h>
#include <unistd.h>

namespace tessaline::test_support {

MemoryInput::MemoryInput(std::string_view text) {
  fd_ = ::memfd_create("headless-input", MFD_CLOEXEC);
  if (fd_ < 0) return;
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // Text left over means a write failed; the file is dropped rather than handed out truncated.
  if (!text.empty() || ::lseek(fd_, 0, SEEK_SET) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

MemoryInput::~MemoryInput() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessaline::test_support
