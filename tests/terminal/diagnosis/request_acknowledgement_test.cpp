// The acknowledgement and exact-send steps on a retained review of a real
// recording: the acknowledgement states, the one send confirmation and its
// deadline on the owner's expiry thread, and each step's sentence once the
// request is gone or the ticket malformed.
#include "src/terminal/diagnosis/request_acknowledgement.h"

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "src/terminal/diagnosis/send_confirmation.h"
#include "tests/terminal/diagnosis/retained_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace request_acknowledgement_test {

namespace ownership = context_request_ownership;
using context_consent::SendAttempt;
using context_consent::SendConfirmation;

constexpr std::string_view kStale =
    "Exact send confirmation is missing, expired or no longer current. Prepare a new review.";

using AcknowledgementSteps = RetainedStepsTest;

TEST_F(AcknowledgementSteps, ClaimOnceThenRetainTheSignedConsent) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain(saved_context());
  ASSERT_TRUE(ticket) << message(ticket);

  auto claimed = ownership::claim_request_acknowledgement(*owner_, caller(), *ticket);
  ASSERT_TRUE(claimed) << message(claimed);
  EXPECT_EQ(message(ownership::claim_request_acknowledgement(*owner_, caller(), *ticket)),
            "This request was already acknowledged or is being acknowledged.");
  EXPECT_EQ(message(ownership::finish_original_acknowledgement(*owner_, caller(), *ticket)),
            "Original acknowledgement is already finishing.");
  // Claimed, the request is pending: nothing may be sent from it.
  EXPECT_EQ(message(ownership::check_acknowledged_request(*owner_, caller(), *ticket)),
            "Original acknowledgement is still pending.");
  EXPECT_EQ(message(ownership::claim_send_confirmation(owner_, caller(), *ticket)),
            "This exact send confirmation was already attempted. Prepare a new review.");

  // Retained straight from the claim, without the dialog steps.
  auto proof = sign(**claimed);
  ASSERT_TRUE(proof) << message(proof);
  ASSERT_EQ(message(ownership::retain_original_acknowledgement(*owner_, caller(), *ticket, *claimed,
                                                               *proof)),
            "ok");
  EXPECT_EQ(message(ownership::claim_request_acknowledgement(*owner_, caller(), *ticket)),
            "This request was already acknowledged or is being acknowledged.");
  EXPECT_EQ(message(ownership::finish_original_acknowledgement(*owner_, caller(), *ticket)),
            "No original acknowledgement is waiting.");
  auto read = ownership::read_native_acknowledgement(*owner_, caller(), *ticket);
  ASSERT_TRUE(read) << message(read);
  EXPECT_EQ(read->signature.size(), 86u);
  EXPECT_EQ(read->signature, proof->signature);
  EXPECT_EQ(read->intent, proof->intent);

  // The one original response attempt of the acknowledged request.
  auto prepared = ownership::check_acknowledged_request(*owner_, caller(), *ticket);
  ASSERT_TRUE(prepared) << message(prepared);
  EXPECT_EQ(message(ownership::check_acknowledged_request(*owner_, caller(), *ticket)),
            "This original response was already attempted.");
}

TEST_F(AcknowledgementSteps, TheDialogStepsAndAForeignConsent) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain(saved_context());
  ASSERT_TRUE(ticket) << message(ticket);
  auto claimed = ownership::claim_request_acknowledgement(*owner_, caller(), *ticket);
  ASSERT_TRUE(claimed) << message(claimed);
  ASSERT_EQ(message(ownership::begin_acknowledgement_dialog(*owner_, caller(), *ticket, *claimed)),
            "ok");
  EXPECT_EQ(message(ownership::begin_acknowledgement_dialog(*owner_, caller(), *ticket, *claimed)),
            "Original acknowledgement is not waiting for a dialog.");
  auto finished = ownership::finish_original_acknowledgement(*owner_, caller(), *ticket);
  ASSERT_TRUE(finished) << message(finished);

  // A consent to something else than this request is refused and dropped
  // with the original; the request then waits without it.
  auto foreign = sign(**finished);
  ASSERT_TRUE(foreign) << message(foreign);
  foreign->intent["capability"] = "stream";
  EXPECT_EQ(message(ownership::retain_original_acknowledgement(*owner_, caller(), *ticket,
                                                               *finished, std::move(*foreign))),
            "Consent differs from the retained original request.");
  EXPECT_EQ(message(ownership::read_native_acknowledgement(*owner_, caller(), *ticket)),
            "No native acknowledgement is retained.");
  EXPECT_EQ(message(ownership::finish_original_acknowledgement(*owner_, caller(), *ticket)),
            "Original acknowledgement is already finishing.");
}

TEST_F(AcknowledgementSteps, EveryStepAnswersItsSentenceForAMalformedOrClearedTicket) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain(saved_context());
  ASSERT_TRUE(ticket) << message(ticket);
  auto held = ownership::claim_request_acknowledgement(*owner_, caller(), *ticket);
  ASSERT_TRUE(held) << message(held);
  const std::shared_ptr<SendConfirmation> none;

  using Step = std::function<std::string(const ReviewTicket&)>;
  const struct {
    const char* name;
    Step step;
    std::string cleared;
  } steps[] = {
      {"claim",
       [&](const ReviewTicket& t) {
         return message(ownership::claim_request_acknowledgement(*owner_, caller(), t));
       },
       "Local request ticket no longer matches."},
      {"begin dialog",
       [&](const ReviewTicket& t) {
         return message(ownership::begin_acknowledgement_dialog(*owner_, caller(), t, *held));
       },
       "Local request was cleared during acknowledgement."},
      {"finish",
       [&](const ReviewTicket& t) {
         return message(ownership::finish_original_acknowledgement(*owner_, caller(), t));
       },
       "Original acknowledgement expired or was cleared."},
      {"read",
       [&](const ReviewTicket& t) {
         return message(ownership::read_native_acknowledgement(*owner_, caller(), t));
       },
       "Local acknowledgement no longer matches."},
      {"acknowledged request",
       [&](const ReviewTicket& t) {
         return message(ownership::check_acknowledged_request(*owner_, caller(), t));
       },
       "Original acknowledged request no longer matches."},
      {"claim send",
       [&](const ReviewTicket& t) {
         return message(ownership::claim_send_confirmation(owner_, caller(), t));
       },
       "Original send request no longer matches."},
      {"check send",
       [&](const ReviewTicket& t) {
         return message(ownership::check_send_confirmation(*owner_, caller(), t, none));
       },
       "Original send request no longer matches."},
      {"consume send",
       [&](const ReviewTicket& t) {
         return message(ownership::consume_send_confirmation(*owner_, caller(), t, none));
       },
       "Original send request no longer matches."},
  };
  // First a fresh owner that never retained this request. The retaining
  // one is left alone meanwhile: once poisoned, its expiry thread drops the
  // request at its next wake-up and cancels the diagnosis request, which
  // the steps would then report instead.
  {
    const auto retaining = std::exchange(owner_, std::make_shared<LocalRequestOwner>());
    for (const auto& s : steps) EXPECT_EQ(s.step(*ticket), s.cleared) << s.name;
    owner_ = retaining;
  }
  std::string upper = ticket->review_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The expiry thread is first parked in its wait (it may not have taken
  // its first turn yet): a turn it takes after the poison would drop the
  // request at once.
  wake_and_wait_for_the_expiry_thread();
  owner_->state.lock_through_poison().poison();
  for (const auto& s : steps) {
    // The form is judged before the lock, which is poisoned here.
    EXPECT_EQ(s.step({upper, ticket->generation}), "Local request ticket invalid.") << s.name;
    EXPECT_EQ(s.step({ticket->review_id, 0}), "Local request ticket invalid.") << s.name;
    EXPECT_EQ(s.step(*ticket), "Local request owner unavailable.") << s.name;
  }
  ownership::wake_local_request_owner(owner_);
}

using ExactSend = RetainedStepsTest;

// The exact-send confirmation comes after the signed acknowledgement: a
// retained request that was never acknowledged has nothing to confirm.
TEST_F(ExactSend, NeedsTheAcknowledgementFirst) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain(saved_context());
  ASSERT_TRUE(ticket) << message(ticket);
  EXPECT_EQ(message(ownership::claim_send_confirmation(owner_, caller(), *ticket)),
            "Metadata acknowledgement is not complete.");
  // Nothing was claimed: the acknowledgement can still be made.
  EXPECT_TRUE(ownership::claim_request_acknowledgement(*owner_, caller(), *ticket));
}

TEST_F(ExactSend, OneConfirmationConfirmedOnceAndConsumedOnce) {
  ASSERT_TRUE(record_session());
  const auto ticket = retain(saved_context());
  ASSERT_TRUE(ticket) << message(ticket);
  {
    auto claimed = ownership::claim_request_acknowledgement(*owner_, caller(), *ticket);
    ASSERT_TRUE(claimed);
    auto proof = sign(**claimed);
    ASSERT_TRUE(proof);
    // Back in place but not yet acknowledged: the send needs the consent.
    ASSERT_TRUE(ownership::begin_acknowledgement_dialog(*owner_, caller(), *ticket, *claimed));
    auto finished = ownership::finish_original_acknowledgement(*owner_, caller(), *ticket);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(
        ownership::retain_original_acknowledgement(*owner_, caller(), *ticket, *finished, *proof));
  }
  auto claim = ownership::claim_send_confirmation(owner_, caller(), *ticket);
  ASSERT_TRUE(claim) << message(claim);
  const std::string text(claim->text.view());
  EXPECT_TRUE(text.starts_with(
      "Send this exact AI request?\n\nProvider: local\nModel: model-0\nEndpoint: "
      "http://127.0.0.1:11435/v1\nDeclared upstream: http://127.0.0.1:11435/v1\nMode: JSON\nData "
      "class: Restricted\nEvidence sources: 1\nFull request: "))
      << text;
  EXPECT_NE(text.find("\n\nRedacted question:\nWhy did the build fail?\n\nThis is permission for "
                      "one send of the exact request you reviewed."),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("Cancelling closes the request."));
  EXPECT_EQ(message(ownership::claim_send_confirmation(owner_, caller(), *ticket)),
            "This exact send confirmation was already attempted. Prepare a new review.");

  const auto confirmation = claim->confirmation;
  // Equal content, another object: never the retained confirmation.
  const auto twin =
      std::make_shared<SendConfirmation>(confirmation->facts, confirmation->deadline,
                                         confirmation->diagnosis_request, confirmation->owner);
  twin->attempt.store(SendAttempt::confirmed);
  const struct {
    const char* name;
    std::shared_ptr<SendConfirmation> presented;
    std::string check;
  } before[] = {
      {"unconfirmed", confirmation, std::string(kStale)},
      {"equal content", twin, std::string(kStale)},
      {"none", nullptr, std::string(kStale)},
  };
  for (const auto& b : before) {
    EXPECT_EQ(message(ownership::check_send_confirmation(*owner_, caller(), *ticket, b.presented)),
              b.check)
        << b.name;
    EXPECT_EQ(
        message(ownership::consume_send_confirmation(*owner_, caller(), *ticket, b.presented)),
        b.check)
        << b.name;
  }
  EXPECT_EQ(confirmation->attempt.load(), SendAttempt::prepared);

  ASSERT_TRUE(context_consent::apply_send_confirmation_answer(confirmation, true));
  EXPECT_EQ(message(ownership::check_send_confirmation(*owner_, caller(), *ticket, twin)), kStale);
  EXPECT_EQ(message(ownership::check_send_confirmation(*owner_, caller(), *ticket, confirmation)),
            "ok");
  EXPECT_EQ(message(ownership::consume_send_confirmation(*owner_, caller(), *ticket, confirmation)),
            "ok");
  EXPECT_EQ(confirmation->attempt.load(), SendAttempt::dispatched);
  EXPECT_EQ(message(ownership::consume_send_confirmation(*owner_, caller(), *ticket, confirmation)),
            kStale);
  EXPECT_EQ(message(ownership::check_send_confirmation(*owner_, caller(), *ticket, confirmation)),
            kStale);
}

TEST_F(ExactSend, TheConfirmationDeadlineEndsTheRetainedRequestUntilItIsSent) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  for (const bool sent : {false, true}) {
    const auto ticket = retain(context);
    ASSERT_TRUE(ticket) << message(ticket);
    ASSERT_EQ(acknowledge(*ticket), "ok");
    auto claim = ownership::claim_send_confirmation(owner_, caller(), *ticket);
    ASSERT_TRUE(claim) << message(claim);
    if (sent) {
      ASSERT_TRUE(context_consent::apply_send_confirmation_answer(claim->confirmation, true));
      ASSERT_TRUE(
          ownership::consume_send_confirmation(*owner_, caller(), *ticket, claim->confirmation));
    } else {
      // Unanswered: the dialog is still open and its claim still held.
      EXPECT_EQ(claim->confirmation->attempt.load(), SendAttempt::prepared);
    }
    clock_.advance(std::chrono::seconds(29));
    wake_and_wait_for_the_expiry_thread();
    EXPECT_FALSE(slot_empty());
    clock_.advance(std::chrono::seconds(1));
    ownership::wake_local_request_owner(owner_);
    if (sent) {
      // Once dispatched only the diagnosis deadline counts.
      EXPECT_FALSE(eventually([&] { return slot_empty(); }, std::chrono::milliseconds(200)));
      clock_.advance(std::chrono::seconds(90));
      ownership::wake_local_request_owner(owner_);
    }
    EXPECT_TRUE(eventually([&] { return slot_empty(); }));
  }
}

// A confirmation let go of unsent, declined in its dialog or released by
// the send while waiting or once confirmed, cancels its diagnosis request
// at once: the expiry thread clears the retained request without waiting
// for any deadline, and the single flight takes a new request as soon as
// the claim is dropped.
TEST_F(ExactSend, AConfirmationReleasedUnsentEndsTheRetainedRequestAtOnce) {
  ASSERT_TRUE(record_session());
  const ContextPreview context = saved_context();
  using End = std::function<std::string(const std::shared_ptr<SendConfirmation>&)>;
  const struct {
    const char* name;
    End end;
    std::string answer;
  } rows[] = {
      {"declined",
       [](const std::shared_ptr<SendConfirmation>& held) {
         return message(context_consent::apply_send_confirmation_answer(held, false));
       },
       "AI request was not sent. Prepare a new review when ready."},
      {"released while waiting",
       [](const std::shared_ptr<SendConfirmation>& held) {
         context_consent::release_send_confirmation(held);
         return std::string("released");
       },
       "released"},
      {"released once confirmed",
       [](const std::shared_ptr<SendConfirmation>& held) {
         auto confirmed = context_consent::apply_send_confirmation_answer(held, true);
         if (!confirmed) return confirmed.error().message;
         context_consent::release_send_confirmation(held);
         return std::string("released");
       },
       "released"},
  };
  for (const auto& row : rows) {
    const auto ticket = retain(context);
    ASSERT_TRUE(ticket) << row.name << ": " << message(ticket);
    ASSERT_EQ(acknowledge(*ticket), "ok") << row.name;
    auto claim = ownership::claim_send_confirmation(owner_, caller(), *ticket);
    ASSERT_TRUE(claim) << row.name << ": " << message(claim);
    const std::shared_ptr<SendConfirmation> held = claim->confirmation;
    EXPECT_EQ(row.end(held), row.answer) << row.name;
    EXPECT_EQ(held->attempt.load(), SendAttempt::abandoned) << row.name;
    EXPECT_TRUE(held->diagnosis_request->state->cancel->cancelled()) << row.name;
    // Released for good: no later answer or release brings it back.
    EXPECT_EQ(message(context_consent::apply_send_confirmation_answer(held, true)),
              "Diagnosis request cancelled, expired or account changed.")
        << row.name;
    context_consent::release_send_confirmation(held);
    EXPECT_EQ(held->attempt.load(), SendAttempt::abandoned) << row.name;
    EXPECT_TRUE(eventually([&] { return slot_empty(); })) << row.name;
    EXPECT_EQ(message(ownership::check_send_confirmation(*owner_, caller(), *ticket, held)),
              "Original send request no longer matches.")
        << row.name;
    // The next iteration's retention finds the single flight free.
  }
}

}  // namespace request_acknowledgement_test
}  // namespace
}  // namespace tessaline::terminal::testing
