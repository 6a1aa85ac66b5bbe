// Runs a helper program for a test (an oracle under node, sha256sum, a
// peer) with an argument vector, feeds it standard input and collects its
// standard output and exit status. Blocking; one call per thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::test_support {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

ProcessOutput run_program(const std::vector<std::string>& argv, const std::string& input = {});

// Absolute paths inside the source and build trees.
std::string source_path(const std::string& relative);
std::string binary_path(const std::string& relative);

// The pinned test oracles under tests/oracle (node_modules installed by
// scripts/setup); empty when they are not installed.
std::string oracle_dir();

// A memory figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 once
// the process is gone.
std::uint64_t process_status_kib(pid_t pid, std::string_view field);

}  // namespace tessaline::test_support
