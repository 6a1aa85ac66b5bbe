// A test that chooses the number the next process gets runs as the first
// process of a pid namespace of its own, which it enters by running itself
// again:
//
//   if (!test_support::inside_pid_namespace()) {
//     if (auto reason = test_support::rerun_inside_pid_namespace("Suite.Test"))
//       GTEST_SKIP() << *reason;
//     return;
//   }
//
// Blocking; one call per thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace tessaline::test_support {

bool inside_pid_namespace();

// Runs the one named test of this program as the first process of a new pid
// namespace (with a /proc of its own) and expects it to pass there within
// `limit`, past which everything in the namespace is killed. Why no
// namespace can be made here (root and unshare are needed), if so.
std::optional<std::string> rerun_inside_pid_namespace(
    const std::string& test_name, std::chrono::seconds limit = std::chrono::seconds(60));

// The next process this namespace starts gets `pid`, if it is free.
void choose_next_pid(pid_t pid);

// The state letter of a process in this namespace; 0 when it is gone.
char process_state(pid_t pid);

}  // namespace tessaline::test_support
