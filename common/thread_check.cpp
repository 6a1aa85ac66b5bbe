/*
 * Keeps per-thread counts of the scopes that are open and answers from them whether a wait is
 * allowed; a broken contract is printed and ends the process.
 */
#include "common/thread_check.h"

#include <cstdio>
#include <cstdlib>

namespace tessaline::thread_check {

void contract_broken(std::string_view what, std::source_location where) noexcept {
  // The precision argument bounds the print, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "tessaline: thread contract broken at %s:%u (%s): %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(),
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

namespace {
// Counts rather than flags, so leaving an inner scope does not lift the ban of an outer one.
thread_local int no_wait_depth = 0;
thread_local int shared_thread_depth = 0;
thread_local int keyring_thread_depth = 0;
}  // namespace

NoWaitScope::NoWaitScope() noexcept {
  ++no_wait_depth;
}
NoWaitScope::~NoWaitScope() {
  --no_wait_depth;
}
bool waiting_forbidden() noexcept {
  return no_wait_depth > 0;
}

SharedThreadScope::SharedThreadScope() noexcept {
  ++shared_thread_depth;
}
SharedThreadScope::~SharedThreadScope() {
  --shared_thread_depth;
}
bool store_wait_forbidden() noexcept {
  return shared_thread_depth > 0 || no_wait_depth > 0;
}

KeyringThreadScope::KeyringThreadScope() noexcept {
  ++keyring_thread_depth;
}
KeyringThreadScope::~KeyringThreadScope() {
  --keyring_thread_depth;
}
bool on_keyring_thread() noexcept {
  return keyring_thread_depth > 0;
}
bool keyring_read_forbidden() noexcept {
  // A keyring thread may read even while it is also marked as shared.
  return store_wait_forbidden() && keyring_thread_depth == 0;
}

}  // namespace tessaline::thread_check
