// The program beside the running one: found in the directory of
// /proc/self/exe whatever the working directory, and refused unless it is a
// regular file, owned by the user or by root, that only its owner may write.
#include "platform/sibling_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/recording_fixture.h"

namespace tessaline::platform {
namespace {
namespace sibling_program_test {

namespace fs = std::filesystem;

// Each test gets a fresh directory and program. `dir` must stay declared before `program`, whose
// initializer reads it. Tests may point `program` at another path, and outcome() judges whichever
// path it holds at that moment.
struct TrustedProgram : ::testing::Test {
  test_support::TempDir dir;
  fs::path program = dir.path() / "window";
  void SetUp() override {
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    // The stream is a temporary, so the script is flushed and closed by now. chmod sets the exact
    // mode whatever the umask: 0755 has no write bit for group or others.
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }
  // "ok", or the refusal's sentence.
  std::string outcome() {
    const auto opened = open_trusted_program(program);
    return opened ? "ok" : opened.error().message;
  }
};

TEST(SiblingProgramPath, IsBesideTheRunningProgramWhateverTheWorkingDirectory) {
  test_support::TempDir elsewhere;
  const fs::path before = fs::current_path();
  fs::current_path(elsewhere.path());
  const auto path = sibling_program_path("tessaline-window");
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").parent_path() / "tessaline-window");
}

TEST_F(TrustedProgram, OnlyItsOwnerMayWriteIt) {
  EXPECT_EQ(outcome(), "ok");
  // Each mode adds a single write bit to 0755: 0775 the group's (020), 0757 the others' (002).
  // Either one alone must be enough for a refusal.
  ASSERT_EQ(::chmod(program.c_str(), 0775), 0);
  EXPECT_EQ(outcome(),
            program.string() + " is writable by others than its owner, so it is not run.");
  ASSERT_EQ(::chmod(program.c_str(), 0757), 0);
  EXPECT_EQ(outcome(),
            program.string() + " is writable by others than its owner, so it is not run.");
}

TEST_F(TrustedProgram, ALinkOrAMissingFileIsRefused) {
  // The link's target is the file SetUp made acceptable, so only the link itself can cause the
  // refusal.
  const fs::path real = program;
  program = dir.path() / "link";
  fs::create_symlink(real, program);
  EXPECT_EQ(outcome(), program.string() + " is a symbolic link, which is not run.");
  program = dir.path() / "absent";
  EXPECT_EQ(outcome(), program.string() + " is missing.");
}

TEST_F(TrustedProgram, AnotherUsersProgramIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // The mode stays 0755, so ownership alone decides the outcome.
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  EXPECT_EQ(outcome(), program.string() + " belongs to another user, so it is not run.");
  ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
  EXPECT_EQ(outcome(), "ok");
}

TEST(RunSiblingProgram, AMissingProgramComesBackAsItsSentence) {
  const auto ran = run_sibling_program("no-such-program-beside-this-test", nullptr);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message,
            (fs::read_symlink("/proc/self/exe").parent_path() / "no-such-program-beside-this-test")
                    .string() +
                " is missing.");
}

}  // namespace sibling_program_test
}  // namespace
}  // namespace tessaline::platform
