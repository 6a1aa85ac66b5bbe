// The send confirmation's own checks on a confirmation of a begun
// diagnosis request: every fact compared, the deadline on the request's
// clock, the attempt state, and the user's answer taken once.
#include "src/terminal/diagnosis/send_confirmation.h"

#include <functional>
#include <string>

#include "tests/terminal/diagnosis/send_confirmation_fixture.h"

namespace tessaline::context_consent::testing {
namespace {
namespace send_confirmation_test {

using ExactSendRecord = SendConfirmationTest;

// Starts from facts that match and changes one thing per row, so a refusal can only come from that
// row's change. The sentence also tells which check refused: a different device or review has its
// own message, while the other mismatches, a wrong state and a passed deadline all read as stale.
TEST_F(ExactSendRecord, EveryFactTheStateAndTheDeadlineCount) {
  const auto kept = confirmation();
  using Mutation = std::function<void(SendConfirmationFacts&)>;
  // `expected` is the state the caller demands, not the one the confirmation is in. The second row
  // keeps the facts equal but asks for confirmed while the attempt is still prepared.
  const struct {
    const char* name;
    Mutation mutate;
    SendAttempt expected;
    std::string sentence;
  } cases[] = {
      {"the same facts", [](auto&) {}, SendAttempt::prepared, "ok"},
      {"another state", [](auto&) {}, SendAttempt::confirmed, std::string(kSendConfirmationStale)},
      {"stream", [](auto& f) { f.stream = true; }, SendAttempt::prepared,
       std::string(kSendConfirmationStale)},
      {"body bytes", [](auto& f) { f.body_bytes += 1; }, SendAttempt::prepared,
       std::string(kSendConfirmationStale)},
      {"body digest", [](auto& f) { f.body_digest[0] = 'c'; }, SendAttempt::prepared,
       std::string(kSendConfirmationStale)},
      {"payload digest", [](auto& f) { f.payload_digest[0] = 'c'; }, SendAttempt::prepared,
       std::string(kSendConfirmationStale)},
      {"model", [](auto& f) { f.model_id = "model-1"; }, SendAttempt::prepared,
       std::string(kSendConfirmationStale)},
      {"generation", [](auto& f) { f.generation += 1; }, SendAttempt::prepared,
       std::string(kSendConfirmationStale)},
      {"device", [](auto& f) { f.authority.device_id = "device-2"; }, SendAttempt::prepared,
       "Diagnosis request cancelled, expired or account changed."},
      {"review", [](auto& f) { f.review_id = std::string(64, 'e'); }, SendAttempt::prepared,
       "Local request review identity changed."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so mutations neither add up nor reach the kept confirmation.
    SendConfirmationFacts facts = kept->facts;
    c.mutate(facts);
    EXPECT_EQ(message(check_send_confirmation_review(*kept, facts, c.expected)), c.sentence)
        << c.name;
  }
  // Second 29 is still inside the 30-second window and second 30 is already outside it. The
  // request itself runs for 120 seconds, so the refusal comes from the confirmation's own
  // deadline.
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(message(check_send_confirmation_review(*kept, kept->facts, SendAttempt::prepared)),
            "ok");
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(message(check_send_confirmation_review(*kept, kept->facts, SendAttempt::prepared)),
            kSendConfirmationStale);
}

// Takes an acceptance, a late answer and a cancel in turn, each on a new confirmation, because an
// answer that is taken moves the attempt out of prepared for good.
TEST_F(ExactSendRecord, TheAnswerIsTakenOnceAndAnExpiryWinsOverACancel) {
  const auto confirmed = confirmation();
  auto answered = apply_send_confirmation_answer(confirmed, true);
  ASSERT_TRUE(answered) << message(answered);
  EXPECT_EQ(answered->get(), confirmed.get());
  EXPECT_EQ(confirmed->attempt.load(), SendAttempt::confirmed);
  EXPECT_EQ(message(apply_send_confirmation_answer(confirmed, true)), kSendConfirmationStale);

  // 31 seconds after its preparation the answer is too late either way.
  const auto late = confirmation();
  clock_.advance(std::chrono::seconds(31));
  EXPECT_EQ(message(apply_send_confirmation_answer(late, true)), kSendConfirmationStale);
  EXPECT_EQ(message(apply_send_confirmation_answer(late, false)), kSendConfirmationStale);
  // The late cancel changed nothing: the attempt is still prepared and the shared request still
  // runs, which the next confirmation depends on.
  EXPECT_EQ(late->attempt.load(), SendAttempt::prepared);

  // Prepared at second 31, so its window lasts until second 61, well within the request's 120
  // seconds.
  const auto cancelled = confirmation();
  EXPECT_EQ(message(apply_send_confirmation_answer(cancelled, false)),
            "AI request was not sent. Prepare a new review when ready.");
  // A cancel in time releases it (last: the confirmations here share one
  // diagnosis request): its diagnosis request ends with it.
  EXPECT_EQ(cancelled->attempt.load(), SendAttempt::abandoned);
  EXPECT_TRUE(cancelled->diagnosis_request->state->cancel->cancelled());
  // The attempt is abandoned by now, yet the sentence is the request's and not the stale one: an
  // ended request is reported ahead of the attempt state.
  EXPECT_EQ(message(apply_send_confirmation_answer(cancelled, true)),
            "Diagnosis request cancelled, expired or account changed.");
}

TEST_F(ExactSendRecord, DispatchOnlyTheRetainedConfirmedInstanceOnce) {
  const auto retained = confirmation();
  // Same facts, deadline and request as `retained`, and confirmed as well; only the object
  // differs. The refusals below therefore show that the instance is compared, not its contents.
  const auto twin = confirmation();
  ASSERT_TRUE(apply_send_confirmation_answer(retained, true));
  ASSERT_TRUE(apply_send_confirmation_answer(twin, true));
  EXPECT_EQ(message(match_retained_send_confirmation(twin, retained->facts, retained)),
            kSendConfirmationStale);
  EXPECT_EQ(message(dispatch_send_confirmation(twin, retained->facts, retained)),
            kSendConfirmationStale);
  // A refused dispatch does not use up the attempt.
  EXPECT_EQ(twin->attempt.load(), SendAttempt::confirmed);
  // Matching only checks: the dispatch right after it still finds the attempt confirmed. That
  // dispatch moves it to dispatched, so the repeat is stale.
  EXPECT_EQ(message(match_retained_send_confirmation(retained, retained->facts, retained)), "ok");
  EXPECT_EQ(message(dispatch_send_confirmation(retained, retained->facts, retained)), "ok");
  EXPECT_EQ(message(dispatch_send_confirmation(retained, retained->facts, retained)),
            kSendConfirmationStale);
  EXPECT_EQ(retained->attempt.load(), SendAttempt::dispatched);
}

}  // namespace send_confirmation_test
}  // namespace
}  // namespace tessaline::context_consent::testing
