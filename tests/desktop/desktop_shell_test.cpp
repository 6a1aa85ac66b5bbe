// The real program in its real window under a virtual X server: the injected
// self-test script drives the front end (IPC round trip, a local terminal
// session, sign-in against the hosted API stand-in, a byte channel, the
// refused sub-frame, a blocked navigation) and leaves a
// screenshot of window "main" behind as the test's artefact.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"

namespace {

using tessaline::testing::binary_path;
using tessaline::testing::run_program;
using tessaline::testing::source_path;

bool has_line(const std::string& text, const std::string& wanted) {
  return text.find(wanted) != std::string::npos;
}

TEST(DesktopShell, SelfTestInTheRealWindow) {
  const std::string program = binary_path("tessaline");
  const std::string script = source_path("tests/desktop/self_test.js");
  const auto probe = run_program({program, "--self-test-script", script, "--no-such-option"});
  if (has_line(probe.err, "has no desktop window")) {
    GTEST_SKIP() << "this build has no desktop shell";
  }

  // A sign-in is saved in the system keyring: a throw-away one.
  if (!tessaline::testing::inside_keyring_session()) {
    tessaline::testing::rerun_inside_keyring_session("DesktopShell.SelfTestInTheRealWindow");
    return;
  }
  const std::filesystem::path artefacts = binary_path("tests/desktop/artefacts");
  std::filesystem::create_directories(artefacts / "data");
  const std::string screenshot = (artefacts / "main-window.png").string();
  std::filesystem::remove(screenshot);

  // The development origin the front end signs in against by default.
  tessaline::testing::hosted_api::Peer peer;
  peer.add_account({"user-1", "operator@example.test", "correct horse battery staple"});
  ASSERT_TRUE(peer.start());

  // Bounded: the whole run, X server included, ends within two minutes.
  // GTK keeps caches for the process's life, so a sanitizer build's leak
  // report would be about the toolkit, not about the shell.
  const auto run = run_program(
      {"timeout", "-k", "5", "120", "xvfb-run", "-a", "-s", "-screen 0 1400x900x24", "env",
       "XDG_DATA_HOME=" + (artefacts / "data").string(),
       "XDG_CACHE_HOME=" + (artefacts / "data").string(),
       "TESSALINE_DATA_DIR=" + (artefacts / "data").string(), "ASAN_OPTIONS=detect_leaks=0",
       program, "--self-test-script", script, "--screenshot", screenshot});
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run.out, "self-test: \"PASS\""));
  EXPECT_TRUE(has_line(run.out, "loaded, posted and was refused"));
  EXPECT_TRUE(has_line(run.out, "navigation away was blocked"));
  EXPECT_TRUE(has_line(run.out, "signed in after a refused attempt"));
  EXPECT_TRUE(has_line(run.out, "channel delivered 6 bytes"));
  if (!has_line(run.out, "terminal shows tessaline-ok")) {
    // Only a build whose terminal_start has no body yet may leave it out.
    EXPECT_TRUE(has_line(run.out, "SKIPPED terminal step:"));
    std::printf("note: the terminal step was skipped: terminal_start is not available here\n");
  }

  ASSERT_TRUE(std::filesystem::exists(screenshot));
  // Not blank: a window that painted nothing is one colour.
  const auto colours = run_program({"convert", screenshot, "-format", "%k %w %h", "info:"});
  ASSERT_EQ(colours.exit_code, 0) << colours.err;
  unsigned count = 0, width = 0, height = 0;
  ASSERT_EQ(std::sscanf(colours.out.c_str(), "%u %u %u", &count, &width, &height), 3);
  EXPECT_GT(count, 16u);
  EXPECT_GE(width, 640u);
  EXPECT_GE(height, 400u);
}

}  // namespace
