// The session recorder on its own: chunks offered as a session's reader
// offers them, the recording read back through the recording queries.
#include <gtest/gtest.h>

#include "tests/terminal/capture/recorder_fixture.h"

namespace tessaline::terminal::testing {
namespace {

TEST_F(Recorder, Smoke) {
  ASSERT_EQ(arm(), "ok");
  ASSERT_EQ(offer(100), "ok");
  ASSERT_EQ(offer(100), "ok");
  ASSERT_EQ(message(recorder.finish()), "ok");
  EXPECT_EQ(kinds(), "output output snapshot end");
}

}  // namespace
}  // namespace tessaline::terminal::testing
