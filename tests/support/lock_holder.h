// Another process that holds the exclusive whole-file lock of a lock file,
// as a second instance of the program would: the child takes the lock,
// reports it held, and keeps it until the test releases it (or the holder
// goes). The lock belongs to the child's own open file description, so the
// test process meets it like any other holder.
//
// One owner thread; blocking.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/unique_fd.h"

namespace tessaline::test_support {

class LockHolder {
 public:
  // Returns once the child holds the lock; `held()` is false when it could
  // not take it.
  explicit LockHolder(const std::filesystem::path& lock_file);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  // Tells the child to let go; it drops the lock and exits. A test clock may
  // call it from inside the wait for the lock.
  void release();
  // Waits for the child to exit.
  void join();

 private:
  pid_t child_ = -1;
  platform::UniqueFd release_;  // closing it ends the child's wait
  bool held_ = false;
};

}  // namespace tessaline::test_support
