// The printf diagnostic adapter of this platform, and the stand-in that
// tests put behind the same interface.
#include "platform/printf_diagnostic.h"

#include <gtest/gtest.h>

#include "tests/support/adapter_doubles.h"
#include "tests/support/result_message.h"

namespace tessaline::platform {
namespace {
namespace printf_diagnostic_test {

using test_support::message;

constexpr const char* kUnavailable =
    "The printf diagnostic adapter is unavailable on this platform.";

TEST(PrintfInspection, ThisPlatformHasNoAdapter) {
  EXPECT_EQ(message(inspect_printf_diagnostic()), kUnavailable);
  const PrintfDiagnostic& adapter = system_printf_diagnostic();
  EXPECT_EQ(message(adapter.inspect()), kUnavailable);
  // Asked again, the same answer: the stub keeps nothing between calls.
  EXPECT_EQ(message(adapter.inspect()), kUnavailable);
}

TEST(PrintfInspection, AStandInAnswersThroughTheInterface) {
  const test_support::FixedPrintfDiagnostic digest(std::string(64, 'e'));
  const PrintfDiagnostic& adapter = digest;
  EXPECT_EQ(adapter.inspect().value(), std::string(64, 'e'));
  EXPECT_EQ(digest.inspections, 1);
}

}  // namespace printf_diagnostic_test
}  // namespace
}  // namespace tessaline::platform
