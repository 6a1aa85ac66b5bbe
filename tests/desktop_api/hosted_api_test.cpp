// The hosted API stand-in as a program: a bad command line answers its usage.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace tessaline {
namespace {
namespace hosted_api_test {

// The lists cover a port that is no number, one above 65535, digits followed by a letter, a flag
// without its value, an unknown flag and an empty path. Each must end with exit code 2 and exactly
// the usage line on the error stream.
TEST(HostedApiPeer, BadArgumentsPrintTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "abc"},
                                               {"--port", "99999"},
                                               {"--port", "80x"},
                                               {"--port"},
                                               {"--colour", "red"},
                                               {"--sign-in-file"},
                                               {"--sign-in-file", ""}}) {
    std::vector<std::string> argv{test_support::binary_path("tests/peers/hosted_api")};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = test_support::run_program(argv);
    // The label is the flag alone, so the four port cases share one.
    EXPECT_EQ(run.exit_code, 2) << args[0];
    EXPECT_EQ(run.err, "usage: hosted_api [--port N] [--host H] [--sign-in-file PATH]\n")
        << args[0];
  }
}

}  // namespace hosted_api_test
}  // namespace
}  // namespace tessaline
