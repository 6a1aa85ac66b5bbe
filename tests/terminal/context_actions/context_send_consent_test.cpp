// The send's abandon rule: letting go of a confirmation that waits for its
// answer or is confirmed abandons it, cancels its diagnosis request and
// wakes the request owner; one already dispatched is left as it is; the
// command's time limit
// releases it through the shared abandon cell, also when the limit came
// before the send held it.
#include "src/terminal/context_actions/context_send_consent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/terminal/diagnosis/send_confirmation.h"
#include "tests/terminal/diagnosis/transport_fixture.h"

namespace tessaline::terminal_provider::testing {
namespace {
namespace context_send_consent_test {

using context_consent::SendAttempt;
namespace send = terminal::context_send_consent;

class DiagnosisTransportAbandon : public TransportTest {
 protected:
  std::shared_ptr<context_consent::SendConfirmation> confirmation(SendAttempt attempt) {
    auto made = std::make_shared<context_consent::SendConfirmation>(
        context_consent::SendConfirmationFacts{}, request_->deadline, request_, owner_);
    made->attempt.store(attempt);
    return made;
  }
  std::shared_ptr<terminal::context_request_ownership::LocalRequestOwner> owner_ =
      std::make_shared<terminal::context_request_ownership::LocalRequestOwner>();
};

TEST_F(DiagnosisTransportAbandon, AWaitingOrConfirmedConfirmationIsAbandoned) {
  struct Row {
    SendAttempt before;
    SendAttempt after;
    bool cancelled;
  };
  for (const Row row : {Row{SendAttempt::confirmed, SendAttempt::abandoned, true},
                        Row{SendAttempt::dispatched, SendAttempt::dispatched, false},
                        Row{SendAttempt::prepared, SendAttempt::abandoned, true},
                        Row{SendAttempt::abandoned, SendAttempt::abandoned, false}}) {
    // A diagnosis request of its own for each row.
    request_.reset();
    cancel_guard_.reset();
    SetUp();
    auto held = confirmation(row.before);
    context_consent::release_send_confirmation(held);
    EXPECT_EQ(held->attempt.load(), row.after);
    EXPECT_EQ(request_->state->cancel->cancelled(), row.cancelled);
  }
}

TEST_F(DiagnosisTransportAbandon, TheTimeLimitReleasesWhatTheSendHolds) {
  auto abandon = std::make_shared<send::SendAbandon>();
  auto held = confirmation(SendAttempt::confirmed);
  abandon->hold(held);
  EXPECT_EQ(held->attempt.load(), SendAttempt::confirmed);
  abandon->abandon();
  EXPECT_EQ(held->attempt.load(), SendAttempt::abandoned);
  EXPECT_TRUE(request_->state->cancel->cancelled());
}

TEST_F(DiagnosisTransportAbandon, AConfirmationHeldAfterTheTimeLimitIsReleasedAtOnce) {
  auto abandon = std::make_shared<send::SendAbandon>();
  abandon->abandon();
  auto held = confirmation(SendAttempt::confirmed);
  abandon->hold(held);
  EXPECT_EQ(held->attempt.load(), SendAttempt::abandoned);
  EXPECT_TRUE(abandon->abandoned());
}

TEST_F(DiagnosisTransportAbandon, ADispatchedRequestIsNotCancelledByTheTimeLimit) {
  auto abandon = std::make_shared<send::SendAbandon>();
  auto held = confirmation(SendAttempt::confirmed);
  abandon->hold(held);
  held->attempt.store(SendAttempt::dispatched);
  abandon->abandon();
  EXPECT_EQ(held->attempt.load(), SendAttempt::dispatched);
  EXPECT_FALSE(request_->state->cancel->cancelled());
}

}  // namespace context_send_consent_test
}  // namespace
}  // namespace tessaline::terminal_provider::testing
