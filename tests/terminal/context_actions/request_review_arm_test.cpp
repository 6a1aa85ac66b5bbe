// The saved-context request review and its cancellation against the
// hosted API peer: the destination the review requires, the one review
// preparation of the process, the retained review with its 120-second
// lifetime, and the cancellation that needs no network.
#include "src/terminal/context_actions/request_review_arm.h"

#include <gtest/gtest.h>

#include "src/terminal/diagnosis/single_flight.h"
#include "tests/terminal/context_actions/context_arms_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace request_review_arm_test {

namespace action = ipc::context_action;
namespace arm = request_review_arm;
using context_request_ownership::ReviewTicket;

class RequestReviewArm : public ContextArmsTest {
 protected:
  void SetUp() override {
    ContextArmsTest::SetUp();
    if (HasFatalFailure()) return;
    create_recording_key();
    serve_local_registry();
    context_id_ = compile_document(pin_document());
    ASSERT_FALSE(context_id_.empty());
  }
  Result<Json> review(const std::string& question = "Why did it stop?") {
    return arm::review_inference(arms(), reference_record(),
                                 ipc::ReviewRequest{context_id_, question});
  }
  bool retained() {
    auto state = diagnosis().local_request_owner->state.lock_through_poison();
    return state->slot.has_value();
  }
  std::string context_id_;
};

TEST_F(RequestReviewArm, NeedsASavedDestinationAndDropsTheEarlierReview) {
  context_id_ = prepare_destination(context_id_);
  ASSERT_TRUE(review());
  ASSERT_TRUE(retained());
  // A second context compiled but never given a destination.
  context_id_ = compile_document(pin_document());
  EXPECT_EQ(outcome(review()), arm::kSaveDestinationFirst);
  EXPECT_FALSE(retained());
}

TEST_F(RequestReviewArm, RetainsTheReviewUntilItsTicketCancelsIt) {
  context_id_ = prepare_destination(context_id_);
  auto reviewed = review();
  ASSERT_TRUE(reviewed) << outcome(reviewed);
  EXPECT_EQ((*reviewed)["lifetime_seconds"], 120);
  const ReviewTicket ticket{(*reviewed)["ticket"]["review_id"].get<std::string>(),
                            (*reviewed)["ticket"]["generation"].get<std::uint64_t>()};
  // The cancellation reads no network.
  peer.stop();
  EXPECT_EQ(outcome(arm::cancel_inference_review(client(), *diagnosis().local_request_owner,
                                                 reference_record(),
                                                 ReviewTicket{std::string(64, 'a'), 1})),
            R"(ok: {"released":false})");
  EXPECT_TRUE(retained());
  EXPECT_EQ(outcome(arm::cancel_inference_review(client(), *diagnosis().local_request_owner,
                                                 reference_record(), ticket)),
            R"(ok: {"released":true})");
  EXPECT_FALSE(retained());
}

TEST_F(RequestReviewArm, OneReviewPreparationAtATime) {
  context_id_ = prepare_destination(context_id_);
  {
    auto running = context_consent::begin_local_request_review(diagnosis().live_guard_flags);
    ASSERT_TRUE(running);
    EXPECT_EQ(outcome(review()), "A local request review is already running.");
  }
  EXPECT_TRUE(review());
}

TEST_F(RequestReviewArm, AccountChangeDuringTheReviewLeavesNoReview) {
  context_id_ = prepare_destination(context_id_);
  // The second registry read sees another generation.
  int reads = 0;
  peer.set_request_hook([this, &reads](const auto& request) {
    if (request.method == "GET" && request.path.ends_with("/providers") && ++reads == 2)
      peer.set_provider_registry(nlohmann::json::parse(
          records::write_json(
              terminal_provider::Registry{{terminal_provider::build_fixed_local_profile()}, 8})
              .dump()));
  });
  const std::string answer = outcome(review());
  EXPECT_TRUE(answer == arm::kReviewDestinationChanged ||
              answer == "AI destination changed. Save a new local review.")
      << answer;
  EXPECT_FALSE(retained());
}

}  // namespace request_review_arm_test
}  // namespace
}  // namespace tessaline::terminal::testing
