// The four single-flight guards: each refuses a second run while a copy of
// its token lives, and runs again once the last copy is gone; the guards
// do not hold each other up.
#include "src/terminal/diagnosis/single_flight.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/result_message.h"

namespace tessaline::context_consent {
namespace {
namespace single_flight_test {

using ::tessaline::test_support::message;

TEST(LiveGuards, OneRunOfEachLongActionAtATime) {
  using Begin = std::function<Result<GuardToken>(std::shared_ptr<LiveGuardFlags>)>;
  const struct {
    const char* name;
    Begin begin;
    std::string refusal;
  } guards[] = {
      {"policy check", begin_policy_check, "Another policy check is running."},
      {"completed response read", begin_completed_response_read,
       "Another completed response read is still finishing."},
      {"diagnostic preparation", begin_diagnostic_preparation,
       "Another diagnostic preparation is still finishing."},
      {"local request review", begin_local_request_review,
       "A local request review is already running."},
  };
  const auto flags = std::make_shared<LiveGuardFlags>();
  std::vector<GuardToken> held;
  for (const auto& g : guards) {
    auto first = g.begin(flags);
    ASSERT_TRUE(first) << g.name << ": " << message(first);
    EXPECT_EQ(message(g.begin(flags)), g.refusal) << g.name;
    held.push_back(*first);
    // The copy kept in a task outlives the command's token.
    std::optional<GuardToken> task_copy = *first;
    first = fail("dropped");
    held.pop_back();
    EXPECT_EQ(message(g.begin(flags)), g.refusal) << g.name;
    task_copy.reset();
    auto again = g.begin(flags);
    EXPECT_TRUE(again) << g.name << ": " << message(again);
    held.push_back(*again);  // stays taken while the other guards are tried
  }
}

}  // namespace single_flight_test
}  // namespace
}  // namespace tessaline::context_consent
