// The liveness check of a personal-assistant request over a stand-in for
// the assistant's state: each of its three conditions, and the deadline
// that ends the request at the instant it is reached.
#include "src/terminal/personal/personal_send.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_compensations {
namespace {
namespace personal_send_test {

class SendState final : public PersonalSendState {
 public:
  bool owned_session(const terminal::session::Binding& binding) const override {
    return owned && binding.session_id == "session-1";
  }
  Result<void> check_preview(const terminal::session::Binding&,
                             std::string_view preview_id) const override {
    ++checks;
    if (!preview_current || preview_id != "preview-1")
      return fail("Preview expired or connection changed.");
    return {};
  }
  bool owned = true;
  bool preview_current = true;
  mutable int checks = 0;
};

TEST(RunbookCompensation, APersonalSendStaysLiveOnlyWhileAllThreeHold) {
  const test_support::SettableClock clock(100);
  const auto deadline = clock.steady_now() + std::chrono::seconds(1);
  terminal::session::Binding binding;
  binding.session_id = "session-1";

  SendState state;
  EXPECT_TRUE(desktop_api_client_state(state, binding, deadline, "preview-1", clock));
  EXPECT_FALSE(desktop_api_client_state(state, binding, deadline, "preview-2", clock));
  EXPECT_FALSE(desktop_api_client_state(state, binding, clock.steady_now(), "preview-1", clock));
  state.preview_current = false;
  EXPECT_FALSE(desktop_api_client_state(state, binding, deadline, "preview-1", clock));
  SendState moved;
  moved.owned = false;
  EXPECT_FALSE(desktop_api_client_state(moved, binding, deadline, "preview-1", clock));
  // A session no longer owned is not asked about its preview.
  EXPECT_EQ(moved.checks, 0);
}

}  // namespace personal_send_test
}  // namespace
}  // namespace tessaline::terminal_runbook_compensations
