// Checked thread contracts: the thread that a group of functions must run
// on, compared by thread id wherever one of them starts. A compare of two
// ids costs next to nothing, so the check stays in every tree (release,
// sanitizer, ThreadSanitizer; NDEBUG or not), and a call from another
// thread ends the program at once, printing the file and line of the check
// it broke: better than the undefined behaviour the contract keeps out.
//
// Thread-safety: an owner may be checked from any thread while another
// rebinds it; a check reads the owner once.
#pragma once

#include <atomic>
#include <source_location>
#include <string_view>
#include <thread>

namespace tessaline::thread_check {

// Prints "tessaline: thread contract broken at <file>:<line> (<function>):
// <what>" to standard error and aborts.
[[noreturn]] void contract_broken(
    std::string_view what, std::source_location where = std::source_location::current()) noexcept;

class ThreadOwner {
 public:
  // Bound to the thread that makes it.
  ThreadOwner() noexcept : owner_(std::this_thread::get_id()) {}
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // The calling thread takes the contract over (a thread that starts the
  // work its maker set up).
  void bind_to_current_thread() noexcept { owner_.store(std::this_thread::get_id()); }
  bool on_owner_thread() const noexcept { return owner_.load() == std::this_thread::get_id(); }
  // Ends the program unless called on the owner's thread.
  void check(std::source_location where = std::source_location::current()) const noexcept {
    if (!on_owner_thread()) contract_broken("called on another thread than its owner's", where);
  }

 private:
  std::atomic<std::thread::id> owner_;
};

}  // namespace tessaline::thread_check
