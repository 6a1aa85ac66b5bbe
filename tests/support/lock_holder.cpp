/*
 * Two pipes join the holder to a forked child: the child writes one byte to `report` after trying
 * the lock, then blocks reading `hold` until the write end closes.
 */
#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tessaline::test_support {

LockHolder::LockHolder(const std::filesystem::path& lock_file) {
  int report[2];
  int hold[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  // Built before the fork, since making a string may allocate, which the child must not do.
  const std::string path = lock_file.string();
  child_ = ::fork();
  if (child_ == 0) {
    // Only async-signal-safe calls from here: the test process has threads.
    ::close(report[0]);
    ::close(hold[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const char answer = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(report[1], &answer, 1);
    char ignored;
    while (::read(hold[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  platform::UniqueFd reported(report[0]);
  release_ = platform::UniqueFd(hold[1]);
  if (child_ < 0) return;
  char answer = 'n';
  // A child that dies before answering gives end of file, leaving held_ false.
  held_ = ::read(reported.get(), &answer, 1) == 1 && answer == 'y';
}

void LockHolder::release() {
  release_.reset();
}

void LockHolder::join() {
  // Must come before waitpid: the child exits only after its read of `hold` ends.
  release();
  if (child_ > 0) {
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }
}

LockHolder::~LockHolder() {
  join();
}

}  // namespace tessaline::test_support
