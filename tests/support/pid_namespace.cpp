#include "tests/support/pid_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/unique_fd.h"
#include "tests/support/process.h"

namespace tessaline::test_support {
namespace {

constexpr const char* kInPidNamespace = "TESSALINE_TEST_PID_NAMESPACE";

}  // namespace

bool inside_pid_namespace() {
  return std::getenv(kInPidNamespace) != nullptr;
}

std::optional<std::string> rerun_inside_pid_namespace(const std::string& test_name,
                                                      std::chrono::seconds limit) {
  const auto probe = run_program({"unshare", "--pid", "--fork", "--mount-proc", "true"});
  if (probe.exit_code != 0)
    return "cannot make a pid namespace (root and unshare are needed): " + probe.err;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // unshare --fork holds SIGTERM back while it waits, so the limit is a
  // SIGKILL: it ends unshare, and with it (--kill-child) the namespace.
  const auto run =
      run_program({"timeout", "--signal=KILL", std::to_string(limit.count()), "unshare", "--pid",
                   "--fork", "--kill-child", "--mount-proc", "env",
                   std::string(kInPidNamespace) + "=1", self, "--gtest_filter=" + test_name});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
  return std::nullopt;
}

void choose_next_pid(pid_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << pid - 1;
}

char process_state(pid_t pid) {
  // A process reaped between the open and the read fails the read (ESRCH):
  // it is gone, as a number with no entry is.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  std::string text(4096, '\0');
  const ssize_t got = ::read(fd.get(), text.data(), text.size());
  if (got <= 0) return 0;
  text.resize(static_cast<std::size_t>(got));
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

}  // namespace tessaline::test_support
